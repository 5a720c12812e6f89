import { describe, expect, it } from "vitest";
import type { Settings } from "../api/types";
import { sampleSettings } from "../test/fixtures";
import { soundSummary, triggerDescription } from "./sound";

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
