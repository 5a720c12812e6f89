// The Capture view's derived values: lengths, displays, sources and selected screens.

import type { DisplayInfo, EngineStatus, Settings } from "../../api/types";
import { boundingBox } from "./areas";

export type ViewState = "idle" | "buffering" | "recording";
export type Source = "screens" | "window" | "area";

export interface ScreenToSave {
  id: string;
  name: string;
  crop: string | null;
}

export interface Derived {
  /** The buffer length in seconds. */
  bufferSeconds: number;
  /** The clip length in seconds, never longer than the buffer. */
  clipSeconds: number;
  /** What the buffer holds now, in seconds. */
  bufferedSeconds: number;
  /** The display chosen in the settings, or the primary one when that is gone. */
  displayId: string | null;
  estimateDisplay: DisplayInfo | null;
  viewState: ViewState;
  severalSupported: boolean;
  chosenScreens: string[];
  capturedWindow: string | null;
  sourceSupported: boolean;
  source: Source;
  /** The screens captured now, or chosen for the next capture. */
  selectedScreens: string[];
  screensToSave: ScreenToSave[] | null;
}

/** "15 s", "1 min", "90 s", "10 min". */
export function lengthText(n: number): string {
  return n < 60 || n % 60 !== 0 ? `${n} s` : `${n / 60} min`;
}

export function displayLabel(d: Pick<DisplayInfo, "id" | "name">): string {
  return d.name || `Display ${d.id}`;
}

function pct(v: number): string {
  return `${(Math.max(0, v) * 100).toFixed(3)}%`;
}

/** The inset that shows only one screen of a combined video of the selected screens. */
export function cropInset(id: string, selected: string[], displays: DisplayInfo[]): string | null {
  const screen = displays.find((d) => d.id === id);
  const rects = selected.map((s) => displays.find((d) => d.id === s));
  if (!screen || rects.some((r) => !r)) return null;
  const box = boundingBox(rects as DisplayInfo[]);
  if (box.width <= 0 || box.height <= 0) return null;
  const top = (screen.y - box.top) / box.height;
  const right = (box.left + box.width - (screen.x + screen.width)) / box.width;
  const bottom = (box.top + box.height - (screen.y + screen.height)) / box.height;
  const left = (screen.x - box.left) / box.width;
  return `inset(${pct(top)} ${pct(right)} ${pct(bottom)} ${pct(left)})`;
}

export function derive(
  settings: Settings | null,
  status: EngineStatus,
  displays: DisplayInfo[] | null,
  clipChoice: number | null,
): Derived {
  const list = displays ?? [];
  const listed = (id: string | null | undefined) => !!id && list.some((d) => d.id === id);
  const bufferSeconds = settings?.bufferSeconds ?? 60;
  const clipSeconds = Math.min(clipChoice ?? settings?.clipSeconds ?? 30, bufferSeconds);
  const bufferedSeconds = Math.min(bufferSeconds, status.bufferedSeconds);
  const displayId = listed(settings?.displayId)
    ? settings!.displayId
    : (list.find((d) => d.primary)?.id ?? settings?.displayId ?? null);
  const estimateId = status.displayId ?? displayId;
  const estimateDisplay = list.find((d) => d.id === estimateId) ?? null;
  const viewState: ViewState = status.recording ? "recording" : status.capturing ? "buffering" : "idle";
  const severalSupported = !!settings && "displayIds" in settings;
  const chosenScreens = severalSupported ? (settings!.displayIds ?? []).filter(listed) : [];
  const capturedWindow = status.capturing ? (status.captureTarget ?? null) : null;
  const sourceSupported = !!settings && "captureSource" in settings;
  const source: Source = status.capturing
    ? capturedWindow
      ? "window"
      : status.captureSource === "area"
        ? "area"
        : "screens"
    : (settings?.captureSource ?? "screens");
  let selectedScreens: string[];
  if (capturedWindow || (!status.capturing && source !== "screens")) selectedScreens = [];
  else if (status.capturing && (status.displays?.length ?? 0) > 0) selectedScreens = status.displays!;
  else if (severalSupported && chosenScreens.length > 0) selectedScreens = chosenScreens;
  else if (displayId) selectedScreens = [displayId];
  else selectedScreens = [];
  const screensToSave =
    status.capturing && status.canChooseDisplays && selectedScreens.length > 1
      ? selectedScreens.map((id) => {
          const d = list.find((x) => x.id === id);
          return { id, name: d ? displayLabel(d) : `Display ${id}`, crop: cropInset(id, selectedScreens, list) };
        })
      : null;
  return {
    bufferSeconds,
    clipSeconds,
    bufferedSeconds,
    displayId,
    estimateDisplay,
    viewState,
    severalSupported,
    chosenScreens,
    capturedWindow,
    sourceSupported,
    source,
    selectedScreens,
    screensToSave,
  };
}
