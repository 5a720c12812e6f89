import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { fakeShell, sampleAppSettings, sampleStatus, sampleTools } from "../test/fixtures";
import { resizeWindow } from "../test/setup";
import { AppProvider } from "../app/AppProvider";
import { Frame } from "./Frame";
import type { FakeBridge } from "../platform/fake";
import type { Settings } from "../api/types";

afterEach(() => {
  vi.useRealTimers();
});

function shell(over: Parameters<typeof fakeShell>[0] = {}): FakeBridge {
  return fakeShell(over)
    .answer("plugin:app|version", "0.3.7")
    .answer("plugin:window|is_maximized", false)
    .answer("plugin:updater|check", null)
    .answer("refresh_tools", over.tools ?? sampleTools())
    .reject("install_ffmpeg", {
      code: "unsupported",
      message: "Automatic FFmpeg install is only available on Windows x64. Install FFmpeg with your package manager.",
    });
}

const key = (k: string, mods: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(window, { key: k, ctrlKey: true, ...mods });

describe("main area and keys", () => {
  it("without FFmpeg shows the manual Linux card; Ctrl+2 too until Browse library; Ctrl+3 Settings; Ctrl+Shift+1 nothing", async () => {
    shell({ tools: sampleTools({ ffmpeg: null }) });
    render(<App />);
    expect(await screen.findByText("Install FFmpeg to start capturing")).toBeInTheDocument();
    expect(screen.getByText("sudo apt install ffmpeg")).toBeInTheDocument();
    expect(screen.queryByText("Install automatically")).toBeNull();
    expect(screen.getByRole("radio", { name: "Linux" })).toHaveAttribute("aria-checked", "true");

    key("2");
    expect(screen.getByText("Install FFmpeg to start capturing")).toBeInTheDocument();
    key("3");
    expect(await screen.findByRole("heading", { name: "Settings" })).toBeInTheDocument();
    key("1", { shiftKey: true });
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    key("1");
    await userEvent.click(await screen.findByRole("button", { name: "Browse library" }));
    expect(await screen.findByRole("heading", { name: "Library" }, { timeout: 10_000 })).toBeInTheDocument();
    key("1");
    expect(await screen.findByText("Install FFmpeg to start capturing")).toBeInTheDocument();
  });

  it("Check again reports an FFmpeg that is still missing; choosing one saves its path", async () => {
    const bridge = shell({ tools: sampleTools({ ffmpeg: null }) });
    bridge.answer("plugin:dialog|open", "/opt/ffmpeg/bin/ffmpeg");
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: /Check again/ }));
    expect(await screen.findByText("FFmpeg still not found.")).toBeInTheDocument();
    bridge.answer("get_tools", sampleTools()).answer("refresh_tools", sampleTools());
    await userEvent.click(screen.getByRole("button", { name: "Choose ffmpeg binary…" }));
    await waitFor(() => expect(screen.queryByText("Install FFmpeg to start capturing")).toBeNull());
    expect(bridge.callsOf("update_settings")[0].args!.settings).toMatchObject({ ffmpegPath: "/opt/ffmpeg/bin/ffmpeg" });
    expect(bridge.callsOf("plugin:dialog|open")[0].args).toEqual({
      options: { title: "Choose the FFmpeg executable", multiple: false, directory: false },
    });
  });

  it("a Zuradi request kept before load raises the counter once; a later event raises it again", async () => {
    const bridge = shell();
    bridge.answer("take_pending_ui_action", "reviewBuffer");
    render(
      <AppProvider>
        <Frame
          views={{
            capture: ({ reviewRequest }) => <p>requests {reviewRequest}</p>,
            library: () => <p>library</p>,
            settings: () => <p>settings</p>,
          }}
        />
      </AppProvider>,
    );
    expect(await screen.findByText("requests 1")).toBeInTheDocument();
    key("2");
    await screen.findByText("library");
    act(() => void bridge.emit("plova://ui-action", "reviewBuffer"));
    expect(await screen.findByText("requests 2")).toBeInTheDocument();
    act(() => void bridge.emit("plova://ui-action", "somethingElse"));
    expect(screen.getByText("requests 2")).toBeInTheDocument();
    expect(bridge.callsOf("take_pending_ui_action")).toHaveLength(1);
  });
});

