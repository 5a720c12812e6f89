// The buffer's fill and the clip's share of it.

import { memo } from "react";
import { formatDuration } from "../../lib/format";
import { lengthText } from "./derive";

export const Timeline = memo(function Timeline({
  bufferSeconds,
  bufferedSeconds,
  clipSeconds,
  capturing,
}: {
  bufferSeconds: number;
  bufferedSeconds: number;
  clipSeconds: number;
  capturing: boolean;
}) {
  const fill = bufferSeconds > 0 ? Math.min(1, bufferedSeconds / bufferSeconds) : 0;
  const clipShare = bufferSeconds > 0 ? Math.min(1, clipSeconds / bufferSeconds) : 0;
  const filling = capturing && bufferedSeconds < clipSeconds;
  return (
    <div className="timeline">
      <div
        className="timeline-bar"
        role="progressbar"
        aria-label="Replay buffer fill"
        aria-valuemin={0}
        aria-valuemax={bufferSeconds}
        aria-valuenow={Math.floor(bufferedSeconds)}
        aria-valuetext={`${Math.floor(bufferedSeconds)} of ${bufferSeconds} seconds buffered`}
      >
        <div className="timeline-fill" style={{ width: `${fill * 100}%` }} />
        <div
          className={`timeline-clip${filling ? " dashed" : ""}${clipShare < 0.35 ? " label-outside" : ""}`}
          style={{ width: `${clipShare * 100}%` }}
        >
          <span className="timeline-clip-label">clip {lengthText(clipSeconds)}</span>
        </div>
      </div>
      <div className="timeline-scale">
        <span>−{formatDuration(bufferSeconds)}</span>
        {filling ? <span className="timeline-note">Only {Math.floor(bufferedSeconds)} s buffered so far</span> : null}
        <span>now</span>
      </div>
    </div>
  );
});
