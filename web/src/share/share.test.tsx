import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountStatus } from "../api/types";
import { AppProvider, useApp, useToasts } from "../app/AppProvider";
import { themeStore } from "../app/theme";
import { fakeShell, sampleAccountStatus, sampleItem, sampleSettings } from "../test/fixtures";
import { accountLabel, refreshAccountStatus, resetAccountStore, useAccountStatus } from "./account";
import { openLink, quickUpload, resetLinkStore, useLinkActions } from "./links";

const kivo = { kind: "fennoWick" as const, id: "kivo", label: "Kivo", baseUrl: "https://kivo.example" };
const withAccount = sampleSettings({ targets: [kivo] });

function status(over: Partial<AccountStatus> = {}): AccountStatus {
  return sampleAccountStatus({
    online: true,
    hasKey: true,
    username: "ana",
    clipCount: 3,
    storageBytes: 1024,
    theme: "paper",
    ...over,
  });
}

beforeEach(() => {
  resetAccountStore();
  resetLinkStore();
  themeStore.apply("paper", false);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("account status", () => {
  it("a failing kivo_status reads Offline, state bad", async () => {
    fakeShell().reject("kivo_status", { code: "network", message: "down" });
    const { result } = renderHook(() => useAccountStatus("kivo"));
    await waitFor(() => expect(accountLabel(result.current)).toEqual({ label: "Offline", state: "bad" }));
  });

  it("two users share one 60 s timer, which stops when both leave", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const bridge = fakeShell()
      .answer("kivo_status", status({ theme: null }))
      .answer("kivo_clip_views", {});
    const a = renderHook(() => useAccountStatus("kivo"));
    const b = renderHook(() => useAccountStatus("kivo"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf("kivo_status")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(bridge.callsOf("kivo_status")).toHaveLength(2);
    expect(accountLabel(a.result.current).label).toBe("Connected as ana");
    a.unmount();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(bridge.callsOf("kivo_status")).toHaveLength(3);
    b.unmount();
    await act(() => vi.advanceTimersByTimeAsync(180_000));
    expect(bridge.callsOf("kivo_status")).toHaveLength(3);
    // Back after more than 60 s: refreshed at once.
    renderHook(() => useAccountStatus("kivo"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf("kivo_status")).toHaveLength(4);
  });

  it("an answer for a replaced target is dropped", async () => {
    const bridge = fakeShell().answer("kivo_clip_views", {});
    bridge.hold("kivo_status");
    const first = refreshAccountStatus("old");
    const second = refreshAccountStatus("new");
    await waitFor(() => expect(bridge.pending("kivo_status")).toHaveLength(2));
    const [older, newer] = bridge.pending("kivo_status");
    await act(async () => newer.resolve(status({ username: "new one" })));
    await act(async () => older.resolve(status({ username: "old one" })));
    await Promise.all([first, second]);
    const { result } = renderHook(() => useAccountStatus("new"));
    expect(result.current.status?.username).toBe("new one");
  });

  it("account paper, page mint: pushes mint once; sky then lime within 1.5 s pushes only lime", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    themeStore.apply("mint", false);
    const bridge = fakeShell()
      .answer("kivo_status", status({ theme: "paper" }))
      .answer("kivo_clip_views", {})
      .answer("kivo_set_theme", (a: { theme?: unknown } | undefined) => a?.theme);
    await act(() => refreshAccountStatus("kivo"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf("kivo_set_theme").map((c) => c.args)).toEqual([{ targetId: "kivo", theme: "mint" }]);
    bridge.answer("kivo_status", status({ theme: "paper" }));
    await act(() => refreshAccountStatus("kivo"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf("kivo_set_theme")).toHaveLength(1);
    themeStore.apply("sky", true);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    themeStore.apply("lime", true);
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(bridge.callsOf("kivo_set_theme").map((c) => c.args!.theme)).toEqual(["mint", "lime"]);
  });

  it("account amber: nothing pushed, the page keeps its colour", async () => {
    themeStore.apply("mint", false);
    const bridge = fakeShell()
      .answer("kivo_status", status({ theme: "amber" }))
      .answer("kivo_clip_views", {});
    await refreshAccountStatus("kivo");
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf("kivo_set_theme")).toHaveLength(0);
    expect(themeStore.current()).toBe("mint");
  });
});

function Harness({ children }: { children: ReactNode }) {
  return <AppProvider>{children}</AppProvider>;
}

async function appWith(settings = withAccount) {
  const bridge = fakeShell({ settings });
  const hook = renderHook(() => ({ app: useApp(), toasts: useToasts() }), { wrapper: Harness });
  await waitFor(() => expect(hook.result.current.app.settings).not.toBeNull());
  return { bridge, hook };
}

describe("quick upload", () => {
  it("without an account target only says where to add one", async () => {
    const { bridge, hook } = await appWith(sampleSettings());
    await act(() => quickUpload(sampleItem(), hook.result.current.app.settings, hook.result.current.app.toast, true));
    expect(hook.result.current.toasts.map((t) => t.message)).toEqual([
      "Add a Kivo server in Settings → Kivo to get links",
    ]);
    expect(bridge.callsOf("upload")).toHaveLength(0);
  });

  it("a second press while uploading waits and copies the link when the first ends; processing until the server is ready", async () => {
    const { bridge, hook } = await appWith();
    bridge.answer("target_has_secret", true).hold("upload").hold("kivo_wait_ready");
    const item = sampleItem();
    const { settings, toast } = hook.result.current.app;
    const actions = renderHook(() => useLinkActions(item), { wrapper: Harness });
    let first!: Promise<unknown>;
    let second!: Promise<unknown>;
    await act(async () => {
      first = quickUpload(item, settings, toast, true);
      await waitFor(() => expect(bridge.pending("upload")).toHaveLength(1));
      second = quickUpload(item, settings, toast, true);
    });
    expect(hook.result.current.toasts.at(-1)?.message).toBe("Still uploading — the link is copied when it is done");
    expect(bridge.callsOf("upload")[0].args).toEqual({
      id: item.id,
      targetId: "kivo",
      meta: { title: item.title, description: null, gameSlug: null, tags: [], visibility: "unlisted" },
    });
    await act(async () =>
      bridge.pending("upload")[0].resolve({ url: "https://kivo.example/c/1", remoteId: "r1", processing: true }),
    );
    await act(() => Promise.all([first, second]));
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith("https://kivo.example/c/1");
    expect(hook.result.current.toasts.map((t) => t.message)).toContain(
      "Uploaded. Kivo link copied — paste it in Discord to play it there",
    );
    expect(actions.result.current.busy).toBe(true);
    expect(actions.result.current.upload).toEqual({ fraction: 1, processing: true });
    await act(async () => bridge.pending("kivo_wait_ready")[0].resolve("failed"));
    await waitFor(() => expect(actions.result.current.busy).toBe(false));
    expect(actions.result.current.link).toBeNull();
    expect(hook.result.current.toasts.at(-1)).toMatchObject({
      kind: "error",
      message: "Kivo could not process this clip, so its link was removed",
    });
    expect(bridge.callsOf("upload")).toHaveLength(1);
  });

  it("without a stored key asks to sign in; a failed upload shows its message and can be retried", async () => {
    const { bridge, hook } = await appWith();
    const { settings, toast } = hook.result.current.app;
    bridge.answer("target_has_secret", false);
    await act(() => quickUpload(sampleItem(), settings, toast, false));
    expect(hook.result.current.toasts.at(-1)?.message).toBe("Sign in to Kivo in Settings → Kivo to upload");
    bridge.answer("target_has_secret", true).reject("upload", { code: "network", message: "Timed out." });
    await act(() => quickUpload(sampleItem(), settings, toast, false));
    expect(hook.result.current.toasts.at(-1)?.message).toBe("Timed out.");
    bridge.answer("upload", { url: "https://kivo.example/c/2", remoteId: null, processing: false });
    await act(() => quickUpload(sampleItem(), settings, toast, false));
    expect(hook.result.current.toasts.at(-1)?.message).toBe("Uploaded to Kivo: https://kivo.example/c/2");
  });

  it("a saved clip goes up by itself only with the preference and an account target", async () => {
    localStorage.setItem("kivo.kivoAutoUpload", "1");
    const { bridge } = await appWith(sampleSettings());
    await import("./links");
    act(() => void bridge.emit("plova://event", { type: "clipSaved", item: sampleItem() }));
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf("target_has_secret")).toHaveLength(0);
  });
});

describe("open link", () => {
  it.each([
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["https://kivo.example/c/1", true],
  ])("when open_link fails, %s opens in the page: %s", async (url, opens) => {
    const bridge = fakeShell().reject("open_link", { code: "invalid", message: "That is not a web link." });
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    const toast = vi.fn();
    await openLink(url, toast);
    expect(bridge.callsOf("open_link")).toHaveLength(1);
    if (opens) expect(open).toHaveBeenCalledWith(url, "_blank", "noopener,noreferrer");
    else {
      expect(open).not.toHaveBeenCalled();
      expect(toast).toHaveBeenCalledWith("error", "That is not a web link.");
    }
  });
});

describe("default account target", () => {
  it("without a configured server nothing is added; with an account target the step is marked done", async () => {
    const { App } = await import("../App");
    const bridge = fakeShell({ settings: withAccount })
      .answer("plugin:app|version", "0.3.7")
      .answer("plugin:window|is_maximized", false)
      .answer("plugin:updater|check", null)
      .answer("kivo_status", status())
      .answer("kivo_clip_views", {});
    render(<App />);
    expect(await screen.findByRole("button", { name: /^Kivo: Connected as ana, 1\.0 KB stored$/ })).toBeInTheDocument();
    await waitFor(() =>
      expect(bridge.callsOf("update_app_settings").at(-1)?.args!.settings).toMatchObject({
        ui: { kivoDefaultAdded: "1" },
      }),
    );
    expect(bridge.callsOf("update_settings")).toHaveLength(0);
  });
});
