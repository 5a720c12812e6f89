// What the chosen capture settings cost: bit rate, buffer and hour sizes, memory and processor
// load, and where an "auto" buffer is kept. Everything is computed here; nothing is measured.

import { useEffect, useRef, useState } from "react";
import { api } from "../api/api";
import type { BufferRoom, EncoderVerdict, Settings } from "../api/types";
import { formatBytes } from "../lib/format";

export interface CaptureEstimate {
  bitsPerSecond: number;
  bufferBytes: number;
  bufferBytesLow: number;
  bufferBytesHigh: number;
  hourBytes: number;
  memoryBytes: number;
  hardware: boolean;
  load: string;
}

export interface BufferPlacement {
  where: "memory" | "disk";
  warning: string | null;
}

export type EstimateSettings = Pick<
  Settings,
  "quality" | "fps" | "maxHeight" | "encoder" | "bufferSeconds" | "systemAudio" | "microphone"
>;

const BASE_RATE: Record<string, number> = { low: 4_700_000, medium: 8_400_000, high: 13_500_000 };
const REFERENCE_PIXELS = 1920 * 1080;
const SOUND_RATE = 160_000;
const SOFTWARE = /^lib|^mpeg4$/;
export const AUTO_MEMORY_BYTES = 536_870_912;
const FREE_MEMORY_SHARE = 0.6;

/** The automatic choice's order: graphics-card encoders first, the software encoder last. */
const AUTOMATIC_ORDER = ["h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"];

/**
 * The encoder a capture started now would use, as far as the test encodes run so far tell: the
 * chosen encoder when FFmpeg lists it and it passed; else the first of the automatic order that
 * FFmpeg lists and that passed, skipping those that failed. Null while an encoder the choice would
 * try first has not been tested (the graphics card may still do the work). When every listed
 * graphics-card encoder failed, the software encoder is the one left.
 */
export function plannedEncoder(setting: string, listed: string[], verdicts: EncoderVerdict[]): string | null {
  const verdict = (name: string) => verdicts.find((v) => v.encoder === name)?.available;
  if (setting && setting !== "auto" && listed.includes(setting)) {
    const passed = verdict(setting);
    if (passed === undefined) return null;
    if (passed) return setting;
  }
  for (const name of AUTOMATIC_ORDER) {
    if (!listed.includes(name)) continue;
    const passed = verdict(name);
    if (passed) return name;
    if (passed === undefined && name !== "libx264") return null;
    if (passed === undefined) return name;
  }
  return null;
}

/** Logical processors the web view reports, 8 when it reports none. */
export function processorCount(): number {
  const n = typeof navigator !== "undefined" ? navigator.hardwareConcurrency : 0;
  return n && n > 0 ? n : 8;
}

export function captureEstimate(
  settings: EstimateSettings,
  display: { width: number; height: number } | null,
  encoderOverride: string | null,
  cpus: number = processorCount(),
): CaptureEstimate {
  const sourceH = display?.height || 1080;
  const sourceW = display?.width || 1920;
  const h = settings.maxHeight ? Math.min(settings.maxHeight, sourceH) : sourceH;
  const w = Math.floor((sourceW * h) / sourceH + 0.5);
  const s = (w * h) / REFERENCE_PIXELS;
  const fps = settings.fps || 60;
  const sources = (settings.systemAudio ? 1 : 0) + (settings.microphone ? 1 : 0);
  const bitsPerSecond =
    (BASE_RATE[settings.quality] ?? BASE_RATE.medium) * s ** 0.75 * (fps / 60) ** 0.6 + SOUND_RATE * sources;
  const bytesPerSecond = bitsPerSecond / 8;
  const bufferBytes = bytesPerSecond * settings.bufferSeconds;
  const encoder = encoderOverride || (settings.encoder && settings.encoder !== "auto" ? settings.encoder : null);
  const hardware = !encoder || !SOFTWARE.test(encoder);
  const m = Math.max(0, (w * h) / 1_000_000 - 2.07);
  const pct = (cores: number) => Math.min(100, (cores / cpus) * 100);
  let load: string;
  if (hardware) {
    const c = 0.27 + 0.03 * m;
    const low = Math.max(1, Math.round(pct(c)));
    const high = Math.max(2, Math.round(pct(1.7 * c)));
    load = `Encoded on the graphics card${encoder ? "" : " when available"} · about ${low}–${high}% CPU`;
  } else {
    const c = 1.4 * s * (fps / 60) ** 0.9;
    load = `Software encoding · about ${Math.max(3, Math.round(pct(c)))}% CPU (${c.toFixed(1)} cores) in a game`;
  }
  return {
    bitsPerSecond,
    bufferBytes,
    bufferBytesLow: 0.3 * bufferBytes,
    bufferBytesHigh: 2.2 * bufferBytes,
    hourBytes: bytesPerSecond * 3600,
    memoryBytes: (hardware ? 190 + 15 * m : 480 + 130 * m) * 1_000_000,
    hardware,
    load,
  };
}

/** Where the buffer is kept, and at most one warning about its room. */
export function bufferPlacement(
  storage: Settings["bufferStorage"] | null | undefined,
  bufferBytes: number,
  bufferBytesHigh: number,
  room: BufferRoom | null,
): BufferPlacement {
  let where: "memory" | "disk";
  if (storage === "memory") where = "memory";
  else if (storage === "auto")
    where = bufferBytesHigh <= (room?.autoMemoryBytes ?? AUTO_MEMORY_BYTES) ? "memory" : "disk";
  else where = "disk";
  if (!room) return { where, warning: null };
  if (where === "memory") {
    if (bufferBytesHigh > room.memoryCap) {
      return {
        where,
        warning: `In memory this buffer can need ${formatBytes(bufferBytesHigh)}, more than the ${formatBytes(room.memoryCap)} Kivo lets it use (half of this PC's memory). Past that it holds less time than set. Keep long buffers on disk.`,
      };
    }
    if (room.memoryAvailable !== null && bufferBytes > FREE_MEMORY_SHARE * room.memoryAvailable) {
      return {
        where,
        warning: `In memory this buffer takes about ${formatBytes(bufferBytes)} and only ${formatBytes(room.memoryAvailable)} of memory is free right now. Windows would start swapping to disk; shorten it or keep it on disk.`,
      };
    }
    return { where, warning: null };
  }
  if (room.diskFree !== null && bufferBytesHigh > room.diskFree) {
    return {
      where,
      warning: `On disk this buffer can grow to ${formatBytes(bufferBytesHigh)} and only ${formatBytes(room.diskFree)} is free on its drive. If the disk fills up, capture stops.`,
    };
  }
  return { where, warning: null };
}

/** The buffer's room, asked again whenever the key changes; only the newest answer counts. */
export function useBufferRoom(key: string): BufferRoom | null {
  const [room, setRoom] = useState<BufferRoom | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    api.bufferRoom().then(
      (answer) => {
        if (mine === seq.current) setRoom(answer);
      },
      () => undefined,
    );
    return () => {
      // A later key or the view going away makes this answer stale.
      if (mine === seq.current) seq.current += 1;
    };
  }, [key]);
  return room;
}
