// Pure rules of the Library view: filters, counts, accepted files, the thumbnail queue.

import type { LibraryItem } from "../../api/types";

export type Kind = LibraryItem["kind"];
export type Filter = "all" | Kind;

export const KIND_LABELS: Record<Kind, string> = { clip: "Clip", recording: "Recording", import: "Import" };
export const IMPORT_EXTENSIONS = ["mp4", "mov", "mkv", "webm", "m4v", "avi", "ts"];
export const NOT_VIDEO = "Drop video files (mp4, mov, mkv, webm…) to import them.";

export function readFilter(value: string | null | undefined): Filter {
  return value === "clip" || value === "recording" || value === "import" ? value : "all";
}

/** The paths whose extension (after the last dot, lower-cased) is an accepted video type. */
export function videoPaths(paths: string[]): string[] {
  return paths.filter((p) => {
    const name = p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
    const dot = name.lastIndexOf(".");
    return dot >= 0 && IMPORT_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
  });
}

export interface Counts {
  all: number;
  clip: number;
  recording: number;
  import: number;
  bytes: number;
}

export function countItems(items: LibraryItem[]): Counts {
  const c: Counts = { all: items.length, clip: 0, recording: 0, import: 0, bytes: 0 };
  for (const it of items) {
    if (it.kind in KIND_LABELS) c[it.kind] += 1;
    c.bytes += Number.isFinite(it.sizeBytes) ? it.sizeBytes : 0;
  }
  return c;
}

export function visibleItems(items: LibraryItem[], filter: Filter, search: string): LibraryItem[] {
  const needle = search.trim().toLowerCase();
  if (filter === "all" && !needle) return items;
  return items.filter(
    (it) => (filter === "all" || it.kind === filter) && (!needle || it.title.toLowerCase().includes(needle)),
  );
}

/** How many thumbnails the program makes side by side: one per processor (FFmpeg decodes on one core). */
export function thumbnailSlots(): number {
  const cores = typeof navigator !== "undefined" ? Number(navigator.hardwareConcurrency) : NaN;
  return Number.isFinite(cores) && cores >= 1 ? Math.floor(cores) : 1;
}

/**
 * How many thumbnails the page keeps asked for: two per slot, so that when one ends the program
 * starts the next at once (they wait their turn there, in the order asked) instead of waiting for
 * the page to hear of it and ask again.
 */
export function thumbnailsAsked(): number {
  return 2 * thumbnailSlots();
}

/**
 * Up to `count` items without a thumbnail that were not asked for yet: those whose cards are on
 * screen first, then the rest, each group in list order.
 */
export function nextThumbnails(
  items: LibraryItem[],
  requested: ReadonlySet<string>,
  onScreen: ReadonlySet<string>,
  count: number,
): LibraryItem[] {
  const picked: LibraryItem[] = [];
  if (count <= 0) return picked;
  const wanted = (it: LibraryItem) => !it.thumbnail && !requested.has(it.id);
  for (const it of items) {
    if (picked.length >= count) return picked;
    if (onScreen.has(it.id) && wanted(it)) picked.push(it);
  }
  for (const it of items) {
    if (picked.length >= count) break;
    if (!onScreen.has(it.id) && wanted(it)) picked.push(it);
  }
  return picked;
}

function sameUploads(a: LibraryItem["uploads"], b: LibraryItem["uploads"]): boolean {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  return a.every(
    (u, i) =>
      u.url === b[i].url &&
      u.target === b[i].target &&
      u.uploadedAt === b[i].uploadedAt &&
      u.remoteId === b[i].remoteId,
  );
}

function sameItem(a: LibraryItem, b: LibraryItem): boolean {
  return (
    a.id === b.id &&
    a.kind === b.kind &&
    a.title === b.title &&
    a.path === b.path &&
    a.createdAt === b.createdAt &&
    a.durationSeconds === b.durationSeconds &&
    a.sizeBytes === b.sizeBytes &&
    a.width === b.width &&
    a.height === b.height &&
    a.hasAudio === b.hasAudio &&
    a.thumbnail === b.thumbnail &&
    sameUploads(a.uploads, b.uploads)
  );
}

/** The new list, keeping the previous object of every unchanged item (so its card need not redraw). */
export function mergeItems(previous: LibraryItem[] | null, next: LibraryItem[]): LibraryItem[] {
  if (!previous || previous.length === 0) return next;
  const byId = new Map(previous.map((it) => [it.id, it]));
  let changed = previous.length !== next.length;
  const out = next.map((it, i) => {
    const old = byId.get(it.id);
    if (old && sameItem(old, it)) {
      if (previous[i] !== old) changed = true;
      return old;
    }
    changed = true;
    return it;
  });
  return changed ? out : previous;
}
