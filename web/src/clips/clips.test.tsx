import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState, type ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { AppProvider, useToasts } from "../app/AppProvider";
import { fakeShell, sampleItem, sampleSettings } from "../test/fixtures";
import { byteTarget, copySizeEntries, fileNameFrom, fits, itemMenu, readCopySizes } from "./copySizes";
import { ExportDialog } from "./ExportDialog";
import { Modal } from "../kit/Modal";
import { UploadDialog } from "./UploadDialog";
import { useCopyAtSize } from "./useCopyAtSize";

describe("copy sizes", () => {
  it("fit rule at the Discord limit", () => {
    const discord = copySizeEntries(null)[0];
    expect(discord).toMatchObject({ label: "Discord · 10 MB", limit: 10_000_000 });
    expect(fits(9_700_000, discord.limit)).toBe(true);
    expect(fits(9_700_001, discord.limit)).toBe(false);
    expect(byteTarget(discord.limit)).toBe(9_700_000);
  });

  it("reads stored lists by the rules", () => {
    const fifteen = Array.from({ length: 15 }, (_, i) => ({ name: `s${i}`, mb: i + 1 }));
    expect(readCopySizes(JSON.stringify(fifteen))).toHaveLength(12);
    expect(
      readCopySizes(
        JSON.stringify([
          { name: "tiny", mb: 0.4 },
          { name: "zero", mb: 0 },
          { name: "neg", mb: -5 },
          { name: "text", mb: "10" },
          { name: "x".repeat(50), mb: 7 },
        ]),
      ),
    ).toEqual([
      { name: "tiny", mb: 1 },
      { name: "x".repeat(40), mb: 7 },
    ]);
    expect(readCopySizes("not json")).toHaveLength(4);
    expect(readCopySizes('{"a":1}')).toHaveLength(4);
    expect(readCopySizes("[]")).toEqual([]);
    expect(
      copySizeEntries(
        JSON.stringify([
          { name: "Big", mb: 2000 },
          { name: "Odd", mb: 1500 },
          { name: "  ", mb: 3 },
        ]),
      ).map((e) => e.label),
    ).toEqual(["Big · 2 GB", "Odd · 1500 MB"]);
  });

  it("file names and the item menu", () => {
    expect(fileNameFrom("  :: ?? ")).toBe("clip");
    expect(fileNameFrom('My "best"\tclip: take 2')).toBe("My best clip take 2");
    localStorage.setItem("kivo.copySizes", "[]");
    const labels = itemMenu(sampleItem(), { open() {}, rename() {}, copy() {}, export() {}, reveal() {} }).map((e) =>
      typeof e === "string" ? e : e.label,
    );
    expect(labels).toEqual(["Open", "Rename", "separator", "Copy", "separator", "Export…", "Open folder location"]);
  });
});

const wrapper = ({ children }: { children: ReactNode }) => <AppProvider>{children}</AppProvider>;

describe("copy at a size", () => {
  it("a second shrink waits its turn; a clip that fits copies meanwhile", async () => {
    const bridge = fakeShell().answer("clipboard_copy_file", null);
    bridge.hold("library_export");
    const { result } = renderHook(() => ({ copy: useCopyAtSize(), toasts: useToasts() }), { wrapper });
    await waitFor(() => expect(bridge.listening.has("plova://export-progress")).toBe(true));
    const big = sampleItem({ sizeBytes: 30_000_000 });
    let first!: Promise<void>;
    act(() => {
      first = result.current.copy.copyFile(big, 10_000_000);
    });
    await waitFor(() => expect(bridge.pending("library_export")).toHaveLength(1));
    expect(bridge.pending("library_export")[0].args).toEqual({ id: big.id, targetBytes: 9_700_000, dest: null });
    act(() => void bridge.emit("plova://export-progress", { id: big.id, fraction: 0.5 }));
    expect(result.current.copy.progressFor(big.id)).toBe(0.5);
    await act(() => result.current.copy.copyFile(sampleItem({ id: "other", sizeBytes: 30_000_000 }), 10_000_000));
    expect(result.current.toasts.at(-1)?.message).toBe("Another copy is still being made.");
    await act(() => result.current.copy.copyFile(sampleItem({ sizeBytes: 1_000_000 }), 10_000_000));
    expect(result.current.toasts.at(-1)?.message).toBe("Copied — already fits (977 KB)");
    await act(async () => {
      bridge
        .pending("library_export")[0]
        .resolve({ path: "/cache/exports/x.mp4", sizeBytes: 9_000_000, width: 1280, height: 720, durationSeconds: 30 });
      await first;
    });
    expect(bridge.callsOf("clipboard_copy_file").at(-1)!.args).toEqual({ path: "/cache/exports/x.mp4" });
    expect(result.current.toasts.at(-1)?.message).toBe("Copied at 8.6 MB — paste it into Discord");
    expect(result.current.copy.progressFor(big.id)).toBeNull();
  });
});

