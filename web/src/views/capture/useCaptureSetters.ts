// The Capture view's changes to the settings: lengths, what to record, screens, window, area,
// automatic start and hotkeys. Every setter keeps its identity, so memoised parts given one are
// left alone by status events.

import type { AutoCapture, DisplayInfo, HotkeyAction, Settings, WindowInfo } from "../../api/types";
import type { AppCoreValue } from "../../app/AppProvider";
import { useStableCallback } from "../../kit/hooks";
import { defaultArea } from "./areas";
import type { Derived, Source } from "./derive";

export function useCaptureSetters({
  app,
  settings,
  capturing,
  derived,
  selectedScreens,
  displays,
  clipChoice,
  setClipChoice,
}: {
  app: Pick<AppCoreValue, "attempt" | "saveSettings" | "saveAppSettings" | "toast">;
  settings: Settings | null;
  capturing: boolean;
  derived: Derived;
  selectedScreens: string[];
  displays: DisplayInfo[] | null;
  clipChoice: number | null;
  setClipChoice: (seconds: number) => void;
}) {
  const { attempt, saveSettings, saveAppSettings, toast } = app;

  const setKeys = useStableCallback((patch: Partial<Settings>) => {
    if (!settings) return;
    const changed = (Object.keys(patch) as Array<keyof Settings>).some((k) => {
      const v = patch[k];
      return (v !== null && typeof v === "object") || settings[k] !== v;
    });
    if (!changed) return;
    void attempt(() => saveSettings((latest) => ({ ...latest, ...patch })));
  });

  const saveAuto = useStableCallback((patch: Partial<AutoCapture>) => {
    if (!settings) return;
    void attempt(() => saveSettings((latest) => ({ ...latest, autoCapture: { ...latest.autoCapture, ...patch } })));
  });

  const pickClip = useStableCallback((n: number) => {
    setClipChoice(n);
    if (settings && n !== settings.clipSeconds) setKeys({ clipSeconds: Math.min(n, settings.bufferSeconds) });
  });
  const pickBuffer = useStableCallback((n: number) => {
    if (!settings || n === settings.bufferSeconds) return;
    if (clipChoice !== null && clipChoice > n) setClipChoice(n);
    setKeys({ bufferSeconds: n, clipSeconds: Math.min(settings.clipSeconds, n) });
  });

  const chooseSource = useStableCallback((next: Source) => {
    if (capturing || !settings || next === derived.source) return;
    const patch: Partial<Settings> = { captureSource: next };
    if (next === "area" && !settings.captureArea) {
      const list = displays ?? [];
      const display = list.find((x) => x.id === derived.displayId) ?? list.find((x) => x.primary) ?? list[0];
      if (display) patch.captureArea = defaultArea(display);
    }
    setKeys(patch);
  });

  const saveScreens = (ids: string[]) => {
    if (capturing || !settings || ids.length === 0) return;
    const patch: Partial<Settings> = { displayId: ids[0] };
    if (derived.severalSupported) {
      patch.displayIds = ids;
      patch.multiDisplayOutput = "combined";
    }
    setKeys(patch);
  };
  const pickScreen = useStableCallback((id: string) => saveScreens([id]));
  const toggleScreen = useStableCallback((id: string) => {
    const next = selectedScreens.includes(id) ? selectedScreens.filter((x) => x !== id) : [...selectedScreens, id];
    const order = (displays ?? []).map((x) => x.id);
    saveScreens(order.filter((x) => next.includes(x)));
  });

  const chooseWindow = useStableCallback((w: WindowInfo) =>
    setKeys({ captureWindow: { id: w.id, exe: w.exe, title: w.title, name: w.name } }),
  );
  const setArea = useStableCallback((area: Settings["captureArea"]) => setKeys({ captureArea: area }));

  const onHotkey = useStableCallback(
    (action: HotkeyAction, combination: string) =>
      void attempt(() =>
        saveAppSettings((latest) => ({ ...latest, hotkeys: { ...latest.hotkeys, [action]: combination } })),
      ).then((saved) => {
        if (saved) toast("success", combination ? `Hotkey set to ${combination}` : "Hotkey cleared");
      }),
  );

  return {
    setKeys,
    saveAuto,
    pickClip,
    pickBuffer,
    chooseSource,
    pickScreen,
    toggleScreen,
    chooseWindow,
    setArea,
    onHotkey,
  };
}
