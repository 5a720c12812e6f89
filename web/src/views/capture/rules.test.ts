import { describe, expect, it } from "vitest";
import type { DisplayInfo } from "../../api/types";
import { sampleSettings, sampleStatus } from "../../test/fixtures";
import { boundingBox, clampArea, defaultArea, even, toDesktop } from "./areas";
import { cropInset, derive, lengthText } from "./derive";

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
