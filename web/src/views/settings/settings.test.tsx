import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import type { AppSettings, Settings } from "../../api/types";
import { sampleSettings, sampleTools } from "../../test/fixtures";
import { LOCK_WARNING } from "./SettingsView";
import { renderSettings, settingsShell } from "./testShell";

const bar = () => screen.getByText("You have unsaved changes.").parentElement!;

describe("Settings view", () => {
  it("sections in order; the save bar follows the drafts, not targets", async () => {
    const bridge = settingsShell().answer("target_set_secret", null);
    renderSettings();
    await screen.findByText("Stored on this computer.");
    const headings = screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent);
    expect(headings).toEqual([
      "FFmpeg",
      "Library",
      "Video",
      "Replay buffer & recording",
      "Performance",
      "Audio",
      "Copy sizes",
      "Hotkeys, startup & tray",
      "Kivo",
      "Other upload targets",
    ]);
    expect(bar()).not.toHaveClass("shown");
    expect(within(bar()).getByRole("button", { name: "Save changes", hidden: true })).toHaveAttribute("tabindex", "-1");

    // A new upload target is saved at once and keeps the bar hidden.
    await userEvent.click(screen.getByRole("button", { name: "S3 bucket" }));
    const dialog = screen.getByRole("dialog", { name: "Add S3 bucket" });
    for (const [name, text] of [
      ["Endpoint", "https://e.example"],
      ["Bucket", "b"],
      ["Public base URL", "https://p.example"],
      ["Access key ID", "k"],
    ]) {
      await userEvent.type(within(dialog).getByLabelText(name), text);
    }
    const saveTarget = within(dialog).getByRole("button", { name: "Save target" });
    expect(saveTarget).toBeDisabled();
    expect(saveTarget).toHaveAttribute("title", "Enter the secret access key.");
    await userEvent.type(within(dialog).getByLabelText("Secret access key"), "s3cret");
    await userEvent.click(saveTarget);
    expect(await screen.findByText("Key stored")).toBeInTheDocument();
    expect(bridge.callsOf("target_set_secret")[0].args).toMatchObject({ secret: "s3cret" });
    expect(bar()).not.toHaveClass("shown");

    // A frame rate change shows it; Discard hides it.
    fireEvent.change(screen.getByLabelText("Frame rate"), { target: { value: "30" } });
    expect(bar()).toHaveClass("shown");
    await userEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(bar()).not.toHaveClass("shown");
    expect(screen.getByLabelText("Frame rate")).toHaveValue("60");

    fireEvent.change(screen.getByLabelText("Frame rate"), { target: { value: "30" } });
    await userEvent.click(screen.getByRole("button", { name: "Save changes" }));
    expect(await screen.findByText("Settings saved")).toBeInTheDocument();
    const saved = bridge.callsOf("update_settings").at(-1)!.args!.settings as Settings;
    expect(saved.fps).toBe(30);
    expect(saved.targets).toHaveLength(1);
    expect(bridge.callsOf("update_app_settings")).toHaveLength(0);
    expect(bar()).not.toHaveClass("shown");
  });

  it("while capturing, locks video, audio and FFmpeg but not lengths or the library folder", async () => {
    settingsShell({ capturing: true });
    renderSettings();
    expect(await screen.findByText(LOCK_WARNING)).toBeInTheDocument();
    for (const name of ["Frame rate", "Resolution cap", "Encoder", "FFmpeg executable"])
      expect(screen.getByLabelText(name)).toBeDisabled();
    for (const radio of within(screen.getByRole("radiogroup", { name: "Quality" })).getAllByRole("radio"))
      expect(radio).toBeDisabled();
    for (const radio of within(screen.getByRole("radiogroup", { name: "Keep the buffer" })).getAllByRole("radio"))
      expect(radio).toBeDisabled();
    expect(screen.getByRole("switch", { name: "App and game sound" })).toBeDisabled();
    expect(screen.getByRole("switch", { name: "Record your microphone" })).toBeDisabled();
    expect(screen.getByLabelText("Library folder")).toBeEnabled();
    expect(screen.getByLabelText("Default clip length")).toBeEnabled();
    expect(screen.getByLabelText("Recording part length")).toBeEnabled();
  });

  it("lists a stored 50 fps in order; the clip length is capped by the buffer", async () => {
    settingsShell({ settings: sampleSettings({ fps: 50, bufferSeconds: 15, clipSeconds: 10 }) });
    renderSettings();
    const fps = await screen.findByLabelText("Frame rate");
    expect(
      within(fps)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["24 fps", "30 fps", "48 fps", "50 fps", "60 fps", "90 fps", "120 fps"]);
    const clip = screen.getByLabelText("Default clip length");
    fireEvent.focus(clip);
    fireEvent.change(clip, { target: { value: "30" } });
    fireEvent.blur(clip);
    expect(clip).toHaveValue("15");
  });

  it("the Quality hint names software encoding once every graphics-card encoder failed its test", async () => {
    const failed = (encoder: string) => ({ encoder, available: false, reason: "Cannot load libcuda.so.1" });
    settingsShell({ settings: sampleSettings({ encoder: "auto" }) })
      .answer("get_tools", sampleTools({ encoders: ["h264_nvenc", "h264_vaapi", "libx264"] }))
      .answer("encoder_status", [
        failed("h264_nvenc"),
        failed("h264_vaapi"),
        { encoder: "libx264", available: true, reason: "" },
      ]);
    renderSettings();
    await waitFor(() =>
      expect(screen.getByText(/Higher quality makes larger files/)).toHaveTextContent(
        /Software encoding · about \d+% CPU/,
      ),
    );
    expect(screen.getByText(/Higher quality makes larger files/)).not.toHaveTextContent("graphics card");
  });

  it("Browse opens at the FFmpeg set, else at the one found on the PATH", async () => {
    for (const [ffmpegPath, expected] of [
      [null, "/usr/bin/ffmpeg"],
      ["/opt/ffmpeg/bin/ffmpeg", "/opt/ffmpeg/bin/ffmpeg"],
    ] as const) {
      const bridge = settingsShell({ settings: sampleSettings({ ffmpegPath }) }).answer("plugin:dialog|open", null);
      const view = renderSettings();
      const panel = await screen.findByRole("region", { name: "FFmpeg" });
      await userEvent.click(within(panel).getByRole("button", { name: "Browse…" }));
      await waitFor(() => expect(bridge.callsOf("plugin:dialog|open")).toHaveLength(1));
      expect(bridge.callsOf("plugin:dialog|open")[0].args?.options).toMatchObject({ defaultPath: expected });
      view.unmount();
    }
  });

  it("a refused app settings save keeps the bar and shows the message", async () => {
    settingsShell().reject("update_app_settings", {
      code: "unsupported",
      message: "Starting with the computer is only available on Windows for now.",
    });
    renderSettings();
    await userEvent.click(await screen.findByRole("switch", { name: "Start with Windows" }));
    expect(screen.getByRole("switch", { name: "Start in the tray" })).toBeEnabled();
    await userEvent.click(screen.getByRole("button", { name: "Save changes" }));
    expect(
      await screen.findByText("Starting with the computer is only available on Windows for now."),
    ).toBeInTheDocument();
    expect(screen.queryByText("Settings saved")).toBeNull();
    expect(bar()).toHaveClass("shown");
  });

  it("copy sizes are stored at once: twelve rows disable adding, none shows the note", async () => {
    const bridge = settingsShell();
    renderSettings();
    const add = await screen.findByRole("button", { name: "Add a size" });
    expect(screen.queryByRole("button", { name: "Restore the defaults" })).toBeNull();
    for (let i = 0; i < 8; i++) await userEvent.click(add);
    expect(add).toBeDisabled();
    expect(screen.getAllByRole("textbox", { name: "Name" })).toHaveLength(12);
    for (const name of ["Discord", "Nitro Basic", "Nitro", "WhatsApp"])
      await userEvent.click(screen.getByRole("button", { name: `Remove ${name}` }));
    while (screen.queryAllByRole("button", { name: "Remove this size" }).length) {
      await userEvent.click(screen.getAllByRole("button", { name: "Remove this size" })[0]);
    }
    expect(screen.getByText("No sizes: the Copy menus only offer the original file.")).toBeInTheDocument();
    expect(localStorage.getItem("kivo.copySizes")).toBe("[]");
    await waitFor(() =>
      expect((bridge.callsOf("update_app_settings").at(-1)!.args!.settings as AppSettings).ui.copySizes).toBe("[]"),
    );
    expect(bar()).not.toHaveClass("shown");
    await userEvent.click(screen.getByRole("button", { name: "Restore the defaults" }));
    expect(screen.getAllByRole("textbox", { name: "Name" })).toHaveLength(4);
    expect(screen.queryByRole("button", { name: "Restore the defaults" })).toBeNull();
  });

  it("the FFmpeg report and the audio devices", async () => {
    settingsShell({ settings: sampleSettings({ microphone: "Old Mic", systemAudioDevice: null }) });
    renderSettings();
    expect(await screen.findByText("FFmpeg found")).toBeInTheDocument();
    expect(screen.getByText("x11grab")).toBeInTheDocument();
    const mic = screen.getByLabelText("Microphone");
    await waitFor(() => expect(mic).toBeEnabled());
    expect(
      within(mic)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Default input", "USB Mic", "Old Mic (not connected)"]);
    expect(
      within(screen.getByLabelText("Output device"))
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Default", "USB Mic"]);
  });

  it("scrolls the anchored section into view", async () => {
    const seen: string[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      seen.push(this.id);
    };
    try {
      settingsShell();
      renderSettings({ id: "kivo", n: 1 });
      await waitFor(() => expect(seen).toContain("kivo"));
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });
});
