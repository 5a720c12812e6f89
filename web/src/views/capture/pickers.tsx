// The stage's pickers: screens as tiles at their desktop places, open windows, and an area of the desktop.

import { memo, useCallback, useEffect, useRef, useState, type PointerEvent } from "react";
import { api } from "../../api/api";
import { errorMessage, isNotAvailable, toCommandError } from "../../api/command";
import type { CaptureArea, DisplayInfo, WindowChoice, WindowInfo } from "../../api/types";
import { Spinner } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { NumberField } from "../../kit/NumberField";
import { formatResolution } from "../../lib/format";
import { currentWindow } from "../../platform";
import { MIN_AREA_SIDE, MIN_DRAWN_SIDE, boundingBox, clampArea, currentArea, even, overlaps, type Box } from "./areas";
import { displayLabel } from "./derive";

export const STILL_WIDTH = 960;
export const THUMB_WIDTH = 320;
export const STILL_MS = 1000;
export const SMOOTH_STILL_MS = 160;
export const SECOND_ROUND_MS = 250;
export const VISIBILITY_MS = 2000;

/**
 * Whether the page's window is shown and not minimised, asked now and every 2 s while `active`
 * (only the stills need it: without them nothing is asked).
 */
function useWindowShown(active: boolean) {
  const shown = useRef(true);
  useEffect(() => {
    const win = currentWindow();
    if (!win || !active) return;
    let gone = false;
    const check = () => {
      Promise.all([win.isVisible(), win.isMinimized()]).then(
        ([visible, minimised]) => {
          if (!gone) shown.current = visible && !minimised;
        },
        () => undefined,
      );
    };
    check();
    const timer = setInterval(check, VISIBILITY_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [active]);
  return shown;
}

/**
 * Set once the program has said that its capture backend makes no stills (the X11 backend makes
 * none): that holds for the program's life, so no picker asks again, nor polls for them.
 */
let stillsRefused = false;

/** Forgets the refusal above (for tests that start another program). */
export function resetStillsRefusal(): void {
  stillsRefused = false;
}

/** Live stills of the screens, one round at a time, while on, supported and visible. */
export function useScreenStills(ids: string[], on: boolean, smooth: boolean) {
  const [stills, setStills] = useState<Record<string, string>>({});
  const [supported, setSupported] = useState(() => !stillsRefused);
  const key = ids.join("\n");
  const shown = useWindowShown(on && supported && key !== "");
  const seen = useRef(new Set<string>());
  const running = useRef(false);

  useEffect(() => {
    const list = key ? key.split("\n") : [];
    if (!on || !supported || list.length === 0) return;
    let stopped = false;
    const round = async () => {
      if (running.current || document.hidden || !shown.current) return;
      running.current = true;
      try {
        for (const id of list) {
          if (stopped) return;
          try {
            const still = await api.capturePreview(id, STILL_WIDTH);
            if (stopped) return;
            if (!seen.current.has(id)) {
              seen.current.add(id); // the first grab of a screen is dropped
              continue;
            }
            setStills((s) => (s[id] === still.dataUrl ? s : { ...s, [id]: still.dataUrl }));
          } catch (err) {
            if (stopped) return;
            const e = toCommandError(err);
            if (e.code === "unsupported" || isNotAvailable(e)) {
              stopped = true;
              if (e.code === "unsupported") stillsRefused = true;
              setSupported(false);
              return;
            }
          }
        }
      } finally {
        running.current = false;
      }
    };
    let interval: ReturnType<typeof setInterval> | null = null;
    void round();
    const second = setTimeout(() => {
      void round();
      interval = setInterval(() => void round(), smooth ? SMOOTH_STILL_MS : STILL_MS);
    }, SECOND_ROUND_MS);
    return () => {
      stopped = true;
      clearTimeout(second);
      if (interval) clearInterval(interval);
    };
  }, [key, on, smooth, supported, shown]);

  return { stills: on ? stills : {}, supported };
}

function Still({ url, alt }: { url: string | undefined; alt: string }) {
  return url ? (
    <img className="still" src={url} alt={alt} draggable={false} />
  ) : (
    <span className="still-placeholder">
      <Icon name="monitor" size={28} />
    </span>
  );
}

/** Width and height styles that keep a box's aspect ratio inside a height limit. */
function fitted(box: Box, maxHeight: number) {
  const w = Math.max(1, box.width);
  const h = Math.max(1, box.height);
  return { aspectRatio: `${w} / ${h}`, width: `min(100%, ${Math.max(1, maxHeight) * (w / h)}px)` };
}

export const ScreensPicker = memo(function ScreensPicker({
  displays,
  selected,
  several,
  locked,
  live,
  stillsOn,
  smooth,
  tileHeight,
  onStills,
  onPick,
  onToggle,
  onRelist,
}: {
  displays: DisplayInfo[] | null;
  selected: string[];
  several: boolean;
  locked: boolean;
  live: boolean;
  stillsOn: boolean;
  smooth: boolean;
  tileHeight: number;
  onStills: (on: boolean) => void;
  onPick: (id: string) => void;
  onToggle: (id: string) => void;
  onRelist: () => void;
}) {
  const ids = (displays ?? []).map((d) => d.id);
  const { stills, supported } = useScreenStills(ids, stillsOn, smooth);
  if (displays === null) {
    return (
      <div className="picker-empty">
        <Spinner label="Finding displays" />
        <span>Finding displays…</span>
      </div>
    );
  }
  if (displays.length === 0) {
    return (
      <div className="picker-empty">
        <Icon name="monitor" size={28} />
        <span>No displays found.</span>
        <button type="button" className="btn btn-secondary btn-small" onClick={onRelist}>
          <Icon name="refresh" />
          Look again
        </button>
      </div>
    );
  }
  const box = boundingBox(displays);
  const w = Math.max(1, box.width);
  const h = Math.max(1, box.height);
  const onlyOne = selected.length === 1;
  return (
    <div className="screens-picker">
      <div className="picker-tools">
        {supported ? (
          <label className="check" title="A still of each screen about once a second, only while this page is open">
            <input type="checkbox" checked={stillsOn} onChange={(e) => onStills(e.target.checked)} />
            Preview
          </label>
        ) : null}
        <button type="button" className="btn btn-ghost btn-small" title="Look for displays again" onClick={onRelist}>
          <Icon name="refresh" />
          Displays
        </button>
      </div>
      <div role="group" aria-label="Screens to capture" className="tiles" style={fitted(box, tileHeight)}>
        {displays.map((d) => {
          const label = displayLabel(d);
          const isSelected = selected.includes(d.id);
          const disabled = locked || (isSelected && onlyOne);
          return (
            <div
              key={d.id}
              className={`tile${isSelected ? " selected" : ""}${isSelected && live ? " live" : ""}`}
              style={{
                left: `${((d.x - box.left) / w) * 100}%`,
                top: `${((d.y - box.top) / h) * 100}%`,
                width: `${(d.width / w) * 100}%`,
                height: `${(d.height / h) * 100}%`,
              }}
            >
              <button
                type="button"
                className="tile-face"
                disabled={disabled}
                title={locked ? "Stop capture to change the screen" : isSelected ? label : `Capture ${label}`}
                onClick={() => onPick(d.id)}
              >
                <Still url={stills[d.id]} alt={label} />
              </button>
              <div className="tile-caption">
                {several && displays.length > 1 ? (
                  <input
                    type="checkbox"
                    checked={isSelected}
                    disabled={disabled}
                    aria-label={`Capture ${label}`}
                    title={isSelected ? "Stop capturing this screen too" : "Capture this screen as well"}
                    onChange={() => onToggle(d.id)}
                  />
                ) : null}
                <span className="tile-name">{label}</span>
                <span className="muted">
                  {formatResolution(d.width, d.height)}
                  {d.primary ? " · primary" : ""}
                </span>
                {isSelected ? <span className="tile-state">{live ? "Capturing" : "Selected"}</span> : null}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
});

function sameWindow(
  a: { id: string; exe: string; title: string },
  b: { id: string; exe: string; title: string },
): boolean {
  return a.id === b.id || (a.exe.toLowerCase() === b.exe.toLowerCase() && a.title === b.title);
}

export const WindowPicker = memo(function WindowPicker({
  chosen,
  locked,
  onChoose,
}: {
  chosen: WindowChoice | null;
  locked: boolean;
  onChoose: (w: WindowInfo) => void;
}) {
  const [windows, setWindows] = useState<WindowInfo[]>([]);
  const [listing, setListing] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const generation = useRef(0);

  const list = useCallback(async () => {
    const mine = ++generation.current;
    setListing(true);
    let answer: WindowInfo[] = [];
    let error: string | null = null;
    try {
      answer = await api.listWindows();
    } catch (err) {
      error = errorMessage(err);
    }
    if (mine !== generation.current) return;
    setWindows(answer);
    setFailure(error);
    setListing(false);
    setThumbs({});
    for (const w of answer) {
      if (w.minimised) continue;
      try {
        const still = await api.windowPreview(w.id, THUMB_WIDTH);
        if (mine !== generation.current) return;
        setThumbs((t) => ({ ...t, [w.id]: still.dataUrl }));
      } catch {
        if (mine !== generation.current) return;
      }
    }
  }, []);

  useEffect(() => {
    void list();
    return () => {
      generation.current += 1;
    };
  }, [list]);

  const missing = chosen && chosen.exe && !windows.some((w) => sameWindow(w, chosen)) ? chosen : null;
  return (
    <div className="window-picker">
      <div className="picker-tools">
        <button
          type="button"
          className="btn btn-ghost btn-small"
          title="Look for windows again"
          disabled={listing}
          onClick={() => void list()}
        >
          <Icon name="refresh" />
          Windows
        </button>
      </div>
      {listing ? (
        <div className="picker-empty">
          <Spinner label="Finding windows" />
          <span>Finding windows…</span>
        </div>
      ) : (
        <div role="list" aria-label="Window to capture" className="window-cards">
          {missing ? (
            <div
              role="listitem"
              className="window-card missing"
              title="Capture finds it again by its program and title once it is open"
            >
              <Icon name="warning" />
              <span className="window-title">{missing.title || missing.name}</span>
              <span className="muted">Not open now · {missing.exe}</span>
            </div>
          ) : null}
          {windows.map((w) => {
            const isChosen = !!chosen && sameWindow(w, chosen);
            return (
              <div role="listitem" key={w.id}>
                <button
                  type="button"
                  className={`window-card${isChosen ? " selected" : ""}`}
                  aria-pressed={isChosen}
                  disabled={locked}
                  title={locked ? "Stop capture to choose another window" : `${w.title}\n${w.exe}`}
                  onClick={() => onChoose(w)}
                >
                  <Still url={thumbs[w.id]} alt="" />
                  <span className="window-title">{w.title}</span>
                  <span className="muted">
                    {w.name}
                    {w.minimised ? " · minimised" : ""}
                  </span>
                </button>
              </div>
            );
          })}
          {!missing && windows.length === 0 ? <p className="muted">{failure ?? "No windows are open."}</p> : null}
        </div>
      )}
    </div>
  );
});

function rectBetween(a: { x: number; y: number }, b: { x: number; y: number }): Box {
  return { left: Math.min(a.x, b.x), top: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(hi, v));
}

export const AreaPicker = memo(function AreaPicker({
  displays,
  setting,
  locked,
  live,
  tileHeight,
  onSet,
}: {
  displays: DisplayInfo[];
  setting: CaptureArea | null;
  locked: boolean;
  live: boolean;
  tileHeight: number;
  onSet: (area: CaptureArea) => void;
}) {
  const box = boundingBox(displays);
  const area = currentArea(setting, displays)!;
  const [draft, setDraft] = useState<Box | null>(null);
  const [stills, setStills] = useState<Record<string, string>>({});
  const [takes, setTakes] = useState(0);
  const corner = useRef<{ x: number; y: number } | null>(null);
  const picture = useRef<HTMLDivElement>(null);
  const ids = displays.map((d) => d.id).join("\n");

  useEffect(() => {
    let gone = false;
    setStills({});
    (async () => {
      for (const id of ids.split("\n")) {
        try {
          const still = await api.capturePreview(id, STILL_WIDTH);
          if (gone) return;
          setStills((s) => ({ ...s, [id]: still.dataUrl }));
        } catch {
          if (gone) return;
        }
      }
    })();
    return () => {
      gone = true;
    };
  }, [ids, takes]);

  const toDesktop = (e: PointerEvent) => {
    const r = picture.current!.getBoundingClientRect();
    const fx = r.width > 0 ? (e.clientX - r.left) / r.width : 0;
    const fy = r.height > 0 ? (e.clientY - r.top) / r.height : 0;
    return {
      x: box.left + clamp(Math.round(fx * box.width), 0, box.width),
      y: box.top + clamp(Math.round(fy * box.height), 0, box.height),
    };
  };

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    if (locked || e.button !== 0) return;
    const p = toDesktop(e);
    corner.current = p;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    setDraft(rectBetween(p, p));
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!corner.current) return;
    setDraft(rectBetween(corner.current, toDesktop(e)));
  };
  const onUp = (e: PointerEvent<HTMLDivElement>) => {
    if (!corner.current) return;
    const rect = rectBetween(corner.current, toDesktop(e));
    corner.current = null;
    setDraft(null);
    if (rect.width >= MIN_DRAWN_SIDE && rect.height >= MIN_DRAWN_SIDE) {
      onSet(
        clampArea(
          { desktop: true, displayId: "", x: rect.left, y: rect.top, width: rect.width, height: rect.height },
          box,
        ),
      );
    }
  };
  const onCancel = () => {
    corner.current = null;
    setDraft(null);
  };

  const shown: Box = draft ?? { left: area.x, top: area.y, width: area.width, height: area.height };
  const covered = displays.filter((d) =>
    overlaps(shown, { left: d.x, top: d.y, width: d.width, height: d.height }),
  ).length;
  const label = `${even(shown.width)} × ${even(shown.height)}${covered > 1 ? ` · ${covered} screens` : ""}${live ? " · capturing" : ""}`;
  const set = (patch: Partial<CaptureArea>) => onSet(clampArea({ ...area, ...patch }, box));
  const share = (v: number, of: number) => `${(v / Math.max(1, of)) * 100}%`;

  return (
    <div className="area-picker">
      <div className="picker-tools">
        <button
          type="button"
          className="btn btn-ghost btn-small"
          title="Take new stills of the screens"
          aria-label="Take new stills of the screens"
          onClick={() => setTakes((n) => n + 1)}
        >
          <Icon name="refresh" />
        </button>
      </div>
      <div
        ref={picture}
        role="img"
        className={`area-picture${locked ? " locked" : ""}`}
        style={fitted(box, tileHeight - 44)}
        aria-label={`Area of the desktop: ${area.width} by ${area.height} pixels at ${area.x - box.left}, ${area.y - box.top}`}
        title={
          locked ? "Stop capture to change the area" : "Drag to draw the area to capture. It can reach across screens."
        }
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerCancel={onCancel}
      >
        {displays.map((d) => (
          <div
            key={d.id}
            className="area-display"
            style={{
              left: share(d.x - box.left, box.width),
              top: share(d.y - box.top, box.height),
              width: share(d.width, box.width),
              height: share(d.height, box.height),
            }}
          >
            <Still url={stills[d.id]} alt="" />
            <span className="area-display-label">{displayLabel(d)}</span>
          </div>
        ))}
        <div
          className={`area-rect${live ? " live" : ""}`}
          style={{
            left: share(shown.left - box.left, box.width),
            top: share(shown.top - box.top, box.height),
            width: share(shown.width, box.width),
            height: share(shown.height, box.height),
          }}
        >
          <span className="area-rect-label">{label}</span>
        </div>
      </div>
      <div className="area-fields">
        <fieldset disabled={locked} className="area-fieldset">
          <label>
            X{" "}
            <NumberField
              id="area-x"
              label="X"
              value={area.x - box.left}
              min={0}
              max={box.width - MIN_AREA_SIDE}
              onChange={(v) => set({ x: v + box.left })}
            />
          </label>
          <label>
            Y{" "}
            <NumberField
              id="area-y"
              label="Y"
              value={area.y - box.top}
              min={0}
              max={box.height - MIN_AREA_SIDE}
              onChange={(v) => set({ y: v + box.top })}
            />
          </label>
          <label>
            W{" "}
            <NumberField
              id="area-w"
              label="W"
              value={area.width}
              min={MIN_AREA_SIDE}
              max={box.width}
              onChange={(v) => set({ width: v })}
            />
          </label>
          <label>
            H{" "}
            <NumberField
              id="area-h"
              label="H"
              value={area.height}
              min={MIN_AREA_SIDE}
              max={box.height}
              onChange={(v) => set({ height: v })}
            />
          </label>
        </fieldset>
        <div className="row">
          {displays.map((d) => (
            <button
              key={d.id}
              type="button"
              className="btn btn-secondary btn-small"
              disabled={locked}
              title={`The whole of ${d.name || "this display"}`}
              onClick={() =>
                onSet(
                  clampArea({ desktop: true, displayId: "", x: d.x, y: d.y, width: d.width, height: d.height }, box),
                )
              }
            >
              {displayLabel(d)}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
});
