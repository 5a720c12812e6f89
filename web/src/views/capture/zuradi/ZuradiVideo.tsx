// Zuradi's video with its bar: play and pause, time, position and volume.

import type { ReviewSnapshot } from "../../../api/types";
import { Icon } from "../../../kit/Icon";
import { formatDuration } from "../../../lib/format";
import { assetUrl } from "../../../platform";
import type { Player } from "./useZuradiPlayer";

export function ZuradiVideo({
  player,
  snapshot,
  duration,
  playhead,
  withTracks,
  crop,
  maxHeight,
}: {
  player: Player;
  snapshot: ReviewSnapshot;
  duration: number;
  playhead: number;
  /** Whether the sound comes from the track elements rather than the video. */
  withTracks: boolean;
  /** The inset that shows one screen of a combined video. */
  crop: string | null;
  maxHeight: number;
}) {
  const { volume, playing, syncAll, togglePlay } = player;
  const preview = snapshot.previews?.[player.watched];
  return (
    <div className="zuradi-player">
      <video
        ref={player.video}
        src={assetUrl(preview ? preview.path : snapshot.path)}
        preload="auto"
        muted={withTracks || volume === 0}
        style={{ maxHeight, ...(crop ? ({ objectViewBox: crop } as Record<string, string>) : {}) }}
        onClick={togglePlay}
        onLoadedMetadata={player.onMetadata}
        onTimeUpdate={player.onTimeUpdate}
        onPlay={() => player.onPlayState(true)}
        onPause={() => player.onPlayState(false)}
        onWaiting={() => syncAll(false)}
        onEnded={() => player.onPlayState(false)}
        onSeeking={() => syncAll(null)}
        onSeeked={() => syncAll(null)}
        onRateChange={() => syncAll(null)}
      />
      <div className="player-bar">
        <button
          type="button"
          className="btn btn-ghost btn-small"
          aria-label={playing ? "Pause" : "Play"}
          title={playing ? "Pause (Space)" : "Play (Space)"}
          onClick={togglePlay}
        >
          <Icon name={playing ? "pause" : "play"} />
        </button>
        <span className="capture-time">
          {formatDuration(playhead)} / {formatDuration(duration)}
        </span>
        <input
          type="range"
          className="grow"
          aria-label="Position"
          min={0}
          max={duration > 0 ? duration : 1}
          step={0.05}
          value={playhead}
          onChange={(e) => player.seek(Number(e.target.value))}
        />
        <button type="button" className="btn btn-ghost btn-small" onClick={player.toggleMute}>
          <Icon name={volume === 0 ? "muted" : "speaker"} />
          {volume === 0 ? "Unmute" : "Mute"}
        </button>
        <input
          type="range"
          aria-label="Volume"
          min={0}
          max={1}
          step={0.05}
          value={volume}
          onChange={(e) => player.setVolume(Number(e.target.value))}
        />
      </div>
    </div>
  );
}
