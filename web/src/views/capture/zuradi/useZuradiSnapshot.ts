// Zuradi's snapshot: the one kept when capture stopped, or one frozen now and discarded when Zuradi
// goes (after a running save ends).

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../../api/api";
import { errorMessage, isNotAvailable } from "../../../api/command";
import type { ReviewSnapshot } from "../../../api/types";

export type Phase =
  { kind: "loading" } | { kind: "ready"; snapshot: ReviewSnapshot } | { kind: "error"; message: string };

export function useZuradiSnapshot(keptGiven: ReviewSnapshot | null, begin: (durationSeconds: number) => void) {
  // Each Zuradi works on what it was given when it was created.
  const [kept] = useState(keptGiven);
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const ownId = useRef<string | null>(null);
  const gone = useRef(false);
  const saving = useRef(false);
  const discardLater = useRef(false);

  const discardOwn = useCallback(() => {
    const id = ownId.current;
    ownId.current = null;
    if (id) api.bufferDiscard(id).catch(() => undefined);
  }, []);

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
          accept(snap);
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
  return { kept, phase, snapshot, gone, hold, release };
}
