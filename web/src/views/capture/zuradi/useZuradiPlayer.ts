// Zuradi's player: the video, the sound tracks kept in step with it, volume, seeking, playing the
// selection and the screen watched.

import { useCallback, useEffect, useRef, useState } from "react";
import type { ReviewSnapshot } from "../../../api/types";
import { MIN_SELECTION } from "../../../kit/RangeTrimmer";
import { CLOSE, DRIFT } from "./constants";
import type { useSelection } from "./useSelection";

export function useZuradiPlayer(selection: ReturnType<typeof useSelection>, snapshot: ReviewSnapshot | null) {
  const { duration, setDuration, start, end, setSelection, setPlayhead } = selection;
  const [playing, setPlaying] = useState(false);
  const [volume, setVolumeState] = useState(1);
  const [watched, setWatched] = useState(0);
  const lastVolume = useRef(1);
  const stopMark = useRef<number | null>(null);
  const resumeAt = useRef<number | null>(null);
  const video = useRef<HTMLVideoElement>(null);
  const audios = useRef<Array<HTMLAudioElement | null>>([]);

  useEffect(
    () => () => {
      for (const a of audios.current) a?.pause();
    },
    [],
  );

  const syncAll = useCallback((play: boolean | null) => {
    const v = video.current;
    if (!v) return;
    for (const a of audios.current) {
      if (!a) continue;
      try {
        a.currentTime = v.currentTime;
        a.playbackRate = v.playbackRate;
        if (play === true) void a.play()?.catch?.(() => undefined);
        if (play === false) a.pause();
      } catch {
        // playback failures are ignored
      }
    }
  }, []);

  /** Where the video is now. */
  const now = () => video.current?.currentTime ?? selection.playhead;

  const seek = (t: number) => {
    stopMark.current = null;
    if (video.current) video.current.currentTime = t;
    setPlayhead(t);
  };
  const togglePlay = () => {
    stopMark.current = null;
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play()?.catch?.(() => undefined);
    else v.pause();
  };
  const playSelection = () => {
    const v = video.current;
    if (!v) return;
    v.currentTime = start;
    setPlayhead(start);
    stopMark.current = end;
    void v.play()?.catch?.(() => undefined);
  };
  const setVolume = (next: number) => {
    if (next > 0) lastVolume.current = next;
    setVolumeState(next);
  };
  const toggleMute = () => setVolume(volume === 0 ? lastVolume.current : 0);
  /** Shows another screen's preview, going on from the same moment. */
  const watch = (index: number) => {
    if (index === watched) return;
    resumeAt.current = now();
    setWatched(index);
  };

  useEffect(() => {
    if (video.current) video.current.volume = Math.min(1, Math.max(0, volume));
  }, [volume, snapshot]);

  const onMetadata = () => {
    const v = video.current;
    if (!v) return;
    let length = duration;
    if (Number.isFinite(v.duration) && v.duration > 0 && Math.abs(v.duration - duration) > CLOSE) {
      length = v.duration;
      setDuration(length);
      setSelection(([s, e]) => [Math.min(s, Math.max(0, length - MIN_SELECTION)), Math.min(e, length)]);
    }
    const at = resumeAt.current ?? Math.min(start, length);
    resumeAt.current = null;
    try {
      v.currentTime = at;
    } catch {
      // ignored
    }
  };
  const onTimeUpdate = () => {
    const v = video.current;
    if (!v) return;
    setPlayhead(v.currentTime);
    if (stopMark.current !== null && v.currentTime >= stopMark.current) {
      stopMark.current = null;
      v.pause();
    }
    if (!v.paused) {
      for (const a of audios.current) {
        if (!a) continue;
        if (Math.abs(a.currentTime - v.currentTime) > DRIFT) a.currentTime = v.currentTime;
        if (a.playbackRate !== v.playbackRate) a.playbackRate = v.playbackRate;
      }
    }
  };
  /** The video started or stopped: the tracks follow. */
  const onPlayState = (isPlaying: boolean) => {
    setPlaying(isPlaying);
    syncAll(isPlaying);
  };

  return {
    video,
    audios,
    playing,
    volume,
    watched,
    now,
    seek,
    togglePlay,
    playSelection,
    setVolume,
    toggleMute,
    watch,
    syncAll,
    onMetadata,
    onTimeUpdate,
    onPlayState,
  };
}

export type Player = ReturnType<typeof useZuradiPlayer>;