describe("export dialog", () => {
  it("warns about a very small size for the clip's length; 2 MB is fine", async () => {
    fakeShell();
    localStorage.setItem(
      "kivo.copySizes",
      JSON.stringify([
        { name: "One", mb: 1 },
        { name: "Two", mb: 2 },
      ]),
    );
    render(
      <AppProvider>
        <ExportDialog item={sampleItem({ durationSeconds: 60, sizeBytes: 50_000_000 })} onClose={() => undefined} />
      </AppProvider>,
    );
    expect(screen.getByRole("radio", { name: /One/ })).toBeChecked();
    expect(
      screen.getByText(
        "That size is very small for a 60 s clip; expect a blurry result. Trim it first for better quality.",
      ),
    ).toBeInTheDocument();
    fireEvent.click(screen.getByRole("radio", { name: /Two/ }));
    expect(screen.queryByText(/very small/)).toBeNull();
    expect(screen.getByLabelText("Custom size in MB")).toHaveValue("25");
  });

  it("Save as… offers a safe default name and saves there", async () => {
    const bridge = fakeShell().answer("plugin:dialog|save", "/home/me/out.mp4").answer("library_export", {
      path: "/home/me/out.mp4",
      sizeBytes: 9_000_000,
      width: 1920,
      height: 1080,
      durationSeconds: 30,
    });
    localStorage.setItem("kivo.copySizes", JSON.stringify([{ name: "Discord", mb: 10 }]));
    render(
      <AppProvider>
        <ExportDialog item={sampleItem({ title: " : ? ", sizeBytes: 30_000_000 })} onClose={() => undefined} />
      </AppProvider>,
    );
    expect(screen.getByRole("button", { name: "Copy to clipboard" })).toHaveFocus();
    await userEvent.click(screen.getByRole("button", { name: "Save as…" }));
    expect(await screen.findByText("Saved")).toBeInTheDocument();
    expect(bridge.callsOf("plugin:dialog|save")[0].args).toEqual({
      options: {
        title: "Save a copy",
        defaultPath: "clip (discord).mp4",
        filters: [{ name: "MP4 video", extensions: ["mp4"] }],
      },
    });
    expect(bridge.callsOf("library_export")[0].args).toEqual({
      id: sampleItem().id,
      targetBytes: 9_700_000,
      dest: "/home/me/out.mp4",
    });
    expect(screen.getByText("8.6 MB · 1920×1080")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Done" }));
  });

  it("Save as… opens in the folder of the last copy saved", async () => {
    const bridge = fakeShell().answer("plugin:dialog|save", "/media/clips/out.mp4").answer("library_export", {
      path: "/media/clips/out.mp4",
      sizeBytes: 9_000_000,
      width: 1920,
      height: 1080,
      durationSeconds: 30,
    });
    const first = render(
      <AppProvider>
        <ExportDialog item={sampleItem({ title: "Boss fight", sizeBytes: 5_000_000 })} onClose={() => undefined} />
      </AppProvider>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Save as…" }));
    expect(await screen.findByText("Saved")).toBeInTheDocument();
    first.unmount();
    // Cancelling the next dialog saves nothing and keeps the folder.
    bridge.answer("plugin:dialog|save", null);
    render(
      <AppProvider>
        <ExportDialog item={sampleItem({ title: "Boss fight", sizeBytes: 5_000_000 })} onClose={() => undefined} />
      </AppProvider>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Save as…" }));
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|save")).toHaveLength(2));
    expect(
      bridge.callsOf("plugin:dialog|save").map((c) => (c.args?.options as { defaultPath: string }).defaultPath),
    ).toEqual(["Boss fight.mp4", "/media/clips/Boss fight.mp4"]);
    expect(bridge.callsOf("library_export")).toHaveLength(1);
  });
});

describe("upload dialog", () => {
  it("an S3 target without a key keeps Upload disabled with the warning", async () => {
    const s3 = {
      kind: "s3" as const,
      id: "b",
      label: "Bucket",
      endpoint: "https://s3",
      region: "eu",
      bucket: "b",
      accessKey: "AK",
      publicBaseUrl: "https://cdn",
      prefix: "",
      pathStyle: false,
    };
    fakeShell({ settings: sampleSettings({ targets: [s3] }) }).answer("target_has_secret", false);
    render(
      <AppProvider>
        <Loaded>{() => <UploadDialog item={sampleItem()} onClose={() => undefined} />}</Loaded>
      </AppProvider>,
    );
    expect(await screen.findByText("No key stored for this target. Add it in Settings.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Upload" })).toBeDisabled();
    expect(screen.getByText(/the file is made readable at the bucket's public URL/)).toBeInTheDocument();
  });

  it("names each target once: the kind follows a name only when the name does not say it", async () => {
    const s3 = (id: string, label: string) => ({
      kind: "s3" as const,
      id,
      label,
      endpoint: "https://s3",
      region: "eu",
      bucket: "b",
      accessKey: "AK",
      publicBaseUrl: "https://cdn",
      prefix: "",
      pathStyle: false,
    });
    const targets = [
      s3("a", "S3 bucket"),
      s3("b", "Bucket"),
      { kind: "fennoWick" as const, id: "k", label: "Home", baseUrl: "https://kivo.example" },
    ];
    fakeShell({ settings: sampleSettings({ targets }) }).answer("target_has_secret", true);
    render(
      <AppProvider>
        <Loaded>{() => <UploadDialog item={sampleItem()} onClose={() => undefined} />}</Loaded>
      </AppProvider>,
    );
    const target = await screen.findByRole("combobox", { name: "Target" });
    const options = Array.from(target.querySelectorAll("option"));
    expect(options.map((o) => o.textContent)).toEqual(["S3 bucket", "Bucket (S3 bucket)", "Home (Kivo server)"]);
  });

  it.each([
    ["SignatureDoesNotMatch: The request signature we calculated does not match.", "Check the secret access key"],
    ["InvalidAccessKeyId: The AWS Access Key Id you provided does not exist.", "Check the access key ID."],
    ["NoSuchBucket: The specified bucket does not exist", "Check the bucket name"],
    ["AccessDenied", "Check that this key may write to the bucket."],
    ["RequestTimeTooSkewed: The difference is too large.", "Check this computer's clock"],
    ["SlowDown: Reduce your request rate.", null],
    ["<html>Bad gateway</html>", null],
  ])("an S3 refusal %s says what to check", async (text, advice) => {
    const s3 = {
      kind: "s3" as const,
      id: "b",
      label: "Bucket",
      endpoint: "https://s3",
      region: "eu",
      bucket: "b",
      accessKey: "AK",
      publicBaseUrl: "https://cdn",
      prefix: "",
      pathStyle: false,
    };
    const message = `The server answered HTTP 403: ${text}`;
    fakeShell({ settings: sampleSettings({ targets: [s3] }) })
      .answer("target_has_secret", true)
      .reject("upload", { code: "api", message });
    render(
      <AppProvider>
        <Loaded>{() => <UploadDialog item={sampleItem()} onClose={() => undefined} />}</Loaded>
      </AppProvider>,
    );
    const upload = await screen.findByRole("button", { name: "Upload" });
    await waitFor(() => expect(upload).toBeEnabled());
    await userEvent.click(upload);
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent(message);
    if (advice) expect(alert.querySelector(".advice")).toHaveTextContent(advice);
    else expect(alert.querySelector(".advice")).toBeNull();
  });
});

import { useApp } from "../app/AppProvider";
function Loaded({ children }: { children: () => ReactNode }) {
  const { settings } = useApp();
  return settings ? <>{children()}</> : null;
}

describe("modal", () => {
  it("focuses inside, wraps Tab, closes on Escape unless locked, and gives focus back", async () => {
    function Harness({ locked = false }) {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>open</button>
          {open ? (
            <Modal title="T" locked={locked} onClose={() => setOpen(false)} footer={<button>last</button>}>
              <input aria-label="first field" />
            </Modal>
          ) : null}
        </>
      );
    }
    const { unmount } = render(<Harness />);
    const opener = screen.getByRole("button", { name: "open" });
    await userEvent.click(opener);
    expect(screen.getByRole("dialog", { name: "T" })).toBeInTheDocument();
    expect(screen.getByLabelText("first field")).toHaveFocus();
    await userEvent.tab();
    expect(screen.getByRole("button", { name: "last" })).toHaveFocus();
    await userEvent.tab();
    expect(screen.getByRole("button", { name: "Close dialog" })).toHaveFocus();
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
    unmount();

    render(<Harness locked />);
    await userEvent.click(screen.getByRole("button", { name: "open" }));
    await userEvent.keyboard("{Escape}");
    fireEvent.mouseDown(document.querySelector(".modal-backdrop")!);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Close dialog" })).toBeDisabled();
  });
});

import { CopyMenu } from "./CopyMenu";
describe("copy menu", () => {
  it("lists the original, the link and the sizes with the fit rule; choosing copies at that limit", async () => {
    const chosen: Array<number | null> = [];
    const linked: string[] = [];
    localStorage.setItem(
      "kivo.copySizes",
      JSON.stringify([
        { name: "Discord", mb: 10 },
        { name: "Nitro", mb: 500 },
      ]),
    );
    render(
      <CopyMenu
        sizeBytes={30_000_000}
        title="Ace"
        form="card"
        onCopy={(l) => chosen.push(l)}
        link={{ label: "Upload & copy Kivo link", busy: false, progressText: null, action: () => linked.push("x") }}
      />,
    );
    await userEvent.click(screen.getByRole("button", { name: "Copy Ace at a smaller size" }));
    const items = await screen.findAllByRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual([
      "Copy original29 MB",
      "Upload & copy Kivo link",
      "Discord · 10 MBshrink",
      "Nitro · 500 MBfits as is",
    ]);
    await waitFor(() => expect(items[0]).toHaveFocus());
    await userEvent.keyboard("{ArrowUp}{Enter}");
    expect(chosen).toEqual([500_000_000]);
    expect(screen.queryByRole("menu")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Copy Ace to clipboard" }));
    expect(chosen).toEqual([500_000_000, null]);
  });
});
