import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DisplayInfo, EngineStatus, LibraryItem, Settings } from "../../api/types";
import { AppProvider, nextPaint } from "../../app/AppProvider";
import { Toasts } from "../../frame/Toasts";
import { ContextMenuHost } from "../../kit/ContextMenu";
import type { FakeBridge } from "../../platform/fake";
import {
  fakeShell,
  sampleAppSettings,
  sampleItem,
  sampleSettings,
  sampleStatus,
  sampleTools,
} from "../../test/fixtures";
import { CaptureView } from "./CaptureView";
import { boundingBox } from "./areas";
import { resolutionOptions } from "../../capture/options";
import { ClipSavedDialog, LastSavedPanel } from "./LastSaved";
import { resetStillsRefusal } from "./pickers";

// Counted to see which parts of the view render: the tiles lay out the screens with boundingBox, the
// rail's video section lists resolutions with resolutionOptions.
vi.mock("./areas", async (original) => {
  const real = await original<typeof import("./areas")>();
  return { ...real, boundingBox: vi.fn(real.boundingBox) };
});
vi.mock("../../capture/options", async (original) => {
  const real = await original<typeof import("../../capture/options")>();
  return { ...real, resolutionOptions: vi.fn(real.resolutionOptions) };
});

// Each test stands for a program of its own: whether its backend makes stills is asked anew.
beforeEach(() => resetStillsRefusal());

const ONE: DisplayInfo[] = [{ id: "0", name: "", x: 0, y: 0, width: 1920, height: 1080, primary: true }];
const THREE: DisplayInfo[] = [
  { id: "a", name: "Left", x: 0, y: 0, width: 1920, height: 1080, primary: true },
  { id: "b", name: "Middle", x: 1920, y: 0, width: 1920, height: 1080, primary: false },
  { id: "c", name: "", x: 3840, y: 0, width: 1920, height: 1080, primary: false },
];
const NO_SUPPORT = { steamGames: false, chosenApps: false, fullscreenGames: false, steamInstalled: false };
const ROOM = {
  diskFree: 100_000_000_000,
  memoryAvailable: null,
  memoryTotal: null,
  memoryCap: 4_294_967_296,
  autoMemoryBytes: 536_870_912,
};

function shell(
  over: {
    settings?: Settings;
    status?: EngineStatus;
    displays?: DisplayInfo[];
    items?: LibraryItem[];
    ui?: Record<string, string>;
  } = {},
): FakeBridge {
  return fakeShell({
    settings: over.settings,
    status: over.status,
    appSettings: sampleAppSettings({ ui: over.ui ?? {} }),
    tools: sampleTools(),
  })
    .answer("list_displays", over.displays ?? ONE)
    .answer("list_audio_devices", { inputs: ["USB Mic"], outputs: [] })
    .answer("auto_capture_support", NO_SUPPORT)
    .answer("buffer_kept", null)
    .answer("buffer_room", ROOM)
    .answer("library_list", over.items ?? [])
    .answer("list_windows", [])
    .answer("get_status", over.status ?? sampleStatus())
    .reject("capture_preview", { code: "unsupported", message: "Screen previews are not available." })
    .reject("list_audio_apps", {
      code: "unsupported",
      message: "Choosing apps to record is only available on Windows.",
    });
}

function view(props: { reviewRequest?: number } = {}) {
  const openLibrary = vi.fn();
  const openSettings = vi.fn();
  const ui = (n: number) => (
    <AppProvider>
      <ContextMenuHost />
      <CaptureView reviewRequest={n} openLibrary={openLibrary} openSettings={openSettings} />
      <Toasts />
    </AppProvider>
  );
  const r = render(ui(props.reviewRequest ?? 0));
  return { ...r, openLibrary, openSettings, request: (n: number) => r.rerender(ui(n)) };
}

/** Types a whole value into a number field and leaves it. */
function typeInto(field: HTMLElement, text: string) {
  fireEvent.focus(field);
  fireEvent.change(field, { target: { value: text } });
  fireEvent.blur(field);
}

const lastSettings = (bridge: FakeBridge) =>
  bridge.callsOf("update_settings").at(-1)?.args?.settings as Settings | undefined;

