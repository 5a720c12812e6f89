// Zuradi's keys: Escape closes, I and O mark in and out at the playhead, Space plays and pauses.
// Keys typed into a field, or meant for a dialog or menu, are left alone.

import { useEffect, useRef, type RefObject } from "react";

interface KeyActions {
  ready: boolean;
  saving: boolean;
  close: () => void;
  togglePlay: () => void;
  setIn: (t: number) => void;
  setOut: (t: number) => void;
}

export function useZuradiKeys(actions: KeyActions, video: RefObject<HTMLVideoElement>) {
  const latest = useRef(actions);
  latest.current = actions;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
      const focus = document.activeElement;
      if (focus instanceof HTMLInputElement && !["range", "checkbox", "radio", "button"].includes(focus.type)) return;
      if (focus instanceof HTMLTextAreaElement || focus instanceof HTMLSelectElement) return;
      if (document.querySelector('[role="dialog"][aria-modal="true"], [role="menu"]')) return;
      const keys = latest.current;
      if (e.key === "Escape") {
        if (keys.saving) return;
        e.preventDefault();
        keys.close();
        return;
      }
      if (!keys.ready) return;
      const at = video.current?.currentTime ?? 0;
      if (e.key === "i" || e.key === "I") keys.setIn(at);
      else if (e.key === "o" || e.key === "O") keys.setOut(at);
      else if (e.key === " " && !(focus instanceof HTMLButtonElement)) keys.togglePlay();
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
    // The handler reads the latest actions; the video ref keeps its identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
