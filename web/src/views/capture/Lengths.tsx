// The clip and buffer lengths: chips and fields.

import { memo } from "react";
import { Icon } from "../../kit/Icon";
import { DurationField, NumberField } from "../../kit/NumberField";
import { lengthText } from "./derive";

export const CLIP_CHIPS = [15, 30, 60, 120];
export const BUFFER_CHIPS = [30, 60, 120, 300, 600];

export const Lengths = memo(function Lengths({
  clipSeconds,
  bufferSeconds,
  loaded,
  warning,
  pickClip,
  pickBuffer,
}: {
  clipSeconds: number;
  bufferSeconds: number;
  loaded: boolean;
  warning: string | null;
  pickClip: (n: number) => void;
  pickBuffer: (n: number) => void;
}) {
  return (
    <div className="lengths">
      <div className="length-row" role="group" aria-label="Clip">
        <span className="length-title">Clip</span>
        {CLIP_CHIPS.map((n) => (
          <button
            key={n}
            type="button"
            className="chip"
            aria-pressed={n === clipSeconds}
            disabled={n > bufferSeconds}
            onClick={() => pickClip(n)}
          >
            {lengthText(n)}
          </button>
        ))}
        <NumberField
          id="capture-clip-seconds"
          label="Clip length in seconds"
          value={clipSeconds}
          min={1}
          max={bufferSeconds}
          unit="s"
          onChange={pickClip}
        />
      </div>
      <div className="length-row" role="group" aria-label="Buffer">
        <span className="length-title">Buffer</span>
        {BUFFER_CHIPS.map((n) => (
          <button
            key={n}
            type="button"
            className="chip"
            aria-pressed={n === bufferSeconds}
            disabled={!loaded}
            onClick={() => pickBuffer(n)}
          >
            {lengthText(n)}
          </button>
        ))}
        <DurationField id="capture-buffer-seconds" value={bufferSeconds} min={15} onChange={pickBuffer} />
      </div>
      {warning ? (
        <p className="warning" role="alert">
          <Icon name="warning" /> {warning}
        </p>
      ) : null}
    </div>
  );
});
