// Saving from Zuradi: the selection as one clip, a clip per screen or one screen's clip, with its
// title and sound choices; then copied to the clipboard or as a link if asked.

import { useState } from "react";
import { api } from "../../../api/api";
import { errorMessage } from "../../../api/command";
import type { LibraryItem, ReviewSnapshot, SnapshotAudioTrack } from "../../../api/types";
import { useCopyAtSize } from "../../../clips/useCopyAtSize";
import { MIN_SELECTION } from "../../../kit/RangeTrimmer";
import { useLinkActions } from "../../../share/links";
import type { ScreenToSave } from "../derive";
import { trackArgs, type TrackChoices } from "../tracks";
import { EACH } from "./constants";

/** What follows a save: a copy at a size limit, or the clip's link. */
export type AfterSave = { kind: "copy"; limit: number | null } | { kind: "link" };

export function useZuradiSave({
  snapshot,
  tracks,
  choices,
  screens,
  start,
  end,
  gone,
  hold,
  release,
}: {
  snapshot: ReviewSnapshot | null;
  tracks: SnapshotAudioTrack[];
  choices: TrackChoices;
  screens: ScreenToSave[] | null;
  start: number;
  end: number;
  gone: { readonly current: boolean };
  hold: () => void;
  release: () => void;
}) {
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [saved, setSaved] = useState<LibraryItem[]>([]);
  const [title, setTitle] = useState("");
  /** "" for the screens in one video, EACH for a video each, or one screen's id. */
  const [choice, setChoice] = useState("");
  const copy = useCopyAtSize();
  const newest = saved[0] ?? null;
  const link = useLinkActions(newest);
  const canSave = !!snapshot && !saving && end - start >= MIN_SELECTION;

  const save = async (after?: AfterSave) => {
    if (!canSave || !snapshot) return;
    hold();
    setSaving(true);
    setFailure(null);
    const name = title.trim();
    const args = trackArgs(tracks, choices);
    const each = choice === EACH && !!screens && screens.length > 0;
    const runs = each
      ? screens!.map((s) => ({ displays: [s.id], name: name ? `${name} (${s.name})` : "" }))
      : [{ displays: choice && choice !== EACH ? [choice] : null, name }];
    try {
      for (const r of runs) {
        let item = await api.bufferSaveRange(
          snapshot.id,
          start,
          end,
          false,
          r.displays,
          args.audio,
          args.mixFrom,
          args.denoise,
          args.gain,
        );
        if (r.name) item = await api.libraryRename(item.id, r.name).catch(() => item);
        if (!gone.current) setSaved((s) => [item, ...s]);
        if (!each && after?.kind === "copy") await copy.copyFile(item, after.limit);
        if (!each && after?.kind === "link") void link.copyLink(item);
      }
      if (!gone.current) setTitle("");
    } catch (err) {
      if (!gone.current) setFailure(errorMessage(err));
    } finally {
      if (!gone.current) setSaving(false);
      release();
    }
  };

  return { saving, failure, saved, newest, title, setTitle, choice, setChoice, canSave, save, copy, link };
}

export type ZuradiSave = ReturnType<typeof useZuradiSave>;