describe("sidebar", () => {
  it.each([
    [1040, "auto", true],
    [1041, "auto", false],
    [800, "open", false],
    [1600, "closed", true],
  ])("at %i px with %s folded=%s", async (width, pref, folded) => {
    resizeWindow(width);
    shell({ appSettings: sampleAppSettings({ ui: { sidebar: pref } }) });
    render(<App />);
    await screen.findByRole("heading", { name: "Capture" });
    await waitFor(() =>
      expect(
        screen.getByRole("button", { name: folded ? "Show the menu" : "Fold the menu to icons" }),
      ).toBeInTheDocument(),
    );
  });

  it("the fold button pins the choice; entries carry their key hint", async () => {
    resizeWindow(900);
    const bridge = shell();
    render(<App />);
    await screen.findByRole("heading", { name: "Capture" });
    await waitFor(() => expect(bridge.callsOf("get_app_settings")).toHaveLength(1));
    expect(screen.getByTitle("Library (Ctrl+2)")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Show the menu" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Fold the menu to icons" })).toBeInTheDocument());
    expect(localStorage.getItem("kivo.sidebar")).toBe("open");
  });

  it("status chip: buffered time capped by the buffer length; recording time advances every 500 ms", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "performance"] });
    const bridge = shell({ status: sampleStatus({ capturing: true, bufferedSeconds: 75 }) });
    render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByRole("button", { name: "Capture status: buffering" })).toHaveTextContent("Buffer live1:00");
    act(
      () =>
        void bridge.emit("plova://event", {
          ...sampleStatus({ capturing: true, recording: true, recordingSeconds: 5 }),
          type: "status",
        }),
    );
    expect(screen.getByRole("button", { name: "Capture status: recording" })).toHaveTextContent("Recording0:05");
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(screen.getByRole("button", { name: "Capture status: recording" })).toHaveTextContent("Recording0:06");
    // Stopped: saving, the length held at the stop however long the save takes.
    act(
      () =>
        void bridge.emit("plova://event", {
          ...sampleStatus({ capturing: true, recording: true, recordingSeconds: 6.6, saving: true }),
          type: "status",
        }),
    );
    expect(screen.getByRole("button", { name: "Capture status: recording" })).toHaveTextContent(
      "Saving the recording…0:06",
    );
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByRole("button", { name: "Capture status: recording" })).toHaveTextContent(
      "Saving the recording…0:06",
    );
  });

  it("status chip: a recording asked for while capture was off shows starting, not idle", async () => {
    const bridge = shell({ status: sampleStatus({ capturing: false }) });
    render(<App />);
    await screen.findByRole("button", { name: "Capture status: idle" });
    act(() => void bridge.emit("plova://event", { ...sampleStatus({ starting: true }), type: "status" }));
    expect(screen.getByRole("button", { name: "Capture status: starting" })).toHaveTextContent("Starting…");
    // Capture runs, but the recording's first frame is not there yet: still starting.
    act(
      () =>
        void bridge.emit("plova://event", {
          ...sampleStatus({ capturing: true, starting: true, bufferedSeconds: 0 }),
          type: "status",
        }),
    );
    expect(screen.getByRole("button", { name: "Capture status: starting" })).toHaveTextContent("Starting…");
    act(
      () =>
        void bridge.emit("plova://event", {
          ...sampleStatus({ capturing: true, recording: true, recordingSeconds: 0 }),
          type: "status",
        }),
    );
    expect(screen.getByRole("button", { name: "Capture status: recording" })).toHaveTextContent("Recording0:00");
  });

  it("the highlight picker applies and stores a theme", async () => {
    const bridge = shell();
    render(<App />);
    await screen.findByRole("heading", { name: "Capture" });
    await waitFor(() => expect(bridge.callsOf("get_app_settings")).toHaveLength(1));
    await userEvent.click(screen.getByRole("button", { name: /Highlight/ }));
    const list = screen.getByRole("listbox", { name: "Highlight colour" });
    expect(screen.getByRole("option", { name: /Paper/ })).toHaveFocus();
    await userEvent.keyboard("{ArrowUp}");
    expect(screen.getByRole("option", { name: /Pride/ })).toHaveFocus();
    await userEvent.keyboard("{Enter}");
    expect(list).not.toBeInTheDocument();
    expect(document.documentElement.hasAttribute("data-rainbow")).toBe(true);
    expect(localStorage.getItem("kivo.theme")).toBe("pride");
    await waitFor(() =>
      expect(bridge.callsOf("update_app_settings").at(-1)?.args!.settings).toMatchObject({ ui: { theme: "pride" } }),
    );
  });
});

