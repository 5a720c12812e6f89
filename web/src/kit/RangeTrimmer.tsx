// A track over a video's duration with a selection band, two handles and the playhead.

import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { assetUrl } from "../platform";
import { formatTenths } from "../lib/format";

export const MIN_SELECTION = 0.2;

function clamp(n: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, n));
}

const round1 = (n: number) => Math.round(n * 10) / 10;

export function moveStart(t: number, end: number): number {
  return Math.max(0, Math.min(t, end - MIN_SELECTION));
}

export function moveEnd(t: number, start: number, duration: number): number {
  return Math.min(duration, Math.max(t, start + MIN_SELECTION));
}

export function moveBand(t: number, length: number, duration: number): [number, number] {
  const start = clamp(t, 0, Math.max(0, duration - length));
  return [start, start + length];
}

type Drag = { kind: "seek" } | { kind: "start" } | { kind: "end" } | { kind: "band"; offset: number; length: number };

export function RangeTrimmer({
  duration,
  start,
  end,
  playhead,
  filmstrip,
  onChange,
  onSeek,
}: {
  duration: number;
  start: number;
  end: number;
  playhead: number;
  filmstrip?: string[];
  onChange: (start: number, end: number) => void;
  onSeek: (time: number) => void;
}) {
  const track = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const D = duration;
  const span = Math.max(D, 0.001);
  const pct = (t: number) => `${clamp(t / span, 0, 1) * 100}%`;
  const length = end - start;

  const timeAt = (clientX: number) => {
    const rect = track.current!.getBoundingClientRect();
    const width = rect.width || 1;
    return clamp(((clientX - rect.left) / width) * D, 0, D);
  };

  const apply = (d: Drag, t: number) => {
    if (d.kind === "seek") onSeek(t);
    else if (d.kind === "start") {
      const s = moveStart(t, end);
      onChange(s, end);
      onSeek(s);
    } else if (d.kind === "end") {
      const e = moveEnd(t, start, D);
      onChange(start, e);
      onSeek(e);
    } else {
      const [s, e] = moveBand(t - d.offset, d.length, D);
      onChange(s, e);
      onSeek(s);
    }
  };

  const begin = (e: PointerEvent<HTMLElement>, d: Drag) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    drag.current = d;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    if (d.kind !== "seek") (e.currentTarget as HTMLElement).focus();
    if (d.kind === "seek") apply(d, timeAt(e.clientX));
  };
  const move = (e: PointerEvent<HTMLElement>) => {
    if (drag.current) apply(drag.current, timeAt(e.clientX));
  };
  const finish = (e: PointerEvent<HTMLElement>) => {
    drag.current = null;
    (e.currentTarget as HTMLElement).releasePointerCapture?.(e.pointerId);
  };

  const handleKeys = (which: "start" | "end") => (e: KeyboardEvent) => {
    const step = e.shiftKey ? 1 : 0.1;
    let s = start;
    let en = end;
    switch (e.key) {
      case "ArrowLeft":
      case "ArrowDown":
        if (which === "start") s = moveStart(start - step, end);
        else en = moveEnd(end - step, start, D);
        break;
      case "ArrowRight":
      case "ArrowUp":
        if (which === "start") s = moveStart(start + step, end);
        else en = moveEnd(end + step, start, D);
        break;
      case "Home":
        s = moveStart(0, end);
        en = moveEnd(s + MIN_SELECTION, s, D);
        break;
      case "End":
        en = moveEnd(D, start, D);
        s = moveStart(en - MIN_SELECTION, en);
        break;
      default:
        return;
    }
    e.preventDefault();
    onChange(s, en);
    onSeek(which === "start" ? s : en);
  };

  const bandKeys = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 5 : 1;
    let t: number;
    switch (e.key) {
      case "ArrowLeft":
      case "ArrowDown":
        t = start - step;
        break;
      case "ArrowRight":
      case "ArrowUp":
        t = start + step;
        break;
      case "Home":
        t = 0;
        break;
      case "End":
        t = D;
        break;
      default:
        return;
    }
    e.preventDefault();
    const [s, en] = moveBand(t, length, D);
    onChange(s, en);
    onSeek(s);
  };

  const strip = filmstrip && filmstrip.length > 0 ? filmstrip : null;

  return (
    <div className="trimmer">
      <div
        ref={track}
        className={`trimmer-track${strip ? " with-strip" : ""}`}
        data-testid="trimmer-track"
        onPointerDown={(e) => begin(e, { kind: "seek" })}
        onPointerMove={move}
        onPointerUp={finish}
        onPointerCancel={finish}
      >
        {strip ? (
          <div className="trimmer-strip" aria-hidden="true">
            {strip.map((p, i) => (
              <img key={i} src={assetUrl(p)} alt="" draggable={false} />
            ))}
          </div>
        ) : null}
        <div className="trimmer-dim" style={{ left: 0, width: pct(start) }} />
        <div className="trimmer-dim" style={{ left: pct(end), right: 0 }} />
        <div
          className="trimmer-band"
          role="slider"
          tabIndex={0}
          aria-label="Move selection (keeps its length)"
          title="Drag to move the selection"
          aria-valuemin={0}
          aria-valuemax={round1(D - length)}
          aria-valuenow={round1(start)}
          aria-valuetext={`${formatTenths(start)} to ${formatTenths(end)}`}
          style={{ left: pct(start), width: `calc(${pct(end)} - ${pct(start)})` }}
          onPointerDown={(e) => begin(e, { kind: "band", offset: timeAt(e.clientX) - start, length })}
          onPointerMove={move}
          onPointerUp={finish}
          onKeyDown={bandKeys}
        />
        <div className="trimmer-playhead" style={{ left: pct(playhead) }} />
        {(["start", "end"] as const).map((which) => {
          const v = which === "start" ? start : end;
          return (
            <div
              key={which}
              className={`trimmer-handle trimmer-handle-${which}`}
              role="slider"
              tabIndex={0}
              aria-label={which === "start" ? "Trim start" : "Trim end"}
              aria-valuemin={0}
              aria-valuemax={round1(D)}
              aria-valuenow={round1(v)}
              aria-valuetext={formatTenths(v)}
              style={{ left: pct(v) }}
              onPointerDown={(e) => begin(e, { kind: which })}
              onPointerMove={move}
              onPointerUp={finish}
              onKeyDown={handleKeys(which)}
            />
          );
        })}
      </div>
      <div className="trimmer-readout">
        <span>In {formatTenths(start)}</span>
        <span>Length {formatTenths(end - start)}</span>
        <span>Out {formatTenths(end)}</span>
      </div>
    </div>
  );
}
