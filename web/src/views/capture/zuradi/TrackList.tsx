// Zuradi's sound tracks, a row each: on or off, volume, noise reduction and the waveform with the
// selection and the playhead; then the line about silent tracks.

import type { PointerEvent } from "react";
import type { SnapshotAudioTrack } from "../../../api/types";
import { Icon } from "../../../kit/Icon";
import { assetUrl } from "../../../platform";
import { silentCount, trackRows } from "../tracks";
import type { TrackChoicesState } from "./useTrackChoices";

const NOISE_NAMES = ["Off", "Light", "Strong"];

function isMicrophone(t: SnapshotAudioTrack): boolean {
  return t.kind === "microphone" || (!t.kind && /^mic/i.test(t.label));
}

export function TrackList({
  trackChoices,
  duration,
  start,
  end,
  playhead,
  seek,
}: {
  trackChoices: TrackChoicesState;
  duration: number;
  start: number;
  end: number;
  playhead: number;
  seek: (t: number) => void;
}) {
  const { tracks, choices } = trackChoices;
  if (tracks.length === 0) return null;
  const rows = trackRows(tracks, choices);
  const silent = silentCount(tracks, choices);
  const span = Math.max(duration, 0.001);
  const share = (t: number) => `${Math.min(1, Math.max(0, t / span)) * 100}%`;
  const seekStrip = (e: PointerEvent<HTMLDivElement>) => {
    const rect = e.currentTarget.getBoundingClientRect();
    const fraction = rect.width > 0 ? (e.clientX - rect.left) / rect.width : 0;
    seek(Math.min(duration, Math.max(0, fraction * duration)));
  };

  return (
    <>
      <div role="group" aria-label="Sound tracks" className="zuradi-tracks">
        {rows.map((i) => {
          const t = tracks[i];
          const isOn = !choices.off.has(i);
          const level = choices.noise[i] ?? 0;
          const percent = Math.round((choices.gain[i] ?? 1) * 100);
          const denoised = trackChoices.copyOf(i);
          return (
            <div key={i} className={`track-row${isOn ? "" : " off"}`}>
              <button
                type="button"
                role="switch"
                aria-checked={isOn}
                className="track-switch"
                title={isOn ? `Leave ${t.label} out of the clip` : `Keep ${t.label} in the clip`}
                onClick={() => trackChoices.toggle(i)}
              >
                <Icon name={isMicrophone(t) ? "mic" : "speaker"} />
                <span className="track-label">{t.label}</span>
                <span className="muted small">{isOn ? "On" : "Off"}</span>
              </button>
              <input
                type="range"
                min={0}
                max={200}
                step={5}
                value={percent}
                disabled={!isOn}
                aria-label={`Volume of ${t.label}`}
                title={`Volume of ${t.label}: ${percent}%. Double-click to reset`}
                onChange={(e) => trackChoices.setTrackGain(i, Number(e.target.value) / 100)}
                onDoubleClick={() => trackChoices.setTrackGain(i, 1)}
              />
              <span className="small track-percent">{percent}%</span>
              <button
                type="button"
                className="btn btn-ghost btn-small"
                disabled={!isOn}
                title={
                  denoised?.state === "failed"
                    ? "Could not make the preview; the clip is still cleaned when saved"
                    : `Noise reduction: ${NOISE_NAMES[level]}. Click to change`
                }
                onClick={() => trackChoices.setLevel(i, (level + 1) % 3)}
              >
                Noise {denoised?.state === "pending" ? "…" : NOISE_NAMES[level]}
              </button>
              <div className="waveform" onPointerDown={seekStrip}>
                {t.waveform ? <img src={assetUrl(t.waveform)} alt="" draggable={false} /> : null}
                <span className="waveform-band" style={{ left: share(start), width: share(end - start) }} />
                <span className="waveform-head" style={{ left: share(playhead) }} />
              </div>
            </div>
          );
        })}
      </div>
      {silent > 0 ? (
        <p className="muted small">
          {choices.showSilent
            ? `${silent} silent ${silent === 1 ? "track" : "tracks"} shown`
            : `${silent} silent ${silent === 1 ? "track is" : "tracks are"} hidden and left out of the clip`}{" "}
          <button type="button" className="btn btn-ghost btn-small" onClick={trackChoices.toggleSilent}>
            {choices.showSilent ? "Hide" : "Show"}
          </button>
        </p>
      ) : null}
    </>
  );
}
