// When Zuradi opens and closes: the snapshot kept when capture stopped, requests from the frame and
// the deck's button. Each opening makes a fresh Zuradi.

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api/api";
import type { EngineStatus, ReviewSnapshot } from "../../api/types";
import type { AppCoreValue } from "../../app/AppProvider";

export function useZuradiOpening({
  reviewRequest,
  status,
  bufferedSeconds,
  alive,
  toast,
}: {
  reviewRequest: number;
  status: EngineStatus;
  bufferedSeconds: number;
  alive: { readonly current: boolean };
  toast: AppCoreValue["toast"];
}) {
  const [kept, setKept] = useState<ReviewSnapshot | null>(null);
  const [open, setOpen] = useState(false);
  const [instance, setInstance] = useState(0);
  const handledRequest = useRef(0);
  const statusRef = useRef(status);
  statusRef.current = status;
  const openRef = useRef(open);
  openRef.current = open;
  const capturing = status.capturing;

  // The kept snapshot: when shown and whenever capture starts or stops; only the newest answer counts.
  const keptSeq = useRef(0);
  const askKept = useCallback(async (): Promise<ReviewSnapshot | null> => {
    const mine = ++keptSeq.current;
    const answer = await api.bufferKept().catch(() => null);
    if (alive.current && mine === keptSeq.current) setKept(answer ?? null);
    return answer ?? null;
  }, [alive]);
  useEffect(() => {
    void askKept();
  }, [capturing, askKept]);

  // Zuradi requests from the frame, decided with the status of the moment the request came.
  useEffect(() => {
    if (reviewRequest === handledRequest.current) return;
    handledRequest.current = reviewRequest;
    const at = statusRef.current;
    void askKept().then((snapshot) => {
      if (!alive.current) return;
      if (snapshot || (at.capturing && at.bufferedSeconds >= 2)) {
        setOpen(true);
        setInstance((n) => n + 1);
      } else {
        toast(
          "info",
          at.capturing
            ? "The buffer is still filling — try again in a moment."
            : "Start capture to scroll back through the buffer.",
        );
      }
    });
  }, [reviewRequest, askKept, alive, toast]);

  const available = (capturing && bufferedSeconds >= 2) || (!!kept && !capturing);
  const toggle = () => {
    if (open) setOpen(false);
    else {
      setOpen(true);
      setInstance((n) => n + 1);
    }
  };
  const close = () => setOpen(false);
  const refresh = () => setInstance((n) => n + 1);

  return { kept, open, openRef, instance, available, toggle, close, refresh };
}
