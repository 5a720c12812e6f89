import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { AccountStatus, LibraryItem, Settings } from "../api/types";
import { AppProvider, useApp } from "../app/AppProvider";
import { resetAccountStore, useAccountStatus } from "../share/account";
import { resetLinkStore } from "../share/links";
import { fakeShell, sampleAccountStatus, sampleItem, sampleSettings } from "../test/fixtures";
import { useLinkEntry } from "./useLinkEntry";

const kivo = { kind: "fennoWick" as const, id: "kivo", label: "Kivo", baseUrl: "https://kivo.example" };

const status = (over: Partial<AccountStatus> = {}) => sampleAccountStatus({ online: true, hasKey: true, ...over });

function Harness({ children }: { children: ReactNode }) {
  return <AppProvider>{children}</AppProvider>;
}

async function entryOf(settings: Settings, account: AccountStatus, item: LibraryItem | null) {
  const bridge = fakeShell({ settings }).answer("kivo_status", account).answer("kivo_clip_views", {});
  const server = settings.targets.find((t) => t.kind === "fennoWick")?.id ?? null;
  const hook = renderHook(() => ({ app: useApp(), account: useAccountStatus(server), link: useLinkEntry(item) }), {
    wrapper: Harness,
  });
  await waitFor(() => expect(hook.result.current.app.settings).not.toBeNull());
  // The account's answer is in before anything is read, so that no entry is merely still waiting for it.
  if (server) await waitFor(() => expect(hook.result.current.account.status).not.toBeNull());
  return { bridge, hook };
}

beforeEach(() => {
  resetAccountStore();
  resetLinkStore();
});

describe("the link entry of a clip's menus", () => {
  const linked = sampleItem({
    uploads: [{ target: "kivo", url: "https://kivo.example/c/1", uploadedAt: "2024-01-01T00:00:00Z" }],
  });
  it.each([
    ["signed in, no link yet", sampleSettings({ targets: [kivo] }), status(), sampleItem(), "Upload & copy Kivo link"],
    ["a link, signed out", sampleSettings({ targets: [kivo] }), status({ hasKey: false }), linked, "Copy Kivo link"],
    ["signed out, no link", sampleSettings({ targets: [kivo] }), status({ hasKey: false }), sampleItem(), null],
    [
      "a key the server refused",
      sampleSettings({ targets: [kivo] }),
      status({ keyRejected: true }),
      sampleItem(),
      null,
    ],
    ["no account server", sampleSettings({ targets: [] }), status(), linked, null],
    ["no clip", sampleSettings({ targets: [kivo] }), status(), null, null],
  ] as const)("%s", async (_name, settings, account, item, label) => {
    const { hook } = await entryOf(settings, account, item);
    if (label === null) expect(hook.result.current.link.entry).toBeUndefined();
    else expect(hook.result.current.link.entry).toMatchObject({ label, busy: false, progressText: null });
  });

  it("shows the upload's progress while it runs, and none once the account server is removed", async () => {
    const { bridge, hook } = await entryOf(sampleSettings({ targets: [kivo] }), status(), sampleItem());
    bridge.answer("target_has_secret", true).hold("upload");
    act(() => hook.result.current.link.entry!.action());
    await waitFor(() => expect(bridge.pending("upload")).toHaveLength(1));
    expect(hook.result.current.link.entry).toMatchObject({ busy: true, progressText: "Uploading to Kivo… 0%" });
    // The library's cards and detail panel and the last saved clip all drop the entry with the
    // server, though the upload still runs; its progress stays on the clip itself.
    await act(() => hook.result.current.app.saveSettings((latest) => ({ ...latest, targets: [] })));
    expect(hook.result.current.link.links.upload).not.toBeNull();
    expect(hook.result.current.link.entry).toBeUndefined();
    await act(async () => bridge.pending("upload")[0].resolve({ url: "https://kivo.example/c/2", remoteId: null }));
  });
});
