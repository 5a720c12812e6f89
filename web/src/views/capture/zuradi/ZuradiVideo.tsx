// Zuradi's video with its bar: play and pause, time, position and volume.

import { useState } from "react";
import type { ReviewSnapshot } from "../../../api/types";
import { Spinner } from "../../../kit/controls";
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
  const src = assetUrl(preview ? preview.path : snapshot.path);
  // Until the video has its first picture at the moment it opens on, the film strip's picture of
  // that moment (once there is one) stands in, with a sign that the video is on its way. The picture
  // counts as there once the video has data and is not on its way to another moment: a picture
  // taken before the opening seek ends would leave the player black meanwhile.
  const [shown, setShown] = useState<string | null>(null);
  const poster = preview ? undefined : posterFor(snapshot.filmstrip, playhead, duration);
  const showIfPainted = () => {
    if (!player.video.current?.seeking) setShown(src);
  };
  return (
    <div className="zuradi-player">
      <div className="zuradi-screen">
        {shown !== src ? (
          <>
            {poster ? <img className="zuradi-player-standin" src={assetUrl(poster)} alt="" /> : null}
            <div className="zuradi-player-loading" role="status">
              <Spinner label="Opening the video" size={14} />
              <span>Opening the video…</span>
            </div>
          </>
        ) : null}
        <video
          ref={player.video}
          src={src}
          poster={poster ? assetUrl(poster) : undefined}
          preload="auto"
          onLoadedData={showIfPainted}
          onCanPlay={showIfPainted}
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
          onSeeked={() => {
            syncAll(null);
            setShown(src);
          }}
          onRateChange={() => syncAll(null)}
        />
      </div>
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

/** The film strip's picture nearest to `time`: the strip samples the video evenly, in time order. */
export function posterFor(filmstrip: string[], time: number, duration: number): string | undefined {
  if (filmstrip.length === 0) return undefined;
  if (!(duration > 0)) return filmstrip[0];
  const k = Math.floor((Math.max(0, time) / duration) * filmstrip.length);
  return filmstrip[Math.min(filmstrip.length - 1, k)];
}
