import { describe, expect, it } from "vitest";
import type { DisplayInfo, Settings } from "../../api/types";
import { sampleSettings, sampleStatus } from "../../test/fixtures";
import { boundingBox, clampArea, defaultArea, even, toDesktop } from "./areas";
import { cropInset, derive, encoderOptions, fpsOptions, lengthText, resolutionOptions } from "./derive";
import { bufferPlacement, captureEstimate } from "./estimate";
import { soundSummary, triggerDescription } from "./sound";

const display = (id: string, x: number, y: number, width = 1920, height = 1080, primary = false): DisplayInfo => ({
  id,
  name: "",
  x,
  y,
  width,
  height,
  primary,
});

describe("lengths and derived values", () => {
  it.each([
    [15, "15 s"],
    [60, "1 min"],
    [90, "90 s"],
    [600, "10 min"],
    [59.5, "59.5 s"],
  ])("length text of %s is %s", (n, text) => expect(lengthText(n)).toBe(text));

  it("clip length is capped by the buffer; buffered time too; the chosen display falls back to the primary", () => {
    const list = [display("1", 0, 0), display("2", 1920, 0, 1920, 1080, true)];
    const d = derive(
      sampleSettings({ clipSeconds: 120, bufferSeconds: 60, displayId: "9" }),
      sampleStatus({ bufferedSeconds: 75 }),
      list,
      null,
    );
    expect(d).toMatchObject({
      bufferSeconds: 60,
      clipSeconds: 60,
      bufferedSeconds: 60,
      displayId: "2",
      selectedScreens: ["2"],
      viewState: "idle",
      source: "screens",
    });
    expect(derive(null, sampleStatus(), null, 45)).toMatchObject({
      bufferSeconds: 60,
      clipSeconds: 45,
      displayId: null,
      selectedScreens: [],
    });
  });

  it("selected screens and screens to save follow the running session", () => {
    const list = [display("a", 0, 0), display("b", 1920, 0), display("c", 3840, 0)];
    const settings = sampleSettings({ displayIds: ["b", "a", "gone"], captureSource: "window" });
    expect(derive(settings, sampleStatus(), list, null).selectedScreens).toEqual([]);
    expect(derive({ ...settings, captureSource: "screens" }, sampleStatus(), list, null).selectedScreens).toEqual([
      "b",
      "a",
    ]);
    const live = sampleStatus({
      capturing: true,
      displays: ["a", "b", "c"],
      canChooseDisplays: true,
      captureSource: "screens",
    });
    const d = derive(settings, live, list, null);
    expect(d.source).toBe("screens");
    expect(d.screensToSave).toEqual([
      { id: "a", name: "Display a", crop: "inset(0.000% 66.667% 0.000% 0.000%)" },
      { id: "b", name: "Display b", crop: "inset(0.000% 33.333% 0.000% 33.333%)" },
      { id: "c", name: "Display c", crop: "inset(0.000% 0.000% 0.000% 66.667%)" },
    ]);
    expect(derive(settings, { ...live, captureTarget: "Game" }, list, null)).toMatchObject({
      source: "window",
      selectedScreens: [],
      screensToSave: null,
    });
  });

  it("crop of one screen in a combined video", () => {
    const list = [display("L", 0, 0), display("R", 1920, 0)];
    expect(cropInset("R", ["L", "R"], list)).toBe("inset(0.000% 0.000% 0.000% 50.000%)");
    expect(cropInset("R", ["L", "X"], list)).toBeNull();
    expect(cropInset("a", ["a"], [display("a", 0, 0, 0, 0)])).toBeNull();
    expect(cropInset("T", ["T", "B"], [display("T", 0, 0), display("B", 0, 1080)])).toBe(
      "inset(0.000% 0.000% 50.000% 0.000%)",
    );
  });

  it("video options", () => {
    expect(
      encoderOptions(["h264_nvenc", "h264_vaapi", "libx264", "libopenh264", "mpeg4"], "auto", null).map((o) => o.label),
    ).toEqual(["Auto", "h264_nvenc", "h264_vaapi", "libx264", "libopenh264"]);
    expect(encoderOptions(["libx264"], "hevc_custom", "libx264").map((o) => o.label)).toEqual([
      "Auto (libx264)",
      "libx264",
      "hevc_custom (using libx264)",
    ]);
    // An encoder that failed its test here is marked, with FFmpeg's reason on hover; the chosen one
    // tells which encoder capture uses instead.
    const verdicts = [
      { encoder: "h264_nvenc", available: false, reason: "Cannot load libcuda.so.1" },
      { encoder: "libx264", available: true, reason: "" },
    ];
    expect(encoderOptions(["h264_nvenc", "libx264"], "h264_nvenc", "libx264", verdicts)).toEqual([
      { value: "auto", label: "Auto (libx264)" },
      { value: "h264_nvenc", label: "h264_nvenc — unavailable (using libx264)", title: "Cannot load libcuda.so.1" },
      { value: "libx264", label: "libx264" },
    ]);
    expect(encoderOptions(["h264_nvenc", "libx264"], "libx264", "libx264", verdicts)[1]).toEqual({
      value: "h264_nvenc",
      label: "h264_nvenc — unavailable",
      title: "Cannot load libcuda.so.1",
    });
    expect(resolutionOptions(1080, null).map((o) => o.label)).toEqual(["Native (1080p)", "Up to 720p", "Up to 480p"]);
    expect(resolutionOptions(1080, 1440).map((o) => o.label)).toEqual([
      "Native (1080p)",
      "Up to 1440p",
      "Up to 720p",
      "Up to 480p",
    ]);
    expect(resolutionOptions(null, null)).toHaveLength(6);
    expect(fpsOptions(75).map((o) => o.label)).toEqual([
      "24 fps",
      "30 fps",
      "48 fps",
      "60 fps",
      "75 fps",
      "90 fps",
      "120 fps",
    ]);
  });
});

