// Zuradi's sound tracks: which rows show, which play in the preview, and what a save sends.

import type { SnapshotAudioTrack } from "../../api/types";

export interface TrackChoices {
  /** Indices of the tracks switched off. */
  off: ReadonlySet<number>;
  /** Noise level per index: 0 off, 1 light, 2 strong. */
  noise: Readonly<Record<number, number>>;
  /** Gain per index, 0 to 2. */
  gain: Readonly<Record<number, number>>;
  showSilent: boolean;
}

export interface TrackArgs {
  audio: number[] | null;
  mixFrom: number[] | null;
  denoise: Array<[number, number]> | null;
  gain: Array<[number, number]> | null;
}

export const GAIN_EPSILON = 0.005;

type Track = Pick<SnapshotAudioTrack, "kind" | "silent">;

const on = (c: TrackChoices, i: number) => !c.off.has(i);
const gainOf = (c: TrackChoices, i: number) => c.gain[i] ?? 1;
const noiseOf = (c: TrackChoices, i: number) => c.noise[i] ?? 0;
const changed = (c: TrackChoices, i: number) => noiseOf(c, i) > 0 || Math.abs(gainOf(c, i) - 1) > GAIN_EPSILON;

export function trackTerms(tracks: Track[], c: TrackChoices) {
  const mix = tracks.findIndex((t) => t.kind === "mix");
  const apps = tracks.flatMap((t, i) => (t.kind === "app" && !t.silent ? [i] : []));
  const mixWithApps = mix >= 0 && apps.length > 0;
  const allAppsOn = apps.every((i) => on(c, i));
  const appChanged = apps.some((i) => on(c, i) && changed(c, i));
  const remix = mixWithApps && (!allAppsOn || appChanged);
  return { mix, apps, mixWithApps, allAppsOn, appChanged, remix };
}

/** Whether a track is heard in the preview. */
export function audible(tracks: Track[], c: TrackChoices, i: number): boolean {
  const t = trackTerms(tracks, c);
  if (!t.mixWithApps) return on(c, i);
  if (i === t.mix) return t.allAppsOn && !t.appChanged;
  if (tracks[i]?.kind === "app") return on(c, i) && (!t.allAppsOn || t.appChanged);
  return on(c, i);
}

/** The indices that get a row. */
export function trackRows(tracks: Track[], c: TrackChoices): number[] {
  const t = trackTerms(tracks, c);
  return tracks.flatMap((tr, i) => ((t.mixWithApps && i === t.mix) || (tr.silent && !c.showSilent) ? [] : [i]));
}

/** Silent tracks, not counting a mix that stands for its apps. */
export function silentCount(tracks: Track[], c: TrackChoices): number {
  const t = trackTerms(tracks, c);
  return tracks.filter((tr, i) => tr.silent && !(t.mixWithApps && i === t.mix)).length;
}

/** The sound arguments of a save; all null keeps every track of the snapshot unchanged. */
export function trackArgs(tracks: Track[], c: TrackChoices): TrackArgs {
  const t = trackTerms(tracks, c);
  const kept = (i: number) => on(c, i) && (!tracks[i].silent || c.showSilent);
  const list: number[] = [];
  tracks.forEach((_, i) => {
    if (t.mixWithApps && i === t.mix) {
      if (!t.remix) list.push(i);
    } else if (kept(i)) {
      list.push(i);
    }
  });
  const mixFrom = t.remix ? t.apps.filter((i) => on(c, i)) : null;
  const sent = (i: number) => list.includes(i) || (mixFrom?.includes(i) ?? false);
  const denoise = tracks.flatMap((_, i) =>
    noiseOf(c, i) > 0 && sent(i) ? [[i, noiseOf(c, i)] as [number, number]] : [],
  );
  const gain = tracks.flatMap((_, i) =>
    Math.abs(gainOf(c, i) - 1) > GAIN_EPSILON && sent(i) ? [[i, gainOf(c, i)] as [number, number]] : [],
  );
  const denoiseArg = denoise.length > 0 ? denoise : null;
  const gainArg = gain.length > 0 ? gain : null;
  const audio = t.remix || denoiseArg || gainArg || list.length < tracks.length ? list : null;
  return { audio, mixFrom, denoise: denoiseArg, gain: gainArg };
}