describe("title bar", () => {
  it("buttons call the window; no buttons without a window handle", async () => {
    const bridge = shell();
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: "Maximise" }));
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(bridge.callsOf("plugin:window|toggle_maximize")).toHaveLength(1);
    expect(bridge.callsOf("plugin:window|close")).toEqual([{ cmd: "plugin:window|close", args: { label: "main" } }]);
    bridge.answer("plugin:window|is_maximized", true);
    act(() => void bridge.emit("kivo://window-resized", { width: 1, height: 1, maximized: true }));
    expect(await screen.findByRole("button", { name: "Restore" })).toBeInTheDocument();
  });
});

describe("update notice", () => {
  const offer = (version: string, body = "**Fixes**\n- `things`") => ({
    rid: 7,
    version,
    currentVersion: "0.3.7",
    body,
    date: null,
  });

  async function shown(bridge: FakeBridge) {
    render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(4000));
    return bridge;
  }

  it("Later snoozes that version for 8 hours, not the next one", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const bridge = shell().answer("plugin:updater|check", offer("1.4.0")).answer("plugin:resources|close", null);
    const first = render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(3999));
    expect(screen.queryByRole("status", { name: "Update available" })).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    const notice = screen.getByRole("status", { name: "Update available" });
    expect(notice).toHaveTextContent("Kivo 1.4.0 is available");
    expect(notice).toHaveTextContent("You have 0.3.7.");
    expect(screen.getByText(/^Fixes/)).toHaveTextContent("Fixes - things");
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByRole("status", { name: "Update available" })).toBeNull();
    expect(bridge.callsOf("plugin:resources|close")).toEqual([{ cmd: "plugin:resources|close", args: { rid: 7 } }]);
    first.unmount();

    await shown(bridge);
    expect(screen.queryByRole("status", { name: "Update available" })).toBeNull();
    expect(bridge.callsOf("plugin:resources|close")).toHaveLength(2);
    cleanupAll();
    bridge.answer("plugin:updater|check", offer("1.4.1", "``"));
    await shown(bridge);
    expect(screen.getByRole("status", { name: "Update available" })).toHaveTextContent("Kivo 1.4.1 is available");
    expect(document.querySelector(".update-notes")).toBeNull();
  });

  it("disabled while recording; progress, then a failed install", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const bridge = shell({ status: sampleStatus({ capturing: true, recording: true }) }).answer(
      "plugin:updater|check",
      offer("1.4.0"),
    );
    bridge.hold("plugin:updater|download_and_install");
    await shown(bridge);
    const go = screen.getByRole("button", { name: /Update and restart/ });
    expect(go).toBeDisabled();
    expect(go).toHaveAttribute("title", "Stop the recording first");
    expect(screen.getByRole("button", { name: "Later" })).toBeEnabled();
    act(() => void bridge.emit("plova://event", { ...sampleStatus({ capturing: true }), type: "status" }));
    fireEvent.click(go);
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => {
      bridge.emit("kivo://update-progress", { rid: 7, event: "Started", data: { contentLength: 200 } });
      bridge.emit("kivo://update-progress", { rid: 7, event: "Progress", data: { chunkLength: 50 } });
    });
    expect(screen.getByRole("progressbar", { name: "Downloading the update" })).toHaveAttribute("aria-valuenow", "25");
    expect(screen.getByRole("button", { name: "Later" })).toBeDisabled();
    await act(async () => bridge.pending("plugin:updater|download_and_install")[0].reject("signature mismatch"));
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("The update did not finish. Try again later.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Try again" })).toBeEnabled();
  });
});