describe("cost estimate and buffer rule", () => {
  const base = sampleSettings({
    fps: 60,
    quality: "medium",
    systemAudio: true,
    microphone: null,
    bufferSeconds: 60,
    encoder: "auto",
  });
  const fullHd = { width: 1920, height: 1080 };

  it("worked example, with the graphics card and with software encoding", () => {
    const e = captureEstimate(base, fullHd, null, 8);
    expect(e.bitsPerSecond).toBeCloseTo(8_560_000, 3);
    expect(e.bufferBytes).toBeCloseTo(64_200_000, 3);
    expect(e.bufferBytesLow).toBeCloseTo(19_260_000, 3);
    expect(e.bufferBytesHigh).toBeCloseTo(141_240_000, 3);
    expect(e.hourBytes).toBeCloseTo(3_852_000_000, 1);
    expect(e.memoryBytes).toBeCloseTo(190_054_000, 1);
    expect(e).toMatchObject({ hardware: true, load: "Encoded on the graphics card when available · about 3–6% CPU" });
    const sw = captureEstimate(base, fullHd, "libx264", 8);
    expect(sw.memoryBytes).toBeCloseTo(480_468_000, 1);
    expect(sw).toMatchObject({ hardware: false, load: "Software encoding · about 18% CPU (1.4 cores) in a game" });
    expect(captureEstimate({ ...base, encoder: "h264_nvenc" }, fullHd, null, 8).load).toBe(
      "Encoded on the graphics card · about 3–6% CPU",
    );
  });

  it.each([
    ["no display uses 1920 × 1080", { ...base }, null, null, 8_560_000],
    [
      "maxHeight 720 on 1440p gives 1280 × 720",
      { ...base, maxHeight: 720 },
      { width: 2560, height: 1440 },
      null,
      8_400_000 * (921_600 / 2_073_600) ** 0.75 + 160_000,
    ],
    ["maxHeight above the display is the display", { ...base, maxHeight: 2160 }, fullHd, null, 8_560_000],
    ["both sound sources add 320 kbit/s", { ...base, microphone: "default" }, fullHd, null, 8_720_000],
    ["no sound adds nothing", { ...base, systemAudio: false }, fullHd, null, 8_400_000],
  ])("%s", (_name, settings, disp, enc, bits) => {
    expect(captureEstimate(settings, disp, enc, 8).bitsPerSecond).toBeCloseTo(bits, 3);
  });

  it("4K at 120 fps in software shows the core count and at most 100 %; floors of the shares", () => {
    expect(captureEstimate({ ...base, fps: 120 }, { width: 3840, height: 2160 }, "libx264", 8).load).toBe(
      "Software encoding · about 100% CPU (10.4 cores) in a game",
    );
    expect(captureEstimate({ ...base, fps: 24 }, { width: 640, height: 360 }, "libx264", 64).load).toMatch(
      /about 3% CPU/,
    );
    expect(captureEstimate(base, { width: 640, height: 360 }, null, 256).load).toMatch(/about 1–2% CPU/);
  });

  const room = {
    diskFree: 100_000_000,
    memoryAvailable: null,
    memoryTotal: null,
    memoryCap: 4_294_967_296,
    autoMemoryBytes: 536_870_912,
  };
  it.each([
    ["auto at the limit stays in memory", "auto", 1, 536_870_912, null, "memory", null],
    ["auto above the limit goes to disk", "auto", 1, 536_870_913, null, "disk", null],
    ["missing setting is disk", undefined, 1, 1, null, "disk", null],
    [
      "disk too small",
      "disk",
      1,
      200_000_000,
      room,
      "disk",
      "On disk this buffer can grow to 191 MB and only 95 MB is free on its drive. If the disk fills up, capture stops.",
    ],
    [
      "memory over the cap",
      "memory",
      1,
      5_000_000_000,
      room,
      "memory",
      "In memory this buffer can need 4.7 GB, more than the 4.0 GB Kivo lets it use (half of this PC's memory). Past that it holds less time than set. Keep long buffers on disk.",
    ],
    [
      "memory short of free memory",
      "memory",
      700_000_000,
      800_000_000,
      { ...room, memoryAvailable: 1_000_000_000 },
      "memory",
      "In memory this buffer takes about 668 MB and only 954 MB of memory is free right now. Windows would start swapping to disk; shorten it or keep it on disk.",
    ],
    ["memory on this platform", "memory", 2_000_000_000, 4_294_967_296, room, "memory", null],
  ] as const)("%s", (_n, storage, bytes, high, r, where, warning) => {
    expect(bufferPlacement(storage, bytes, high, r)).toEqual({ where, warning });
  });
});

