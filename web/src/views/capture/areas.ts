// Rules of the capture area: even sizes, the desktop's bounding box, default areas and clamping.

import type { CaptureArea, DisplayInfo } from "../../api/types";

export const MIN_AREA_SIDE = 64;
export const MIN_DRAWN_SIDE = 32;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The largest even whole number not above v, never below 0. */
export function even(v: number): number {
  const n = Math.floor(v);
  return Math.max(0, n - (((n % 2) + 2) % 2));
}

export function boundingBox(displays: Pick<DisplayInfo, "x" | "y" | "width" | "height">[]): Box {
  if (displays.length === 0) return { left: 0, top: 0, width: 0, height: 0 };
  const left = Math.min(...displays.map((d) => d.x));
  const top = Math.min(...displays.map((d) => d.y));
  const right = Math.max(...displays.map((d) => d.x + d.width));
  const bottom = Math.max(...displays.map((d) => d.y + d.height));
  return { left, top, width: right - left, height: bottom - top };
}

export function defaultArea(d: DisplayInfo): CaptureArea {
  const width = even(d.width / 2);
  const height = even(d.height / 2);
  return {
    desktop: true,
    displayId: "",
    x: d.x + even((d.width - width) / 2),
    y: d.y + even((d.height - height) / 2),
    width,
    height,
  };
}

function fallbackDisplay(displays: DisplayInfo[]): DisplayInfo | undefined {
  return displays.find((d) => d.primary) ?? displays[0];
}

export function toDesktop(area: CaptureArea, displays: DisplayInfo[]): CaptureArea {
  if (area.desktop) return area;
  const d = displays.find((x) => x.id === area.displayId) ?? fallbackDisplay(displays);
  return { ...area, desktop: true, displayId: "", x: area.x + (d?.x ?? 0), y: area.y + (d?.y ?? 0) };
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(hi, v));
}

export function clampArea(area: CaptureArea, box: Box): CaptureArea {
  const width = even(clamp(area.width, MIN_AREA_SIDE, box.width));
  const height = even(clamp(area.height, MIN_AREA_SIDE, box.height));
  return {
    desktop: true,
    displayId: "",
    width,
    height,
    x: clamp(Math.round(area.x), box.left, box.left + box.width - width),
    y: clamp(Math.round(area.y), box.top, box.top + box.height - height),
  };
}

/** The area the picker shows: the setting on the desktop, else a default one, kept on the desktop. */
export function currentArea(setting: CaptureArea | null, displays: DisplayInfo[]): CaptureArea | null {
  const fallback = fallbackDisplay(displays);
  const area = setting ? toDesktop(setting, displays) : fallback ? defaultArea(fallback) : null;
  return area ? clampArea(area, boundingBox(displays)) : null;
}

/** True when two rectangles share an inner point. */
export function overlaps(a: Box, b: Box): boolean {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}
