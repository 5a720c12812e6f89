// Zuradi's snapshot: the one kept when capture stopped, or one frozen now and discarded when Zuradi
// goes (after a running save ends). A snapshot frozen now comes as soon as its video plays; its film
// strip and sound rows follow, each in a "kivo://snapshot-media" event.

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../../api/api";
import { errorMessage, isNotAvailable } from "../../../api/command";
import { onSnapshotMedia, useEventSubscription } from "../../../api/events";
import type { ReviewSnapshot, SnapshotMediaPart } from "../../../api/types";

/** The parts of the snapshot's media still on their way. */
export interface MediaPending {
  filmstrip: boolean;
  audio: boolean;
}
const NOTHING_PENDING: MediaPending = { filmstrip: false, audio: false };

/** The snapshot with the parts told so far filled in. */
function withParts(snap: ReviewSnapshot, parts: SnapshotMediaPart[]): [ReviewSnapshot, MediaPending] {
  let next = snap;
  const pending = { filmstrip: snap.filmstrip.length === 0, audio: snap.audio.length === 0 };
  for (const part of parts) {
    if (part.id !== snap.id) continue;
    if (Array.isArray(part.filmstrip)) {
      next = { ...next, filmstrip: part.filmstrip };
      pending.filmstrip = false;
    }
    if (Array.isArray(part.audio)) {
      next = { ...next, audio: part.audio };
      pending.audio = false;
    }
  }
  return [next, pending];
}

export type Phase =
  { kind: "loading" } | { kind: "ready"; snapshot: ReviewSnapshot } | { kind: "error"; message: string };

export function useZuradiSnapshot(keptGiven: ReviewSnapshot | null, begin: (durationSeconds: number) => void) {
  // Each Zuradi works on what it was given when it was created.
  const [kept] = useState(keptGiven);
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [pending, setPending] = useState<MediaPending>(NOTHING_PENDING);
  const ownId = useRef<string | null>(null);
  // Parts told for a snapshot not answered yet (or not this Zuradi's), kept until the answer comes.
  const parts = useRef<SnapshotMediaPart[]>([]);
  const gone = useRef(false);
  const saving = useRef(false);
  const discardLater = useRef(false);

  const discardOwn = useCallback(() => {
    const id = ownId.current;
    ownId.current = null;
    if (id) api.bufferDiscard(id).catch(() => undefined);
  }, []);

  useEventSubscription(onSnapshotMedia, (part) => {
    if (!part || typeof part.id !== "string" || kept) return;
    if (ownId.current !== part.id) {
      parts.current.push(part);
      return;
    }
    setPhase((p) => {
      if (p.kind !== "ready" || p.snapshot.id !== part.id) return p;
      return { kind: "ready", snapshot: withParts(p.snapshot, [part])[0] };
    });
    setPending((was) => ({
      filmstrip: was.filmstrip && !Array.isArray(part.filmstrip),
      audio: was.audio && !Array.isArray(part.audio),
    }));
  });

  useEffect(() => {
    gone.current = false;
    const accept = (snap: ReviewSnapshot) => {
      begin(Number.isFinite(snap.durationSeconds) && snap.durationSeconds > 0 ? snap.durationSeconds : 0);
      setPhase({ kind: "ready", snapshot: snap });
    };
    if (kept) {
      accept(kept);
    } else {
      api.bufferSnapshot().then(
        (snap) => {
          if (gone.current) {
            api.bufferDiscard(snap.id).catch(() => undefined);
            return;
          }
          ownId.current = snap.id;
          const [filled, stillPending] = withParts(snap, parts.current);
          parts.current = [];
          setPending(stillPending);
          accept(filled);
        },
        (err) => {
          if (gone.current) return;
          setPhase({
            kind: "error",
            message: isNotAvailable(err) ? "Zuradi is not available in this build." : errorMessage(err),
          });
        },
      );
    }
    return () => {
      gone.current = true;
      if (saving.current) discardLater.current = true;
      else discardOwn();
    };
    // Zuradi is created fresh for each opening; its inputs at creation are the ones that count.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  /** Marks a save as running: should Zuradi go meanwhile, an own snapshot is discarded only at its release. */
  const hold = () => {
    saving.current = true;
  };
  const release = () => {
    saving.current = false;
    if (discardLater.current) {
      discardLater.current = false;
      discardOwn();
    }
  };

  const snapshot = phase.kind === "ready" ? phase.snapshot : null;
  return { kept, phase, snapshot, pending, gone, hold, release };
}
