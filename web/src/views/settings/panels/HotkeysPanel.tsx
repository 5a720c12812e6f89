// The Hotkeys, startup & tray panel.

import type { AppSettings, HotkeyAction } from "../../../api/types";
import { FieldRow, Switch } from "../../../kit/controls";
import { conflictCheck, HotkeyField } from "../../../kit/HotkeyRecorder";
import { Panel } from "./Panel";

const HOTKEY_ROWS: { action: HotkeyAction; label: string; field: string; hint?: string }[] = [
  {
    action: "saveClip",
    label: "Save clip",
    field: "Save clip hotkey",
    hint: "Works while the window is hidden or a game has focus.",
  },
  { action: "toggleRecording", label: "Start / stop recording", field: "Recording hotkey" },
  { action: "toggleCapture", label: "Start / stop capture", field: "Capture hotkey" },
  {
    action: "reviewBuffer",
    label: "Zuradi",
    field: "Zuradi hotkey",
    hint: "Opens Kivo on Zuradi, to look back through the buffer.",
  },
];

export function HotkeysPanel({ draft, patch }: { draft: AppSettings; patch: (p: Partial<AppSettings>) => void }) {
  const hotkeys = draft.hotkeys;
  return (
    <Panel title="Hotkeys, startup & tray">
      {HOTKEY_ROWS.filter((r) => r.action !== "reviewBuffer" || "reviewBuffer" in hotkeys).map((r) => (
        <FieldRow key={r.action} label={r.label} hint={r.hint}>
          <HotkeyField
            label={r.field}
            value={hotkeys[r.action] ?? ""}
            validate={conflictCheck(r.action, hotkeys)}
            onChange={(combo) => patch({ hotkeys: { ...hotkeys, [r.action]: combo } })}
          />
        </FieldRow>
      ))}
      <FieldRow
        label="Start capturing on launch"
        hint="Fill the replay buffer as soon as Kivo opens, so clips are ready without touching it."
      >
        <Switch
          label="Start capturing on launch"
          checked={draft.startCaptureOnLaunch}
          onChange={(v) => patch({ startCaptureOnLaunch: v })}
        />
      </FieldRow>
      <FieldRow label="Start with Windows" hint="Open Kivo when you sign in.">
        <Switch
          label="Start with Windows"
          checked={draft.launchAtLogin}
          onChange={(v) => patch({ launchAtLogin: v })}
        />
      </FieldRow>
      <FieldRow
        label="Start in the tray"
        hint="When Kivo starts with Windows, keep the window closed until you open it."
      >
        <Switch
          label="Start in the tray"
          checked={draft.startInTray}
          disabled={!draft.launchAtLogin}
          onChange={(v) => patch({ startInTray: v })}
        />
      </FieldRow>
      <FieldRow
        label="Close to tray"
        hint="Closing the window keeps Kivo running in the tray. Quit from the tray menu."
      >
        <Switch label="Close to tray" checked={draft.closeToTray} onChange={(v) => patch({ closeToTray: v })} />
      </FieldRow>
      <FieldRow label="Minimise to tray" hint="Minimising hides the window from the taskbar.">
        <Switch
          label="Minimise to tray"
          checked={draft.minimizeToTray}
          onChange={(v) => patch({ minimizeToTray: v })}
        />
      </FieldRow>
    </Panel>
  );
}