describe("lengths", () => {
  it("a 120 s clip with a 60 s buffer saves 1 min; the clip field takes 1 s for nothing and L for 9999", async () => {
    const bridge = shell({ settings: sampleSettings({ clipSeconds: 120, bufferSeconds: 60 }) });
    view();
    expect(await screen.findByRole("button", { name: "Save last 1 min" })).toBeDisabled();
    const clip = screen.getByRole("group", { name: "Clip" });
    expect(within(clip).getByRole("button", { name: "2 min" })).toBeDisabled();
    expect(within(clip).getByRole("button", { name: "1 min" })).toHaveAttribute("aria-pressed", "true");
    const field = screen.getByLabelText("Clip length in seconds");
    // The field takes the loaded length a moment after the button does.
    await waitFor(() => expect(field).toHaveValue("60"));
    typeInto(field, "");
    expect(field).toHaveValue("1");
    await waitFor(() => expect(lastSettings(bridge)).toMatchObject({ clipSeconds: 1 }));
    expect(await screen.findByRole("button", { name: "Save last 1 s" })).toBeInTheDocument();
    typeInto(field, "9999");
    await waitFor(() => expect(lastSettings(bridge)).toMatchObject({ clipSeconds: 60 }));
    expect(await screen.findByRole("button", { name: "Save last 1 min" })).toBeInTheDocument();
  });

  it("a shorter buffer lowers the visit's clip choice and saves both lengths", async () => {
    const bridge = shell({ settings: sampleSettings({ clipSeconds: 30, bufferSeconds: 120 }) });
    view();
    const clip = await screen.findByRole("group", { name: "Clip" });
    await userEvent.click(within(clip).getByRole("button", { name: "1 min" }));
    await waitFor(() => expect(lastSettings(bridge)).toMatchObject({ clipSeconds: 60, bufferSeconds: 120 }));
    await userEvent.click(within(screen.getByRole("group", { name: "Buffer" })).getByRole("button", { name: "30 s" }));
    await waitFor(() => expect(lastSettings(bridge)).toMatchObject({ bufferSeconds: 30, clipSeconds: 30 }));
    expect(screen.getByRole("button", { name: "Save last 30 s" })).toBeInTheDocument();
    expect(bridge.callsOf("buffer_room").length).toBeGreaterThanOrEqual(2);
  });
});

