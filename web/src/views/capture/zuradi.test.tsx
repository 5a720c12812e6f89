import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { ReviewSnapshot, SnapshotAudioTrack } from "../../api/types";
import { AppProvider } from "../../app/AppProvider";
import { fakeShell, sampleItem } from "../../test/fixtures";
import type { ScreenToSave } from "./derive";
import { trackArgs, trackRows, silentCount, audible, type TrackChoices } from "./tracks";
import { Zuradi } from "./Zuradi";

const track = (label: string, kind: SnapshotAudioTrack["kind"], silent = false): SnapshotAudioTrack => ({
  label,
  kind,
  silent,
  path: `/cache/review/${label}.wav`,
  waveform: null,
});
const FOUR = [track("Mix", "mix"), track("Game", "app"), track("Chat", "app"), track("Mic", "microphone")];

function snapshot(over: Partial<ReviewSnapshot> = {}): ReviewSnapshot {
  return {
    id: "01J0000000000000000000SNAP",
    path: "/cache/review/snap.mp4",
    durationSeconds: 45,
    createdAt: "2024-05-01T12:00:00+02:00",
    filmstrip: [],
    bufferedSeconds: 45,
    limitSeconds: 600,
    displays: [],
    previews: [],
    audio: [],
    ...over,
  };
}

const choices = (over: Partial<TrackChoices> = {}): TrackChoices => ({
  off: new Set(),
  noise: {},
  gain: {},
  showSilent: false,
  ...over,
});

describe("sound track rules", () => {
  it.each([
    ["untouched: the snapshot's sound as it is", choices(), { audio: null, mixFrom: null, denoise: null, gain: null }],
    [
      "one app off: a new mix from the other",
      choices({ off: new Set([2]) }),
      { audio: [1, 3], mixFrom: [1], denoise: null, gain: null },
    ],
    [
      "microphone cleaned",
      choices({ noise: { 3: 2 } }),
      { audio: [0, 1, 2, 3], mixFrom: null, denoise: [[3, 2]], gain: null },
    ],
    [
      "an app louder: remix with its gain",
      choices({ gain: { 1: 1.5 } }),
      { audio: [1, 2, 3], mixFrom: [1, 2], denoise: null, gain: [[1, 1.5]] },
    ],
    ["microphone off", choices({ off: new Set([3]) }), { audio: [0, 1, 2], mixFrom: null, denoise: null, gain: null }],
    [
      "gain within the tolerance",
      choices({ gain: { 3: 1.004 } }),
      { audio: null, mixFrom: null, denoise: null, gain: null },
    ],
  ])("%s", (_n, c, want) => expect(trackArgs(FOUR, c)).toEqual(want));

  it("a silent app is no app track and is sent only when shown", () => {
    const tracks = [track("Mix", "mix"), track("Game", "app"), track("Quiet", "app", true)];
    expect(trackRows(tracks, choices())).toEqual([1]);
    expect(silentCount(tracks, choices())).toBe(1);
    expect(trackArgs(tracks, choices())).toEqual({ audio: [0, 1], mixFrom: null, denoise: null, gain: null });
    expect(trackArgs(tracks, choices({ showSilent: true }))).toEqual({
      audio: null,
      mixFrom: null,
      denoise: null,
      gain: null,
    });
    expect(trackRows(tracks, choices({ showSilent: true }))).toEqual([1, 2]);
  });

  it("the preview plays the mix while the apps are untouched, else the apps", () => {
    const heard = (c: TrackChoices) => FOUR.map((_, i) => audible(FOUR, c, i));
    expect(heard(choices())).toEqual([true, false, false, true]);
    expect(heard(choices({ off: new Set([2]) }))).toEqual([false, true, false, true]);
    expect(heard(choices({ noise: { 1: 1 } }))).toEqual([false, true, true, true]);
    const noMix = [track("Desktop", undefined as never), track("mic 2", undefined as never)];
    expect(noMix.map((_, i) => audible(noMix, choices({ off: new Set([0]) }), i))).toEqual([false, true]);
  });
});

