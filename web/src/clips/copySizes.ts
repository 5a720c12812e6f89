// Size limits of chat services, and the rule that decides whether a clip must be shrunk.

import { storage } from "../app/storage";
import { formatBytes } from "../lib/format";
import type { MenuEntry } from "../kit/ContextMenu";
import type { LibraryItem } from "../api/types";

export interface CopySize {
  name: string;
  mb: number;
}

export const DEFAULT_COPY_SIZES: CopySize[] = [
  { name: "Discord", mb: 10 },
  { name: "Nitro Basic", mb: 50 },
  { name: "Nitro", mb: 500 },
  { name: "WhatsApp", mb: 16 },
];

export const FIT_FACTOR = 0.97;
export const MAX_COPY_SIZES = 12;

export function readCopySizes(text: string | null): CopySize[] {
  if (text === null) return DEFAULT_COPY_SIZES.map((s) => ({ ...s }));
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return DEFAULT_COPY_SIZES.map((s) => ({ ...s }));
  }
  if (!Array.isArray(parsed)) return DEFAULT_COPY_SIZES.map((s) => ({ ...s }));
  const out: CopySize[] = [];
  for (const el of parsed) {
    if (!el || typeof el !== "object") continue;
    const { name, mb } = el as { name?: unknown; mb?: unknown };
    if (typeof name !== "string" || typeof mb !== "number" || !Number.isFinite(mb) || mb <= 0) continue;
    out.push({ name: name.slice(0, 40), mb: Math.min(100_000, Math.max(1, Math.round(mb))) });
  }
  return out.slice(0, MAX_COPY_SIZES);
}

export interface CopySizeEntry {
  id: string;
  label: string;
  name: string;
  sizeText: string;
  limit: number;
}

export function sizeText(mb: number): string {
  return mb >= 1000 && mb % 1000 === 0 ? `${mb / 1000} GB` : `${mb} MB`;
}

/** The menu entries of the stored copy sizes (read afresh each time a menu or dialog opens). */
export function copySizeEntries(text: string | null = storage.get("kivo.copySizes")): CopySizeEntry[] {
  return readCopySizes(text)
    .filter((s) => s.name.trim() !== "")
    .map((s, i) => {
      const name = s.name.trim();
      const size = sizeText(s.mb);
      return { id: `size-${i}`, label: `${name} · ${size}`, name, sizeText: size, limit: s.mb * 1_000_000 };
    });
}

export function fits(bytes: number, limit: number): boolean {
  return bytes <= limit * FIT_FACTOR;
}

export function byteTarget(limit: number): number {
  return Math.floor(limit * FIT_FACTOR);
}

/** The context-menu entries of a clip. */
export function itemMenu(
  item: LibraryItem,
  actions: {
    open: () => void;
    rename: () => void;
    copy: (limit: number | null) => void;
    export: () => void;
    reveal: () => void;
    delete?: () => void;
    link?: { label: string; busy: boolean; action: () => void; upload?: () => void };
  },
): MenuEntry[] {
  const sizes = copySizeEntries();
  const entries: MenuEntry[] = [
    { label: "Open", icon: "play", run: actions.open },
    { label: "Rename", icon: "edit", note: "F2", run: actions.rename },
    "separator",
    { label: "Copy", icon: "copy", note: formatBytes(item.sizeBytes), run: () => actions.copy(null) },
  ];
  if (sizes.length > 0) {
    entries.push("Copy sized for");
    for (const s of sizes) {
      entries.push({
        label: s.label,
        note: fits(item.sizeBytes, s.limit) ? "fits as is" : "shrink",
        run: () => actions.copy(s.limit),
      });
    }
  }
  if (actions.link) {
    const link = actions.link;
    entries.push("separator");
    entries.push({
      label: link.busy ? "Uploading to Kivo…" : link.label,
      icon: "link",
      disabled: link.busy,
      run: link.action,
    });
    if (link.upload && !link.busy) entries.push({ label: "Upload to Kivo", icon: "upload", run: link.upload });
  }
  entries.push("separator");
  entries.push({ label: "Export…", icon: "save", run: actions.export });
  entries.push({ label: "Open folder location", icon: "folder", run: actions.reveal });
  if (actions.delete) {
    entries.push("separator");
    entries.push({ label: "Delete", icon: "trash", note: "Del", danger: true, run: actions.delete });
  }
  return entries;
}

/** A file name from a clip title: unsafe characters become spaces; "clip" when nothing is left. */
export function fileNameFrom(title: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = title
    .replace(/[\u0000-\u001f"<>:/\\|?*]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  return cleaned || "clip";
}