describe("actions", () => {
  it("three screens to save: a video each saves one after another in list order", async () => {
    const status = sampleStatus({
      capturing: true,
      bufferedSeconds: 40,
      displays: ["a", "b", "c"],
      canChooseDisplays: true,
      captureSource: "screens",
    });
    const bridge = shell({ status, displays: THREE, settings: sampleSettings({ displayIds: ["a", "b", "c"] }) });
    bridge.hold("save_clip");
    view();
    await userEvent.click(await screen.findByRole("button", { name: "Save last 30 s" }));
    const menu = await screen.findByRole("menu");
    expect(within(menu).getByText("Save the last 30 s of")).toBeInTheDocument();
    expect(
      within(menu)
        .getAllByRole("menuitem")
        .map((m) => m.textContent),
    ).toEqual([
      "All 3 screens in one video",
      "All 3 screens, a video each",
      "Only Left",
      "Only Middle",
      "Only Display c",
    ]);
    await userEvent.click(within(menu).getByRole("menuitem", { name: "All 3 screens, a video each" }));
    for (const id of ["a", "b", "c"]) {
      await waitFor(() => expect(bridge.pending("save_clip")).toHaveLength(1));
      expect(bridge.pending("save_clip")[0].args).toEqual({ seconds: 30, displays: [id] });
      expect(screen.getByRole("button", { name: "Stop capture" })).toBeDisabled();
      act(() => bridge.pending("save_clip")[0].resolve(sampleItem()));
    }
    await waitFor(() => expect(screen.getByRole("button", { name: "Stop capture" })).toBeEnabled());
    expect(bridge.callsOf("save_clip")).toHaveLength(3);
  });

  it("capture and recording run as busy actions; a failed start shows its message", async () => {
    const bridge = shell();
    bridge.reject("start_capture", { code: "ffmpeg", message: "FFmpeg could not start." });
    view();
    await userEvent.click(await screen.findByRole("button", { name: "Start capture" }));
    expect(await screen.findByText("FFmpeg could not start.")).toBeInTheDocument();
    const live = sampleStatus({ capturing: true, bufferedSeconds: 10 });
    bridge
      .answer("start_capture", live)
      .answer("start_recording", { ...live, recording: true })
      .answer("get_status", { ...live, recording: true, recordingSeconds: 3 });
    await userEvent.click(screen.getByRole("button", { name: "Start capture" }));
    expect(await screen.findByText("Replay buffer on")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Record" }));
    expect(await screen.findByRole("button", { name: "Stop recording" })).toHaveAttribute("aria-pressed", "true");
    expect(
      bridge.calls
        .map((c) => c.cmd)
        .filter((c) => c === "start_recording" || c === "get_status")
        .slice(-2),
    ).toEqual(["start_recording", "get_status"]);
    expect(screen.getByText(/^0:0[3-6]$/)).toBeInTheDocument();
  });

  it("a recording being saved shows so at once, its length held at the stop, until it is saved", async () => {
    const recording = sampleStatus({ capturing: true, bufferedSeconds: 30, recording: true, recordingSeconds: 12 });
    const bridge = shell({ status: recording });
    bridge.hold("stop_recording");
    view();
    await userEvent.click(await screen.findByRole("button", { name: "Stop recording" }));
    // The engine's status from the stop on; the page shows it, not a clock of its own.
    act(
      () => void bridge.emit("plova://event", { type: "status", ...recording, recordingSeconds: 14.2, saving: true }),
    );
    expect(await screen.findByText("Saving the recording…")).toBeInTheDocument();
    const header = document.querySelector(".capture-header") as HTMLElement;
    expect(within(header).getByText("0:14")).toBeInTheDocument();
    await new Promise((done) => setTimeout(done, 1200));
    expect(within(header).getByText("0:14")).toBeInTheDocument();
    for (const name of [/Stop recording$/, /Stop capture$/, /Save last 30 s$/])
      expect(screen.getByRole("button", { name })).toBeDisabled();
    const after = sampleStatus({ capturing: true, bufferedSeconds: 32 });
    bridge.answer("get_status", after);
    act(() => {
      bridge.emit("plova://event", { type: "recordingSaved", item: sampleItem({ id: "r1", kind: "recording" }) });
      bridge.emit("plova://event", { type: "status", ...after });
      bridge.pending("stop_recording")[0].resolve(sampleItem({ id: "r1", kind: "recording" }));
    });
    expect(await screen.findByText("Replay buffer on")).toBeInTheDocument();
    expect(screen.queryByText("Saving the recording…")).toBeNull();
    await waitFor(() => expect(screen.getByRole("button", { name: "Record" })).toBeEnabled());
  });

  it("a stop from the tray holds the deck too, by the same status", async () => {
    const saving = sampleStatus({
      capturing: true,
      bufferedSeconds: 30,
      recording: true,
      recordingSeconds: 61,
      saving: true,
    });
    shell({ status: saving });
    view();
    expect(await screen.findByText("Saving the recording…")).toBeInTheDocument();
    expect(within(document.querySelector(".capture-header") as HTMLElement).getByText("1:01")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Stop recording$/ })).toBeDisabled();
  });

  it("Zuradi requests: still filling, not capturing, and a kept snapshot only while stopped", async () => {
    const bridge = shell({ status: sampleStatus({ capturing: true, bufferedSeconds: 1.5 }) });
    const v = view();
    await screen.findByText("Replay buffer on");
    v.request(1);
    expect(await screen.findByText("The buffer is still filling — try again in a moment.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Zuradi" })).toBeDisabled();
    act(() => void bridge.emit("plova://event", { type: "status", ...sampleStatus() }));
    v.request(2);
    expect(await screen.findByText("Start capture to scroll back through the buffer.")).toBeInTheDocument();
    // A view shown again handles the request the frame still holds.
    const asked = bridge.callsOf("buffer_kept").length;
    v.unmount();
    const again = view({ reviewRequest: 2 });
    await waitFor(() => expect(bridge.callsOf("buffer_kept").length).toBe(asked + 2));
    await waitFor(() =>
      expect(screen.getAllByText("Start capture to scroll back through the buffer.")).toHaveLength(1),
    );
    again.unmount();
    view({ reviewRequest: 2 });
    bridge.answer("buffer_kept", { id: "K".repeat(26) });
    const before = bridge.callsOf("buffer_kept").length;
    act(
      () =>
        void bridge.emit("plova://event", { type: "status", ...sampleStatus({ capturing: true, bufferedSeconds: 1 }) }),
    );
    await waitFor(() => expect(bridge.callsOf("buffer_kept").length).toBe(before + 1));
    await act(() => Promise.resolve());
    expect(screen.getByRole("button", { name: "Zuradi" })).toBeDisabled();
    act(() => void bridge.emit("plova://event", { type: "status", ...sampleStatus() }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Zuradi" })).toBeEnabled());
    await userEvent.click(screen.getByRole("button", { name: "Zuradi" }));
    expect(screen.getByRole("button", { name: "Close Zuradi" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.queryByRole("progressbar", { name: "Replay buffer fill" })).toBeNull();
  });

  it("a stored video per screen is saved back as one video when capture is not running", async () => {
    const bridge = shell({ settings: sampleSettings({ multiDisplayOutput: "separate" }) });
    view();
    await waitFor(() => expect(lastSettings(bridge)).toMatchObject({ multiDisplayOutput: "combined" }));
    expect(bridge.callsOf("update_settings")).toHaveLength(1);
  });

  it("a hotkey badge saves the new combination", async () => {
    const bridge = shell().answer("check_hotkey", { ok: true, reason: null });
    view();
    const badge = await screen.findByRole("button", { name: /^Capture hotkey: Alt\+Shift\+F8/ });
    await userEvent.click(badge);
    fireEvent.keyDown(badge, { key: "F6", code: "F6", ctrlKey: true });
    expect(await screen.findByText("Hotkey set to Ctrl+F6")).toBeInTheDocument();
    expect(bridge.callsOf("update_app_settings").at(-1)!.args!.settings).toMatchObject({
      hotkeys: { toggleCapture: "Ctrl+F6" },
    });
  });
});

describe("status, timeline, video and costs", () => {
  it("a status event that only moves the buffer redraws the timeline, not the tiles or the rail", async () => {
    const bridge = shell({ status: sampleStatus({ capturing: true, bufferedSeconds: 10 }) });
    view();
    const bar = await screen.findByRole("progressbar", { name: "Replay buffer fill" });
    await screen.findByRole("group", { name: "Screens to capture" });
    await waitFor(() => expect(bar).toHaveAttribute("aria-valuetext", "10 of 60 seconds buffered"));
    const tiles = vi.mocked(boundingBox).mock.calls.length;
    const rail = vi.mocked(resolutionOptions).mock.calls.length;
    for (const seconds of [11, 12, 13]) {
      act(
        () =>
          void bridge.emit("plova://event", {
            type: "status",
            ...sampleStatus({ capturing: true, bufferedSeconds: seconds }),
          }),
      );
      expect(bar).toHaveAttribute("aria-valuetext", `${seconds} of 60 seconds buffered`);
    }
    expect(vi.mocked(boundingBox).mock.calls.length).toBe(tiles);
    expect(vi.mocked(resolutionOptions).mock.calls.length).toBe(rail);
    // A change they show still reaches them.
    act(() => void bridge.emit("plova://event", { type: "status", ...sampleStatus({ capturing: false }) }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Start capture" })).toBeInTheDocument());
    expect(vi.mocked(boundingBox).mock.calls.length).toBeGreaterThan(tiles);
    expect(vi.mocked(resolutionOptions).mock.calls.length).toBeGreaterThan(rail);
  });

  it("timeline, video options and the cost of the worked example", async () => {
    shell({
      settings: sampleSettings({ fps: 75 }),
      status: sampleStatus({
        capturing: true,
        bufferedSeconds: 12.6,
        audioTracks: ["Desktop", "Mic"],
        encoder: "libx264",
      }),
    });
    view();
    await act(() => nextPaint()); // the settings are taken after the first frame
    const bar = await screen.findByRole("progressbar", { name: "Replay buffer fill" });
    expect(bar).toHaveAttribute("aria-valuetext", "12 of 60 seconds buffered");
    expect(screen.getByText("Only 12 s buffered so far")).toBeInTheDocument();
    expect(screen.getByText("Desktop + Mic")).toBeInTheDocument();
    expect(screen.getByLabelText("Frame rate")).toBeDisabled();
    expect(
      within(screen.getByLabelText("Frame rate"))
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toContain("75 fps");
    await waitFor(() =>
      expect(
        within(screen.getByLabelText("Resolution"))
          .getAllByRole("option")
          .map((o) => o.textContent),
      ).toEqual(["Native (1080p)", "Up to 720p", "Up to 480p"]),
    );
    const cost = screen.getByRole("region", { name: "What it costs" });
    expect(within(cost).getByText("Processor").nextSibling).toHaveTextContent(/Software encoding · about \d+% CPU/);
  });

  it("before capture the processor line tells what the test encodes so far leave", async () => {
    const tools = sampleTools({ encoders: ["h264_nvenc", "h264_vaapi", "libx264"] });
    const failed = (encoder: string) => ({ encoder, available: false, reason: "Cannot load libcuda.so.1" });
    const bridge = shell({ settings: sampleSettings({ encoder: "auto" }) })
      .answer("get_tools", tools)
      .answer("encoder_status", [
        failed("h264_nvenc"),
        failed("h264_vaapi"),
        { encoder: "libx264", available: true, reason: "" },
      ]);
    view();
    const cost = await screen.findByRole("region", { name: "What it costs" });
    await waitFor(() =>
      expect(within(cost).getByText("Processor").nextSibling).toHaveTextContent(/^Software encoding · about \d+% CPU/),
    );
    expect(within(cost).queryByText(/graphics card/)).toBeNull();
    // Only what is known already is asked: no test encode runs before capture.
    expect(bridge.callsOf("encoder_status").map((c) => c.args)).toEqual([{ testedOnly: true }]);
  });

  it("before any test the processor line keeps the graphics card open", async () => {
    const tools = sampleTools({ encoders: ["h264_nvenc", "h264_vaapi", "libx264"] });
    shell({ settings: sampleSettings({ encoder: "auto" }) })
      .answer("get_tools", tools)
      .answer("encoder_status", []);
    view();
    const cost = await screen.findByRole("region", { name: "What it costs" });
    await waitFor(() =>
      expect(within(cost).getByText("Processor").nextSibling).toHaveTextContent(
        "Encoded on the graphics card when available",
      ),
    );
  });

  it("cost block for the worked example while idle", async () => {
    shell({ settings: sampleSettings({ encoder: "auto" }) });
    view();
    const cost = await screen.findByRole("region", { name: "What it costs" });
    await waitFor(() => expect(within(cost).getByText("Buffer in memory").nextSibling).toHaveTextContent("~61 MB"));
    expect(within(cost).getByText("Recording").nextSibling).toHaveTextContent("~3.6 GB/h");
    expect(within(cost).getByText("Recording").parentElement).toHaveAttribute("title", "8.6 Mbit/s");
    expect(
      within(screen.getByLabelText("Buffer kept")).getByRole("option", { name: "Auto (in memory)" }),
    ).toBeInTheDocument();
  });
});

describe("pickers", () => {
  it("stills: an unsupported answer removes Preview and asks no more, nor watches the window for them", async () => {
    const bridge = shell();
    const asked = () => ({
      stills: bridge.callsOf("capture_preview").length,
      window: bridge.callsOf("plugin:window|is_visible").length + bridge.callsOf("plugin:window|is_minimized").length,
    });
    const first = view();
    expect(await screen.findByRole("group", { name: "Screens to capture" })).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByRole("checkbox", { name: "Preview" })).toBeNull());
    expect(asked().stills).toBe(1);
    const before = asked();
    await act(() => new Promise((r) => setTimeout(r, 400)));
    expect(asked()).toEqual(before);

    // The view shown again (as after a visit to the Library) knows the backend has none.
    first.unmount();
    view();
    expect(await screen.findByRole("group", { name: "Screens to capture" })).toBeInTheDocument();
    await act(() => new Promise((r) => setTimeout(r, 400)));
    expect(screen.queryByRole("checkbox", { name: "Preview" })).toBeNull();
    expect(asked()).toEqual(before);
  });

  it("warnings above the stage take their height from the tiles, and give it back when dismissed", async () => {
    const real = Element.prototype.getBoundingClientRect;
    const spy = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      return this.classList.contains("capture-warnings") ? new DOMRect(0, 0, 900, 62) : real.call(this);
    });
    try {
      const bridge = shell();
      view();
      const tiles = await screen.findByRole("group", { name: "Screens to capture" });
      // The window of the test is 768 px high: tiles of at most 768 - 418 px, 16:9 wide.
      expect(tiles.style.width).toBe(`min(100%, ${(350 * 16) / 9}px)`);
      act(() => void bridge.emit("plova://event", { type: "warning", message: "System audio is off." }));
      await waitFor(() => expect(tiles.style.width).toBe(`min(100%, ${((350 - 62 - 16) * 16) / 9}px)`));
      await userEvent.click(screen.getByRole("button", { name: "Dismiss warning" }));
      await waitFor(() => expect(tiles.style.width).toBe(`min(100%, ${(350 * 16) / 9}px)`));
    } finally {
      spy.mockRestore();
    }
  });

  it("the cost line stands under the deck, out of the rail, and takes its height from the tiles", async () => {
    const real = Element.prototype.getBoundingClientRect;
    const spy = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      return this.classList.contains("cost-line") ? new DOMRect(0, 0, 600, 44) : real.call(this);
    });
    try {
      shell();
      view();
      const cost = await screen.findByRole("region", { name: "What it costs" });
      expect(
        within(screen.getByRole("complementary", { name: "Capture settings" })).queryByRole("region", {
          name: "What it costs",
        }),
      ).toBeNull();
      expect(cost.previousElementSibling).toBe(screen.getByRole("region", { name: "Capture controls" }));
      const tiles = await screen.findByRole("group", { name: "Screens to capture" });
      await waitFor(() => expect(tiles.style.width).toBe(`min(100%, ${((768 - 418 - 44 - 12) * 16) / 9}px)`));
    } finally {
      spy.mockRestore();
    }
  });

  it("stills: the first one is dropped, later ones show; the only selected screen stays selected", async () => {
    let n = 0;
    const bridge = shell({ displays: THREE, settings: sampleSettings({ displayIds: ["a"] }) });
    bridge.answer("capture_preview", () => ({ dataUrl: `data:image/jpeg;base64,${n++}`, width: 960, height: 540 }));
    view();
    const group = await screen.findByRole("group", { name: "Screens to capture" });
    await waitFor(() =>
      expect(within(group).getByRole("img", { name: "Left" })).toHaveAttribute("src", "data:image/jpeg;base64,3"),
    );
    expect(within(group).getByRole("checkbox", { name: "Capture Left" })).toBeDisabled();
    expect(within(group).getByRole("button", { name: "Left" })).toBeDisabled();
    await userEvent.click(within(group).getByRole("checkbox", { name: "Capture Display c" }));
    await waitFor(() =>
      expect(lastSettings(bridge)).toMatchObject({
        displayId: "a",
        displayIds: ["a", "c"],
        multiDisplayOutput: "combined",
      }),
    );
    await userEvent.click(screen.getByRole("checkbox", { name: "Preview" }));
    await waitFor(() => expect(within(group).queryByRole("img", { name: "Left" })).toBeNull());
  });

  it("window picker on this platform: no windows, the missing card, no thumbnails", async () => {
    const bridge = shell({
      settings: sampleSettings({
        captureSource: "window",
        captureWindow: { id: "7", exe: "game.exe", title: "", name: "Game" },
      }),
    });
    view();
    const list = await screen.findByRole("list", { name: "Window to capture" });
    expect(screen.queryByText("No windows are open.")).toBeNull();
    expect(within(list).getByText("Not open now · game.exe")).toBeInTheDocument();
    expect(within(list).getByText("Game")).toBeInTheDocument();
    expect(bridge.callsOf("window_preview")).toHaveLength(0);
    await userEvent.click(screen.getByRole("radio", { name: "Screens" }));
    await userEvent.click(screen.getByRole("radio", { name: "Window" }));
    await waitFor(() => expect(bridge.callsOf("list_windows")).toHaveLength(2));
    await waitFor(() => expect(lastSettings(bridge)).toMatchObject({ captureSource: "window" }));
  });

  it("area: choosing it stores the default area; drawing, typing and the display buttons", async () => {
    const bridge = shell({
      displays: [...ONE, { id: "1", name: "", x: 1920, y: 0, width: 1920, height: 1080, primary: false }],
    });
    view();
    await act(() => nextPaint()); // the settings are taken after the first frame
    await screen.findByRole("group", { name: "Screens to capture" });
    await userEvent.click(screen.getByRole("radio", { name: "Area" }));
    await waitFor(() =>
      expect(lastSettings(bridge)).toMatchObject({
        captureSource: "area",
        captureArea: { desktop: true, displayId: "", x: 480, y: 270, width: 960, height: 540 },
      }),
    );
    const picture = await screen.findByRole("img", { name: "Area of the desktop: 960 by 540 pixels at 480, 270" });
    vi.spyOn(picture, "getBoundingClientRect").mockReturnValue({
      left: 0,
      top: 0,
      width: 3840,
      height: 1080,
      right: 3840,
      bottom: 1080,
      x: 0,
      y: 0,
      toJSON() {},
    });
    const drag = (x1: number, y1: number, x2: number, y2: number) => {
      fireEvent.pointerDown(picture, { clientX: x1, clientY: y1, button: 0, pointerId: 1 });
      fireEvent.pointerMove(picture, { clientX: x2, clientY: y2, pointerId: 1 });
      fireEvent.pointerUp(picture, { clientX: x2, clientY: y2, pointerId: 1 });
    };
    const saves = bridge.callsOf("update_settings").length;
    drag(100, 100, 131, 300);
    await act(() => Promise.resolve());
    expect(bridge.callsOf("update_settings")).toHaveLength(saves);
    drag(3830, 1070, 3797, 1037);
    await waitFor(() =>
      expect(lastSettings(bridge)?.captureArea).toEqual({
        desktop: true,
        displayId: "",
        x: 3776,
        y: 1016,
        width: 64,
        height: 64,
      }),
    );
    await waitFor(() => expect(screen.getByLabelText("W")).toHaveValue("64"));
    typeInto(screen.getByLabelText("W"), "1001");
    await waitFor(() => expect(lastSettings(bridge)?.captureArea).toMatchObject({ width: 1000 }));
    typeInto(screen.getByLabelText("H"), "701");
    await waitFor(() =>
      expect(lastSettings(bridge)?.captureArea).toMatchObject({ width: 1000, height: 700, x: 2840, y: 380 }),
    );
    await userEvent.click(screen.getByRole("button", { name: "Display 1" }));
    await waitFor(() =>
      expect(lastSettings(bridge)?.captureArea).toEqual({
        desktop: true,
        displayId: "",
        x: 1920,
        y: 0,
        width: 1920,
        height: 1080,
      }),
    );
    expect(screen.getByText("1920 × 1080")).toBeInTheDocument();
  });

  it("a display-relative area shows at its desktop place", async () => {
    shell({
      displays: [...ONE, { id: "r", name: "Right", x: 1920, y: 0, width: 1920, height: 1080, primary: false }],
      settings: sampleSettings({
        captureSource: "area",
        captureArea: { desktop: false, displayId: "r", x: 10, y: 20, width: 640, height: 360 },
      }),
    });
    view();
    expect(
      await screen.findByRole("img", { name: "Area of the desktop: 640 by 360 pixels at 1930, 20" }),
    ).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Right" })).toHaveAttribute("title", "The whole of Right");
    expect(screen.getByRole("button", { name: "Display 0" })).toHaveAttribute("title", "The whole of this display");
  });
});

