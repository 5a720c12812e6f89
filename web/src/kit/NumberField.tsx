// Whole-number input and the hours-minutes-seconds input built from it.

import { useState, type KeyboardEvent } from "react";
import { useStateFrom } from "./hooks";

const MAX_PART = 99_999_999;
const MAX_DURATION = 4_294_967_295;

function clamp(n: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, n));
}

export function NumberField({
  id,
  value,
  min,
  max,
  unit,
  resync,
  onChange,
  label,
}: {
  id: string;
  value: number;
  min: number;
  max: number;
  unit?: string;
  resync?: unknown;
  onChange: (value: number) => void;
  label?: string;
}) {
  const [text, setText] = useStateFrom([value, resync], () => String(value));

  const commit = () => {
    const n = text === "" ? 0 : Number(text);
    if (!Number.isFinite(n)) {
      setText(String(value));
      return;
    }
    const next = clamp(Math.round(n), min, max);
    setText(String(next));
    if (next !== value) onChange(next);
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      commit();
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      const step = (e.shiftKey ? 10 : 1) * (e.key === "ArrowUp" ? 1 : -1);
      const next = clamp(value + step, min, max);
      setText(String(next));
      if (next !== value) onChange(next);
    }
  };

  return (
    <span className="number-field">
      <input
        id={id}
        type="text"
        inputMode="numeric"
        aria-label={label}
        value={text}
        onChange={(e) => setText(e.target.value.replace(/[^0-9]/g, ""))}
        onBlur={commit}
        onKeyDown={onKey}
      />
      {unit ? <span className="number-field-unit">{unit}</span> : null}
    </span>
  );
}

function split(total: number): [number, number, number] {
  const t = Math.max(0, Math.floor(total));
  return [Math.floor(t / 3600), Math.floor((t % 3600) / 60), t % 60];
}

export function DurationField({
  id,
  value,
  min,
  onChange,
}: {
  id: string;
  value: number;
  min: number;
  onChange: (seconds: number) => void;
}) {
  const [parts, setParts] = useStateFrom([value], () => split(value));
  const [resync, setResync] = useState(0);

  const change = (index: number, n: number) => {
    const next = [...parts] as [number, number, number];
    next[index] = n;
    const total = clamp(next[0] * 3600 + next[1] * 60 + next[2], min, MAX_DURATION);
    if (total !== value) {
      setParts(split(total));
      onChange(total);
    } else {
      setParts(split(value));
      setResync((r) => r + 1);
    }
  };

  return (
    <span role="group" aria-label="Hours, minutes, seconds" className="duration-field">
      <NumberField
        id={`${id}-h`}
        label="Hours"
        value={parts[0]}
        min={0}
        max={MAX_PART}
        unit="h"
        resync={resync}
        onChange={(n) => change(0, n)}
      />
      <NumberField
        id={`${id}-m`}
        label="Minutes"
        value={parts[1]}
        min={0}
        max={MAX_PART}
        unit="m"
        resync={resync}
        onChange={(n) => change(1, n)}
      />
      <NumberField
        id={id}
        label="Seconds"
        value={parts[2]}
        min={0}
        max={MAX_PART}
        unit="s"
        resync={resync}
        onChange={(n) => change(2, n)}
      />
    </span>
  );
}