const SCREENS: ScreenToSave[] = [
  { id: "a", name: "Left", crop: "inset(0.000% 50.000% 0.000% 0.000%)" },
  { id: "b", name: "Right", crop: "inset(0.000% 0.000% 0.000% 50.000%)" },
];

function open(
  over: {
    kept?: ReviewSnapshot | null;
    screens?: ScreenToSave[] | null;
    snap?: ReviewSnapshot;
    /** Keep the snapshot's answer back until the test gives it. */
    held?: boolean;
  } = {},
) {
  const bridge = fakeShell()
    .answer("buffer_snapshot", over.snap ?? snapshot())
    .answer("buffer_discard", null)
    .answer("buffer_save_range", (a: Record<string, unknown> | undefined) =>
      sampleItem({ id: `saved-${String(a!.displays ?? "all")}`, title: "2024-05-01 12:00:00" }),
    )
    .answer("library_rename", (a: Record<string, unknown> | undefined) =>
      sampleItem({ id: String(a!.id), title: String(a!.title) }),
    );
  if (over.held) bridge.hold("buffer_snapshot");
  const close = vi.fn();
  const ui = (
    <AppProvider>
      <Zuradi
        clipSeconds={30}
        kept={over.kept ?? null}
        screens={over.screens ?? null}
        refresh={() => undefined}
        close={close}
        closeAndOpenLibrary={() => undefined}
      />
    </AppProvider>
  );
  return { bridge, close, ...render(ui) };
}