describe("sound", () => {
  it("chosen apps: the foot shows the platform's message; a chosen app ticks regardless of case and unticks", async () => {
    const bridge = shell({
      settings: sampleSettings({ audioSource: "apps", audioApps: ["game.EXE"], microphone: "Old Mic" }),
    });
    view();
    expect(await screen.findByText("Choosing apps to record is only available on Windows.")).toBeInTheDocument();
    expect(screen.getByRole("checkbox", { name: /game closed/ })).toBeChecked();
    expect(
      within(screen.getByLabelText("Microphone device")).getByRole("option", { name: "Old Mic (not connected)" }),
    ).toBeInTheDocument();
    await userEvent.click(screen.getByRole("checkbox", { name: /game closed/ }));
    await waitFor(() => expect(lastSettings(bridge)).toMatchObject({ audioApps: [] }));
    expect(screen.queryByText("Auto-start")).toBeNull();
    expect(screen.queryByRole("group", { name: "When auto-start begins capture" })).toBeNull();
  });

  it("the microphone switch stores default; an automatic start shows its trigger", async () => {
    const bridge = shell({ status: sampleStatus({ capturing: true, autoCaptureTrigger: "Game" }) });
    view();
    expect(await screen.findByText("Started for Game · opens Zuradi and stops when it closes")).toBeInTheDocument();
    act(() => void bridge.emit("plova://event", { type: "status", ...sampleStatus() }));
    await userEvent.click(screen.getByRole("switch", { name: "Record your microphone" }));
    await waitFor(() => expect(lastSettings(bridge)).toMatchObject({ microphone: "default" }));
  });
});

