// The choices of the capture settings' lists (resolution cap, frame rate, encoder), shared by the
// Capture view's rail and the Settings view.

import type { EncoderVerdict } from "../api/types";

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

/** FFmpeg's H.264 encoders, by name. */
export const H264 = /^(h264_|libx264|libopenh264)/;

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
