// Shared formats of times, sizes, dates and counts, and two small helpers.

function finite(n: number): number {
  return Number.isFinite(n) ? n : 0;
}

/** Clock format: "m:ss", or "h:mm:ss" from one hour on; negative and non-finite values count as 0. */
export function formatDuration(seconds: number): string {
  const total = Math.floor(Math.max(0, finite(seconds)));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  if (h > 0) return `${h}:${String(m).padStart(2, "0")}:${s}`;
  return `${m}:${s}`;
}

/** Rounds half up to one decimal, as the number reads in decimal (75.25 → 75.3). */
function roundTenth(n: number): number {
  return Math.round(Number((n * 10).toPrecision(12))) / 10;
}

/** Tenth-second format "m:ss.s": rounded to the shown tenth before the minutes are split off. */
export function formatTenths(seconds: number): string {
  const t = roundTenth(Math.max(0, finite(seconds)));
  const m = Math.floor(t / 60);
  const rest = (t - 60 * m).toFixed(1).padStart(4, "0");
  return `${m}:${rest}`;
}

const BYTE_UNITS = ["KB", "MB", "GB", "TB"];

/**
 * Byte-size format: whole bytes below 1 KB; else one decimal below 10 and none from 10. The value is
 * rounded to what is shown before the unit is chosen, so 1,048,575 B reads "1.0 MB", not "1024 KB".
 */
export function formatBytes(bytes: number): string {
  const b = Math.max(0, finite(bytes));
  if (b < 1024) return `${Math.floor(b)} B`;
  let value = b / 1024;
  let unit = 0;
  for (;;) {
    const shown = value < 10 ? roundTenth(value) : Math.round(value);
    if (shown >= 1024 && unit < BYTE_UNITS.length - 1) {
      value /= 1024;
      unit += 1;
      continue;
    }
    const text = shown < 10 ? shown.toFixed(1) : String(Math.round(shown));
    return `${text} ${BYTE_UNITS[unit]}`;
  }
}

/** Date format of an RFC 3339 text: "Today 14:05", "May 1 14:05", "May 1, 2023 14:05". */
export function formatDate(text: string, now: Date = new Date()): string {
  const date = new Date(text);
  if (!text || Number.isNaN(date.getTime())) return text;
  const time = date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  const sameDay =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  if (sameDay) return `Today ${time}`;
  const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return `${date.toLocaleDateString(undefined, options)} ${time}`;
}

/** View-count format: "1 view", "999 views", "1.9K views", "25K views", "1M views". */
export function formatViews(count: number): string {
  const n = Math.floor(Math.max(0, finite(count)));
  if (n === 1) return "1 view";
  if (n < 1000) return `${n} views`;
  const [scale, suffix] = n < 1e6 ? [1e3, "K"] : n < 1e9 ? [1e6, "M"] : [1e9, "B"];
  const scaled = n / scale;
  const shown = scaled < 10 ? Math.floor(scaled * 10) / 10 : Math.floor(scaled);
  return `${String(shown).replace(/\.0$/, "")}${suffix} views`;
}

/** Resolution format: "1920×1080", or "—" when either side is unknown. */
export function formatResolution(width: number, height: number): string {
  return width && height ? `${width}×${height}` : "—";
}

/** A random id: the prefix, "-", then two cryptographic random numbers in base 36. */
export function randomId(prefix: string): string {
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  return `${prefix}-${words[0].toString(36)}${words[1].toString(36)}`;
}

export type Platform = "windows" | "macos" | "linux";

/** The system the page runs on, guessed from the user agent. */
export function platformGuess(userAgent: string = navigator.userAgent): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "windows";
  if (ua.includes("mac")) return "macos";
  return "linux";
}