import { cleanup } from "@testing-library/react";
function cleanupAll() {
  cleanup();
}

describe("unsaved settings", () => {
  const clipField = () => screen.findByLabelText("Default clip length");
  const typeClip = async (text: string) => {
    const field = await clipField();
    await userEvent.tripleClick(field);
    await userEvent.keyboard(text);
    fireEvent.blur(field);
  };

  it("are kept while another view is shown; without changes the next visit starts from the saved record", async () => {
    const bridge = shell();
    render(<App />);
    key("3");
    await typeClip("45");
    expect(await screen.findByText("You have unsaved changes.")).toBeInTheDocument();
    key("2");
    expect(await screen.findByRole("heading", { name: "Library" }, { timeout: 10_000 })).toBeInTheDocument();
    key("3");
    expect(await clipField()).toHaveValue("45");
    expect(screen.getByText("You have unsaved changes.").parentElement).toHaveClass("shown");
    expect(bridge.callsOf("update_settings")).toHaveLength(0);

    await userEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(await clipField()).toHaveValue("30");
    key("1");
    key("3");
    expect(await clipField()).toHaveValue("30");
    expect(screen.getByText("You have unsaved changes.").parentElement).not.toHaveClass("shown");
  });

  it("closing the window asks: keep editing, save and close, discard and close; a failed save keeps it open", async () => {
    const bridge = shell().answer("plugin:window|close", null);
    render(<App />);
    key("3");
    await clipField();
    // Nothing to keep: the page does not stand in the way of a close.
    expect(bridge.emit("kivo://close-requested", {})).toBe(false);
    await typeClip("45");
    await waitFor(() => expect(bridge.listening.has("kivo://close-requested")).toBe(true));

    // Asked from another view: Settings comes back with the question.
    key("2");
    expect(await screen.findByRole("heading", { name: "Library" }, { timeout: 10_000 })).toBeInTheDocument();
    act(() => void bridge.emit("kivo://close-requested", {}));
    const dialog = await screen.findByRole("dialog", { name: "Save your changes before closing?" });
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("button", { name: "Keep editing" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(await clipField()).toHaveValue("45");
    expect(bridge.callsOf("plugin:window|close")).toHaveLength(0);

    // A save that fails: the window stays, and so do the changes.
    bridge.reject("update_settings", { code: "invalid", message: "The disk is full." });
    act(() => void bridge.emit("kivo://close-requested", {}));
    await userEvent.click(await screen.findByRole("button", { name: "Save and close" }));
    expect(await screen.findByText("The disk is full.")).toBeInTheDocument();
    expect(bridge.callsOf("plugin:window|close")).toHaveLength(0);
    expect(await clipField()).toHaveValue("45");

    // Saved, then closed; the page stopped listening before it asked the shell to close.
    bridge.answer("update_settings", (args: Record<string, unknown> | undefined) => args?.settings as Settings);
    act(() => void bridge.emit("kivo://close-requested", {}));
    await userEvent.click(await screen.findByRole("button", { name: "Save and close" }));
    await waitFor(() => expect(bridge.callsOf("plugin:window|close")).toHaveLength(1));
    expect(bridge.callsOf("update_settings").at(-1)!.args!.settings).toMatchObject({ clipSeconds: 45 });
    const order = bridge.calls.map((c) => c.cmd);
    expect(order.lastIndexOf("plugin:event|unlisten")).toBeLessThan(order.lastIndexOf("plugin:window|close"));
    expect(bridge.listening.has("kivo://close-requested")).toBe(false);

    // Discard and close: nothing saved.
    await typeClip("50");
    await waitFor(() => expect(bridge.listening.has("kivo://close-requested")).toBe(true));
    const saves = bridge.callsOf("update_settings").length;
    act(() => void bridge.emit("kivo://close-requested", {}));
    await userEvent.click(await screen.findByRole("button", { name: "Discard and close" }));
    await waitFor(() => expect(bridge.callsOf("plugin:window|close")).toHaveLength(2));
    expect(bridge.callsOf("update_settings")).toHaveLength(saves);
    expect(await clipField()).toHaveValue("45");
  });
});
