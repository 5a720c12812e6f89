// The stage's header: capture state, time, what is captured and the choice of what to record.

import type { EngineStatus } from "../../api/types";
import { Segmented, TickingText } from "../../kit/controls";
import { useTicker } from "../../kit/hooks";
import { formatDuration } from "../../lib/format";
import type { Derived, Source } from "./derive";

export const CLOCK_MS = 500;

/** The recording time, moved on by the page's clock between status events. */
function RecordingClock({ seconds, since }: { seconds: number; since: number }) {
  const now = useTicker(true, CLOCK_MS);
  return <TickingText className="capture-time" text={formatDuration(seconds + Math.max(0, now - since) / 1000)} />;
}

export function StatusHeader({
  derived,
  status,
  statusAt,
  screenCount,
  chooseSource,
}: {
  derived: Derived;
  status: EngineStatus;
  statusAt: number;
  /** How many screens are captured or chosen. */
  screenCount: number;
  chooseSource: (source: Source) => void;
}) {
  const { viewState, capturedWindow, bufferSeconds, bufferedSeconds } = derived;
  const { capturing, recording } = status;
  return (
    <div className="capture-header">
      <span className={`capture-dot ${viewState}`} />
      <span className="capture-label">
        {status.saving
          ? "Saving the recording…"
          : viewState === "recording"
            ? "Recording"
            : status.starting
              ? "Starting…"
              : viewState === "buffering"
                ? "Replay buffer on"
                : "Capture off"}
      </span>
      {status.saving ? (
        // Held at the moment of the stop while the recording is saved.
        <TickingText className="capture-time" text={formatDuration(status.recordingSeconds)} />
      ) : recording ? (
        <RecordingClock seconds={status.recordingSeconds} since={statusAt} />
      ) : (
        <TickingText
          className="capture-time"
          text={`${formatDuration(bufferedSeconds)} / ${formatDuration(bufferSeconds)}`}
        />
      )}
      {recording ? (
        <span className="note">
          buffer {formatDuration(bufferedSeconds)} / {formatDuration(bufferSeconds)}
        </span>
      ) : null}
      {capturing ? (
        <span className="note">{status.audioTracks.length > 0 ? status.audioTracks.join(" + ") : "No sound"}</span>
      ) : null}
      {capturedWindow ? <span className="note">The {capturedWindow} window</span> : null}
      {capturing && !capturedWindow && status.captureSource === "area" ? (
        <span className="note">An area of the screen</span>
      ) : null}
      <span className="grow" />
      {derived.severalSupported && screenCount > 1 ? (
        <span className="note">{screenCount} screens · choose one video or one each when you save</span>
      ) : null}
      {derived.sourceSupported ? (
        <span title={capturing ? "Stop capture to change what is recorded" : undefined}>
          <Segmented<Source>
            label="What to record"
            value={derived.source}
            disabled={capturing}
            onChange={chooseSource}
            options={[
              { value: "screens", label: "Screens" },
              { value: "window", label: "Window" },
              { value: "area", label: "Area" },
            ]}
          />
        </span>
      ) : null}
    </div>
  );
}
