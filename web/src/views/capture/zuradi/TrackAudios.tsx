// The sound tracks' audio elements, heard in the preview as the choices say and kept with the video.

import { useEffect } from "react";
import { audible } from "../tracks";
import type { TrackChoicesState } from "./useTrackChoices";
import type { Player } from "./useZuradiPlayer";

export function TrackAudios({ trackChoices, player }: { trackChoices: TrackChoicesState; player: Player }) {
  const { tracks, choices } = trackChoices;
  const { audios, video, volume } = player;
  const trackVolume = (i: number) => Math.min(1, Math.max(0, volume * (choices.gain[i] ?? 1)));
  return (
    <>
      {tracks.map((_track, i) => (
        <audio
          key={i}
          ref={(el) => {
            audios.current[i] = el;
          }}
          src={trackChoices.trackSource(i)}
          preload="auto"
          muted={!audible(tracks, choices, i)}
          onLoadedMetadata={(e) => {
            const a = e.currentTarget;
            const v = video.current;
            try {
              if (v) {
                a.currentTime = v.currentTime;
                a.playbackRate = v.playbackRate;
              }
              a.volume = trackVolume(i);
              if (v && !v.paused) void a.play()?.catch?.(() => undefined);
            } catch {
              // ignored
            }
          }}
        />
      ))}
      <TrackVolumes audios={audios} volumes={tracks.map((_, i) => trackVolume(i))} />
    </>
  );
}

/** Keeps each track element's volume at the player volume times the track's gain. */
function TrackVolumes({ audios, volumes }: { audios: { current: Array<HTMLAudioElement | null> }; volumes: number[] }) {
  const key = volumes.join(",");
  useEffect(() => {
    volumes.forEach((v, i) => {
      const a = audios.current[i];
      if (a) a.volume = v;
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return null;
}
