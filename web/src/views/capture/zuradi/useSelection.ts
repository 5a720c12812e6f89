// The frozen buffer's length, the selection in it and the playhead.

import { useCallback, useState } from "react";
import { moveEnd, moveStart } from "../../../kit/RangeTrimmer";

export function useSelection(clipSeconds: number) {
  const [duration, setDuration] = useState(0);
  const [[start, end], setSelection] = useState<[number, number]>([0, 0]);
  const [playhead, setPlayhead] = useState(0);

  /** Starts over on a snapshot of this length: the last clip length selected, the playhead at its start. */
  const begin = useCallback(
    (length: number) => {
      setDuration(length);
      const selectionStart = Math.max(0, length - clipSeconds);
      setSelection([selectionStart, length]);
      setPlayhead(selectionStart);
    },
    // Zuradi is created fresh for each opening; the clip length at creation is the one that counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const setIn = (t: number) => setSelection(([, e]) => [moveStart(t, e), e]);
  const setOut = (t: number) => setSelection(([s]) => [s, moveEnd(t, s, duration)]);

  return { duration, setDuration, start, end, setSelection, playhead, setPlayhead, begin, setIn, setOut };
}
