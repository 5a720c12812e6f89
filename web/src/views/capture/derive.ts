// The Capture view's derived values: lengths, displays, sources, selected screens and option lists.

import type { DisplayInfo, EncoderVerdict, EngineStatus, Settings } from "../../api/types";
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

export interface Option {
  value: string;
  label: string;
  /** Shown on hover. */
  title?: string;
}

const HEIGHTS = [2160, 1440, 1080, 720, 480];

export function resolutionOptions(displayHeight: number | null, maxHeight: number | null): Option[] {
  const out: Option[] = [{ value: "", label: displayHeight ? `Native (${displayHeight}p)` : "Native" }];
  for (const h of HEIGHTS) {
    if (displayHeight === null || h < displayHeight || h === maxHeight)
      out.push({ value: String(h), label: `Up to ${h}p` });
  }
  return out;
}

export function fpsOptions(fps: number): Option[] {
  const list = [24, 30, 48, 60, 90, 120];
  if (!list.includes(fps)) list.push(fps);
  return list.sort((a, b) => a - b).map((n) => ({ value: String(n), label: `${n} fps` }));
}

const H264 = /^(h264_|libx264|libopenh264)/;

/**
 * The encoder choices: Auto, then FFmpeg's H.264 encoders. One that failed its test encode here
 * reads "unavailable" with FFmpeg's reason on hover; the chosen one, while capture runs with
 * another, tells which one is in use.
 */
export function encoderOptions(
  encoders: string[],
  setting: string,
  running: string | null,
  verdicts: EncoderVerdict[] = [],
): Option[] {
  const out: Option[] = [{ value: "auto", label: running ? `Auto (${running})` : "Auto" }];
  const names = encoders.filter((e) => H264.test(e));
  if (setting && setting !== "auto") names.push(setting);
  for (const n of names) {
    if (out.some((o) => o.value === n)) continue;
    const failed = verdicts.find((v) => v.encoder === n && !v.available);
    let label = failed ? `${n} — unavailable` : n;
    if (n === setting && running && running !== n) label += ` (using ${running})`;
    out.push(
      failed ? { value: n, label, title: failed.reason || "It failed a test encode here." } : { value: n, label },
    );
  }
  return out;
}
