// Zuradi's choices per sound track: on or off, noise reduction (with its preview copy made on the
// side) and gain, and whether silent tracks are shown.

import { useState } from "react";
import { api } from "../../../api/api";
import type { ReviewSnapshot } from "../../../api/types";
import { assetUrl } from "../../../platform";
import type { TrackChoices } from "../tracks";

/** A track's noise-reduced copy for the preview. */
export type DenoisedCopy = { state: "pending" } | { state: "ready"; path: string } | { state: "failed" };

export function useTrackChoices(snapshot: ReviewSnapshot | null, gone: { readonly current: boolean }) {
  const [off, setOff] = useState<Set<number>>(() => new Set());
  const [noise, setNoise] = useState<Record<number, number>>({});
  const [gain, setGain] = useState<Record<number, number>>({});
  const [showSilent, setShowSilent] = useState(false);
  const [copies, setCopies] = useState<Record<string, DenoisedCopy>>({});
  const tracks = snapshot?.audio ?? [];
  const choices: TrackChoices = { off, noise, gain, showSilent };

  const toggle = (i: number) =>
    setOff((s) => {
      const next = new Set(s);
      if (next.has(i)) next.delete(i);
      else next.add(i);
      return next;
    });

  const setTrackGain = (i: number, value: number) => setGain((m) => ({ ...m, [i]: value }));

  const setLevel = (i: number, level: number) => {
    setNoise((n) => ({ ...n, [i]: level }));
    if (level === 0 || !snapshot) return;
    const key = `${i}:${level}`;
    if (copies[key]) return;
    setCopies((c) => ({ ...c, [key]: { state: "pending" } }));
    api.bufferDenoiseTrack(snapshot.id, i, level).then(
      (path) => !gone.current && setCopies((c) => ({ ...c, [key]: { state: "ready", path } })),
      () => !gone.current && setCopies((c) => ({ ...c, [key]: { state: "failed" } })),
    );
  };

  /** The noise-reduced copy of a track at its chosen level, if one is asked for. */
  const copyOf = (i: number): DenoisedCopy | undefined => {
    const level = noise[i] ?? 0;
    return level > 0 ? copies[`${i}:${level}`] : undefined;
  };

  /** What the preview plays for a track: its noise-reduced copy once made, else the track. */
  const trackSource = (i: number) => {
    const denoised = copyOf(i);
    return assetUrl(denoised?.state === "ready" ? denoised.path : tracks[i].path);
  };

  const toggleSilent = () => setShowSilent((v) => !v);

  return { tracks, choices, toggle, setTrackGain, setLevel, copyOf, trackSource, toggleSilent };
}

export type TrackChoicesState = ReturnType<typeof useTrackChoices>;