describe("Zuradi", () => {
  it("opens on the last clip length; chips, Set in near the end, and a range the back end refuses", async () => {
    const { bridge } = open();
    expect(await screen.findByText("0:30.0")).toBeInTheDocument();
    expect(screen.getByText(/^The last 0:45 of the buffer, frozen at .* · capture keeps running$/)).toBeInTheDocument();
    const chips = screen.getByRole("group", { name: "Select the last" });
    expect(
      within(chips)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["15 s", "30 s", "All"]);
    expect(within(chips).getByRole("button", { name: "30 s" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByText("Playhead 0:15.0", { exact: false })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Save 0:30 clip" })).toBeEnabled();

    const video = document.querySelector("video")!;
    video.currentTime = 44.9;
    fireEvent.keyDown(window, { key: "i" });
    expect(screen.getByText("0:00.2")).toBeInTheDocument();
    video.currentTime = 44.7;
    await userEvent.click(screen.getByRole("button", { name: /Set in/ }));
    expect(screen.getByText("0:00.3")).toBeInTheDocument();
    bridge.reject("buffer_save_range", { code: "invalid", message: "Choose a range at least 0.5 s long." });
    await userEvent.click(screen.getByRole("button", { name: "Save 0:01 clip" }));
    expect(await screen.findByText("Choose a range at least 0.5 s long.")).toBeInTheDocument();
    expect(bridge.callsOf("buffer_save_range")[0].args).toMatchObject({
      id: snapshot().id,
      start: 44.7,
      end: 45,
      precise: false,
    });
  });

  it("the video has the room first: 270 px in the default window, never under 180 px", async () => {
    try {
      for (const [windowHeight, height] of [
        [900, "350px"],
        [820, "270px"],
        [700, "180px"],
        [650, "180px"],
      ] as const) {
        Object.defineProperty(window, "innerHeight", { configurable: true, value: windowHeight });
        const { unmount } = open();
        await screen.findByText("0:30.0");
        expect(document.querySelector("video")!.style.maxHeight).toBe(height);
        unmount();
      }
    } finally {
      Object.defineProperty(window, "innerHeight", { configurable: true, value: 768 });
    }
  });

  it("the film strip and the sound rows fill in as each is made, also when one comes before the answer", async () => {
    const strip = ["/cache/review/f-01.jpg", "/cache/review/f-02.jpg"];
    const { bridge } = open({ held: true });
    await waitFor(() => expect(bridge.pending("buffer_snapshot")).toHaveLength(1));
    // Another Zuradi's part is no concern of this one; this one's strip, told early, waits for the answer.
    act(
      () =>
        void bridge.emit("kivo://snapshot-media", { id: "01J000000000000000000OTHER", filmstrip: null, audio: FOUR }),
    );
    act(() => void bridge.emit("kivo://snapshot-media", { id: snapshot().id, filmstrip: strip, audio: null }));
    act(() => bridge.pending("buffer_snapshot")[0].resolve(snapshot()));
    expect(await screen.findByText("Drawing the sound tracks…")).toBeInTheDocument();
    expect(screen.queryByRole("group", { name: "Sound tracks" })).toBeNull();
    expect(document.querySelector("video")!.getAttribute("poster")).toContain("f-01.jpg");
    act(() => void bridge.emit("kivo://snapshot-media", { id: snapshot().id, filmstrip: null, audio: FOUR }));
    const rows = await screen.findByRole("group", { name: "Sound tracks" });
    expect(within(rows).getAllByRole("switch")).toHaveLength(3);
    expect(screen.queryByText(/^Drawing/)).toBeNull();
    // The selection made meanwhile stays.
    expect(screen.getByText("0:30.0")).toBeInTheDocument();
  });

  it("a snapshot answered without its media says so until each part comes", async () => {
    open();
    expect(await screen.findByText("Drawing the film strip and the sound tracks…")).toBeInTheDocument();
  });

  it("switching an app track off sends a new mix; a title names the clip", async () => {
    const { bridge } = open({ snap: snapshot({ audio: FOUR }) });
    const rows = await screen.findByRole("group", { name: "Sound tracks" });
    expect(
      within(rows)
        .getAllByRole("switch")
        .map((s) => s.textContent),
    ).toEqual(["GameOn", "ChatOn", "MicOn"]);
    await userEvent.click(within(rows).getByRole("switch", { name: /Chat/ }));
    await userEvent.type(screen.getByRole("textbox", { name: "Clip title" }), "Ace{Enter}");
    await waitFor(() => expect(bridge.callsOf("library_rename")).toHaveLength(1));
    expect(bridge.callsOf("buffer_save_range")[0].args).toMatchObject({
      displays: null,
      audio: [1, 3],
      mixFrom: [1],
      denoise: null,
      gain: null,
    });
    expect(bridge.callsOf("library_rename")[0].args).toEqual({ id: "saved-all", title: "Ace" });
    expect(await screen.findByText("Saved “Ace”")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Clip title" })).toHaveValue("");
    expect(screen.getByRole("textbox", { name: "Clip title" })).toHaveAttribute(
      "placeholder",
      "Title for the next clip (optional)",
    );
  });

  it("a noise level asks one cleaned copy per track and level", async () => {
    const { bridge } = open({ snap: snapshot({ audio: FOUR }) });
    bridge.answer(
      "buffer_denoise_track",
      (a: Record<string, unknown> | undefined) => `/cache/review/clean-${a!.track}-${a!.level}.wav`,
    );
    const rows = await screen.findByRole("group", { name: "Sound tracks" });
    const buttons = within(rows).getAllByRole("button", { name: /^Noise/ });
    const micNoise = buttons[2];
    await userEvent.click(micNoise);
    await userEvent.click(micNoise);
    await userEvent.click(micNoise);
    await userEvent.click(micNoise);
    expect(micNoise).toHaveTextContent("Noise Light");
    expect(bridge.callsOf("buffer_denoise_track").map((c) => c.args)).toEqual([
      { id: snapshot().id, track: 3, level: 1 },
      { id: snapshot().id, track: 3, level: 2 },
    ]);
    await waitFor(() =>
      expect(document.querySelectorAll("audio")[3].getAttribute("src")).toBe(
        `asset://localhost/${encodeURIComponent("/cache/review/clean-3-1.wav")}`,
      ),
    );
  });

  it("a video per screen: two clips named after their screens", async () => {
    const { bridge } = open({ screens: SCREENS });
    const select = await screen.findByRole("combobox", { name: "Screens to save" });
    expect(
      within(select)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Both screens in one video", "Both screens, a video each", "Only Left", "Only Right"]);
    await userEvent.selectOptions(select, "*each");
    await userEvent.type(screen.getByRole("textbox", { name: "Clip title" }), "Raid");
    await userEvent.click(screen.getByRole("button", { name: "Save 0:30 clip" }));
    expect(await screen.findByText("2 clips saved")).toBeInTheDocument();
    expect(bridge.callsOf("buffer_save_range").map((c) => c.args!.displays)).toEqual([["a"], ["b"]]);
    expect(bridge.callsOf("library_rename").map((c) => c.args!.title)).toEqual(["Raid (Left)", "Raid (Right)"]);
  });

  it("closing discards an own snapshot; Escape does nothing while saving; a kept snapshot is never discarded", async () => {
    const first = open();
    await screen.findByText("0:30.0");
    first.bridge.hold("buffer_save_range");
    await userEvent.click(screen.getByRole("button", { name: "Save 0:30 clip" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(first.close).not.toHaveBeenCalled();
    // Leaving mid-save: the snapshot goes only after the save ends.
    first.unmount();
    expect(first.bridge.callsOf("buffer_discard")).toHaveLength(0);
    await act(async () => first.bridge.pending("buffer_save_range")[0].resolve(sampleItem()));
    await waitFor(() => expect(first.bridge.callsOf("buffer_discard")).toHaveLength(1));
    expect(first.bridge.callsOf("buffer_discard")[0].args).toEqual({ id: snapshot().id });

    const second = open({ kept: snapshot({ id: "01J00000000000000000000KEPT" }) });
    expect(await screen.findByText(/kept at .* · capture has stopped$/)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Refresh/ })).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(second.close).toHaveBeenCalledTimes(1);
    second.unmount();
    expect(second.bridge.callsOf("buffer_snapshot")).toHaveLength(0);
    expect(second.bridge.callsOf("buffer_discard")).toHaveLength(0);
  });

  it("opening tells each step as it comes; the player shows the strip's picture and a sign until its first frame", async () => {
    const strip = ["/cache/review/f-00.jpg", "/cache/review/f-01.jpg", "/cache/review/f-02.jpg"];
    const { bridge } = open({ held: true });
    await waitFor(() => expect(bridge.pending("buffer_snapshot")).toHaveLength(1));
    expect(screen.getAllByText("Freezing the buffer…").length).toBeGreaterThan(0);
    act(() => void bridge.emit("kivo://snapshot-progress", { step: "Copying the buffer", number: 2, steps: 4 }));
    expect(await screen.findByText("Copying the buffer · step 2 of 4")).toBeInTheDocument();
    expect(screen.getByRole("progressbar", { name: "Freezing progress" })).toHaveAttribute("aria-valuenow", "25");
    act(() => bridge.pending("buffer_snapshot")[0].resolve(snapshot({ filmstrip: strip })));
    expect(await screen.findByText("Opening the video…")).toBeInTheDocument();
    // The playhead opens at 15 s of 45: the strip's middle picture.
    const video = document.querySelector("video")!;
    expect(video.getAttribute("poster")).toContain("f-01.jpg");
    // The first data while the player is on its way to the opening moment is no picture of it yet.
    Object.defineProperty(video, "seeking", { configurable: true, value: true });
    fireEvent.loadedData(video);
    expect(screen.getByText("Opening the video…")).toBeInTheDocument();
    expect(document.querySelector(".zuradi-player-standin")!.getAttribute("src")).toContain("f-01.jpg");
    Object.defineProperty(video, "seeking", { configurable: true, value: false });
    fireEvent.seeked(video);
    await waitFor(() => expect(screen.queryByText("Opening the video…")).not.toBeInTheDocument());
    expect(document.querySelector(".zuradi-player-standin")).toBeNull();
  });

  it("snapshot failures", async () => {
    const bridge = fakeShell();
    render(
      <AppProvider>
        <Zuradi
          clipSeconds={30}
          kept={null}
          screens={null}
          refresh={() => undefined}
          close={() => undefined}
          closeAndOpenLibrary={() => undefined}
        />
      </AppProvider>,
    );
    expect(await screen.findByText("Zuradi is not available in this build.")).toBeInTheDocument();
    expect(screen.getByText("Could not freeze the buffer")).toBeInTheDocument();
    expect(bridge.callsOf("buffer_snapshot")).toHaveLength(1);
  });
});