describe("last saved", () => {
  const clip = sampleItem({ id: "c1", title: "Boss fight", createdAt: "2024-05-01T12:00:00Z" });

  function panel() {
    return render(
      <AppProvider>
        <LastSavedPanel
          askName={false}
          setAskName={() => undefined}
          offerActions
          setOfferActions={() => undefined}
          openLibrary={() => undefined}
        />
        <Toasts />
      </AppProvider>,
    );
  }

  it("a newer import or adopted file is not shown; blanks or the same title send nothing; a new title is trimmed", async () => {
    const bridge = shell({
      items: [
        sampleItem({ id: "i1", kind: "import", title: "Imported", createdAt: "2025-01-01T00:00:00Z" }),
        sampleItem({ id: "a1", kind: "clip", title: "Found", createdAt: "2025-02-01T00:00:00Z", adopted: true }),
        sampleItem({
          id: "a2",
          kind: "recording",
          title: "Found too",
          createdAt: "2025-03-01T00:00:00Z",
          adopted: true,
        }),
        clip,
        sampleItem({ id: "r0", kind: "recording", title: "Older", createdAt: "2024-04-01T00:00:00Z" }),
      ],
    }).answer("library_rename", (a: Record<string, unknown> | undefined) => ({ ...clip, title: a!.title }));
    panel();
    const title = await screen.findByRole("textbox", { name: "Title — click to rename" });
    expect(title).toHaveValue("Boss fight");
    await userEvent.clear(title);
    await userEvent.type(title, "   {Enter}");
    expect(title).toHaveValue("Boss fight");
    await userEvent.type(title, "{Enter}");
    expect(bridge.callsOf("library_rename")).toHaveLength(0);
    await userEvent.clear(title);
    await userEvent.type(title, "  Final boss {Enter}");
    await waitFor(() => expect(bridge.callsOf("library_rename")).toHaveLength(1));
    expect(bridge.callsOf("library_rename")[0].args).toEqual({ id: "c1", title: "Final boss" });
    await waitFor(() => expect(title).toHaveValue("Final boss"));
  });

  it("only the answer to the newest listing is shown", async () => {
    const bridge = shell();
    bridge.hold("library_list");
    panel();
    await waitFor(() => expect(bridge.pending("library_list")).toHaveLength(1));
    act(() => void bridge.emit("plova://event", { type: "libraryChanged" }));
    await waitFor(() => expect(bridge.pending("library_list")).toHaveLength(2));
    const [older, newer] = bridge.pending("library_list");
    act(() => newer.resolve([clip]));
    await act(async () => older.resolve([sampleItem({ id: "x", title: "Stale" })]));
    expect(await screen.findByRole("textbox", { name: "Title — click to rename" })).toHaveValue("Boss fight");
  });

  it("a save's event shows its item without listing the library again; any other change lists", async () => {
    const bridge = shell({ items: [clip] });
    panel();
    const title = await screen.findByRole("textbox", { name: "Title — click to rename" });
    expect(title).toHaveValue("Boss fight");
    expect(bridge.callsOf("library_list")).toHaveLength(1);
    const event = (type: string, item: LibraryItem) => act(() => void bridge.emit("plova://event", { type, item }));

    // Saves, each the only change since the shown item: the newest of the two is shown, unlisted.
    const cases: { type: string; item: LibraryItem; shown: string }[] = [
      {
        type: "clipSaved",
        item: sampleItem({ id: "c2", title: "Ace", createdAt: "2024-05-01T12:05:00Z" }),
        shown: "Ace",
      },
      // The same second: the greater id lists first.
      {
        type: "clipSaved",
        item: sampleItem({ id: "c3", title: "Same second", createdAt: "2024-05-01T12:05:00Z" }),
        shown: "Same second",
      },
      {
        type: "clipSaved",
        item: sampleItem({ id: "c0", title: "Clock went back", createdAt: "2024-01-01T00:00:00Z" }),
        shown: "Same second",
      },
      {
        type: "recordingSaved",
        item: sampleItem({ id: "r9", kind: "recording", title: "Raid", createdAt: "2024-06-01T00:00:00Z" }),
        shown: "Raid",
      },
    ];
    for (const c of cases) {
      event(c.type, c.item);
      await waitFor(() => expect(title).toHaveValue(c.shown));
    }
    expect(bridge.callsOf("library_list")).toHaveLength(1);

    // A change of another kind lists anew, and so does a save that came with one.
    act(() => void bridge.emit("plova://event", { type: "libraryChanged" }));
    await waitFor(() => expect(bridge.callsOf("library_list")).toHaveLength(2));
    await waitFor(() => expect(title).toHaveValue("Boss fight"));
    act(() => {
      void bridge.emit("plova://event", { type: "libraryChanged" });
      void bridge.emit("plova://event", {
        type: "clipSaved",
        item: sampleItem({ id: "c5", title: "Late", createdAt: "2025-01-01T00:00:00Z" }),
      });
    });
    await waitFor(() => expect(bridge.callsOf("library_list")).toHaveLength(3));
  });

  it("the Clip saved dialog: Enter renames, copies the original file and closes", async () => {
    const bridge = shell()
      .answer("library_rename", (a: Record<string, unknown> | undefined) => ({ ...clip, title: a!.title }))
      .answer("clipboard_copy_file", null);
    const onClose = vi.fn();
    localStorage.setItem(
      "kivo.copySizes",
      JSON.stringify([
        { name: "Discord", mb: 10 },
        { name: "Big", mb: 50 },
      ]),
    );
    render(
      <AppProvider>
        <ClipSavedDialog
          item={sampleItem({ ...clip, sizeBytes: 20_000_000 })}
          askName
          offerActions
          onExport={() => undefined}
          onClose={onClose}
        />
      </AppProvider>,
    );
    expect(screen.getByRole("button", { name: "Big 50 MB ✓" })).toHaveAttribute(
      "title",
      "Copy a version that fits Big · 50 MB",
    );
    expect(screen.getByRole("button", { name: "Discord 10 MB" })).toBeInTheDocument();
    expect(
      screen.getByText("✓ means the clip already fits that Discord limit and is copied as is; Enter copies it."),
    ).toBeInTheDocument();
    const name = screen.getByRole("textbox", { name: "Clip title" });
    expect(name).toHaveFocus();
    await userEvent.type(name, "Clutch{Enter}");
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c === "library_rename" || c === "clipboard_copy_file")).toEqual(
      ["library_rename", "clipboard_copy_file"],
    );
    expect(bridge.callsOf("library_rename")[0].args).toEqual({ id: "c1", title: "Clutch" });
  });

  it("the view opens the dialog for a newly saved clip when asked to", async () => {
    const bridge = shell({ ui: { nameOnSave: "1", actionsOnSave: "0" } });
    view();
    await screen.findByRole("button", { name: "Start capture" });
    screen.getByRole("button", { name: "Start capture" }).focus();
    act(
      () =>
        void bridge.emit("plova://event", {
          type: "recordingSaved",
          item: sampleItem({ id: "r1", kind: "recording" }),
        }),
    );
    await act(() => Promise.resolve());
    expect(screen.queryByRole("dialog", { name: "Clip saved" })).toBeNull();
    act(() => void bridge.emit("plova://event", { type: "clipSaved", item: clip }));
    const dialog = await screen.findByRole("dialog", { name: "Clip saved" });
    expect(within(dialog).queryByRole("group", { name: "Copy to clipboard" })).toBeNull();
    await userEvent.click(within(dialog).getByRole("button", { name: "Done" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Clip saved" })).toBeNull());
    expect(bridge.callsOf("library_rename")).toHaveLength(0);
  });
});