describe("area rules", () => {
  it("even, bounding box, default area, desktop coordinates and clamping", () => {
    expect([even(7.9), even(8), even(-3), even(1)]).toEqual([6, 8, 0, 0]);
    const list = [display("a", -1920, -200), display("b", 0, 0, 1920, 1080, true)];
    expect(boundingBox(list)).toEqual({ left: -1920, top: -200, width: 3840, height: 1280 });
    expect(defaultArea(display("x", 0, 0))).toEqual({
      desktop: true,
      displayId: "",
      x: 480,
      y: 270,
      width: 960,
      height: 540,
    });
    expect(
      toDesktop({ desktop: false, displayId: "r", x: 10, y: 20, width: 100, height: 100 }, [
        display("l", 0, 0),
        display("r", 1920, 0),
      ]),
    ).toMatchObject({
      desktop: true,
      displayId: "",
      x: 1930,
      y: 20,
    });
    const box = boundingBox([display("l", 0, 0), display("r", 1920, 0)]);
    expect(clampArea({ desktop: true, displayId: "", x: 3800.4, y: -5, width: 1001, height: 701 }, box)).toEqual({
      desktop: true,
      displayId: "",
      x: 2840,
      y: 0,
      width: 1000,
      height: 700,
    });
    expect(clampArea({ desktop: true, displayId: "", x: 10, y: 10, width: 3, height: 99999 }, box)).toMatchObject({
      width: 64,
      height: 1080,
      y: 0,
    });
  });
});

describe("sound summary and trigger description", () => {
  const s = sampleSettings();
  it.each([
    [
      "app sound, no microphone",
      s,
      { sound: "app", microphone: "sameAsCapture" },
      "the game's or app's sound, no microphone. Everything you hear if its program is not found.",
    ],
    ["microphone only", s, { sound: "off", microphone: "on" }, "microphone (Default input) only, no app sound."],
    [
      "everything plus a named microphone",
      { ...s, microphone: "USB Mic" },
      { sound: "everything" },
      "everything you hear + microphone (USB Mic).",
    ],
    [
      "same as capture with chosen apps",
      { ...s, audioSource: "apps", audioApps: ["Game.exe", "chat.EXE"] },
      { sound: "sameAsCapture", microphone: "off" },
      "sound from Game, chat, no microphone.",
    ],
    [
      "same as capture with no apps chosen",
      { ...s, audioSource: "apps", audioApps: [] },
      { sound: "sameAsCapture", microphone: "off" },
      "no sound.",
    ],
    [
      "same as capture, window sound",
      { ...s, audioSource: "window" },
      { sound: "sameAsCapture", capture: "window", microphone: "off" },
      "the game's or app's sound, no microphone. Everything you hear if its window is not captured.",
    ],
    ["same as capture with system sound off", { ...s, systemAudio: false }, { sound: "sameAsCapture" }, "no sound."],
  ] as const)("%s", (_n, settings, auto, text) => expect(soundSummary(settings as Settings, auto)).toBe(text));

  it("no sound key gives no summary", () => expect(soundSummary(s, { enabled: true })).toBeNull());

  const all = { steamGames: true, chosenApps: true, fullscreenGames: true };
  it.each([
    [
      "steam and three apps",
      { enabled: true, steamGames: true, chosenApps: true, apps: ["Game.exe", "Other.EXE", "Third.exe"] },
      all,
      "a Steam game or Game, Other or 1 more",
    ],
    [
      "two apps and full screen",
      { enabled: true, chosenApps: true, apps: ["a.exe", "b"], fullscreenGames: true },
      all,
      "a or b or a full-screen game",
    ],
    [
      "three parts",
      { enabled: true, steamGames: true, chosenApps: true, apps: ["a"], fullscreenGames: true },
      all,
      "a Steam game, a or a full-screen game",
    ],
    ["not enabled", { enabled: false, steamGames: true }, all, null],
    [
      "this platform supports nothing",
      { enabled: true, steamGames: true },
      { steamGames: false, chosenApps: false, fullscreenGames: false },
      null,
    ],
    ["chosen apps with an empty list", { enabled: true, chosenApps: true, apps: [] }, all, null],
  ] as const)("%s", (_n, auto, support, text) => expect(triggerDescription(auto as never, support)).toBe(text));
});
