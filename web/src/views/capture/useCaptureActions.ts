// The deck's actions: start and stop capture, save the last moments, record. One runs at a time.

import { useCallback, useRef, useState, type MouseEvent } from "react";
import { api } from "../../api/api";
import type { AppCoreValue } from "../../app/AppProvider";
import { openMenuAt, type MenuEntry } from "../../kit/ContextMenu";
import { lengthText, type ScreenToSave } from "./derive";

export type Busy = null | "capture" | "clip" | "recording";

export function useCaptureActions({
  app,
  capturing,
  recording,
  clipSeconds,
  screensToSave,
  alive,
}: {
  app: Pick<AppCoreValue, "attempt" | "setStatus">;
  capturing: boolean;
  recording: boolean;
  clipSeconds: number;
  screensToSave: ScreenToSave[] | null;
  alive: { readonly current: boolean };
}) {
  const { attempt, setStatus } = app;
  const [busy, setBusy] = useState<Busy>(null);
  const busyRef = useRef<Busy>(null);

  const run = useCallback(
    async (name: Exclude<Busy, null>, work: () => Promise<unknown>) => {
      if (busyRef.current) return;
      busyRef.current = name;
      setBusy(name);
      try {
        await attempt(work);
      } finally {
        busyRef.current = null;
        if (alive.current) setBusy(null);
      }
    },
    [attempt, alive],
  );

  const toggleCapture = () =>
    void run("capture", async () => setStatus(await (capturing ? api.stopCapture() : api.startCapture())));

  const saveOnce = (displaysArg: string[] | null) => void run("clip", () => api.saveClip(clipSeconds, displaysArg));

  const saveClip = (e: MouseEvent<HTMLButtonElement>) => {
    const screens = screensToSave;
    if (!screens) {
      saveOnce(null);
      return;
    }
    const rect = e.currentTarget.getBoundingClientRect();
    const group = screens.length === 2 ? "Both screens" : `All ${screens.length} screens`;
    const entries: MenuEntry[] = [
      `Save the last ${lengthText(clipSeconds)} of`,
      { label: `${group} in one video`, icon: "save", run: () => saveOnce(null) },
      {
        label: `${group}, a video each`,
        icon: "film",
        run: () =>
          void run("clip", async () => {
            for (const s of screens) await api.saveClip(clipSeconds, [s.id]);
          }),
      },
      ...screens.map((s) => ({ label: `Only ${s.name}`, icon: "monitor" as const, run: () => saveOnce([s.id]) })),
    ];
    openMenuAt(rect.left, rect.bottom + 4, entries);
  };

  const toggleRecording = () =>
    void run("recording", async () => {
      if (recording) await api.stopRecording();
      else setStatus(await api.startRecording());
      setStatus(await api.getStatus());
    });

  return { busy, toggleCapture, saveClip, toggleRecording };
}
