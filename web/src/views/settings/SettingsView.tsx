// The Settings view: drafts of the settings and application settings with a save bar, and the
// sections that store at once (screen preview, copy sizes, the account server and upload targets).
// The view keeps the order of the panels, the save bar and the scroll to an asked section; each
// panel is a file of panels/, the account server's section is account/.

import { useEffect, useMemo, useState } from "react";
import type { AppSettings, Settings } from "../../api/types";
import { useApp } from "../../app/AppProvider";
import { useEncoderVerdicts } from "../../capture/useEncoderVerdicts";
import { Spinner } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { canonicalJson, sameRecord } from "../../lib/json";
import { KivoSection } from "./account/KivoSection";
import { AudioPanel } from "./panels/AudioPanel";
import { AutoCapturePanel } from "./panels/AutoCapturePanel";
import { BufferPanel } from "./panels/BufferPanel";
import { CopySizesPanel } from "./panels/CopySizesPanel";
import { FfmpegPanel } from "./panels/FfmpegPanel";
import { HotkeysPanel } from "./panels/HotkeysPanel";
import { LibraryPanel } from "./panels/LibraryPanel";
import { PerformancePanel } from "./panels/PerformancePanel";
import { VideoPanel } from "./panels/VideoPanel";
import { TargetsSection } from "./TargetsSection";
import "./settings.css";

export interface SettingsAnchorProp {
  id: string;
  n: number;
}

export const LOCK_WARNING =
  "Capture is running: display, video, audio and FFmpeg settings are locked until you stop it.";
const SCROLL_AGAIN_MS = [450, 900, 1500];

/** Settings compared without their upload targets, which are saved on their own. */
function withoutTargets(s: Settings): string {
  const { targets: _targets, ...rest } = s;
  return canonicalJson(rest);
}

export function SettingsView({ anchor }: { anchor: SettingsAnchorProp | null }) {
  const { settings, appSettings, status, tools, attempt, toast, saveSettings, saveAppSettings, refreshTools } =
    useApp();
  const verdicts = useEncoderVerdicts(tools);
  const [draft, setDraft] = useState<Settings | null>(null);
  const [appDraftOwn, setAppDraft] = useState<AppSettings | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (settings && !draft) setDraft(settings);
  }, [settings, draft]);
  useEffect(() => {
    if (appSettings && !appDraftOwn) setAppDraft(appSettings);
  }, [appSettings, appDraftOwn]);

  // The ui map is stored at once and always follows the saved record.
  const appDraft = useMemo(
    () => (appDraftOwn && appSettings ? { ...appDraftOwn, ui: appSettings.ui } : appDraftOwn),
    [appDraftOwn, appSettings],
  );
  const ready = !!(draft && appDraft && settings && appSettings);
  const dirty = ready && (withoutTargets(draft!) !== withoutTargets(settings!) || !sameRecord(appDraft, appSettings));

  // The anchor: scroll the asked section to the top, again a few times while the page settles.
  const anchorN = anchor?.n;
  const anchorId = anchor?.id;
  useEffect(() => {
    if (!ready || !anchorId) return;
    let stopped = false;
    const stop = () => {
      stopped = true;
    };
    const go = (smooth: boolean) => {
      if (stopped) return;
      document.getElementById(anchorId)?.scrollIntoView({ behavior: smooth ? "smooth" : "auto", block: "start" });
    };
    window.addEventListener("wheel", stop, true);
    window.addEventListener("pointerdown", stop, true);
    window.addEventListener("keydown", stop, true);
    const frame = requestAnimationFrame(() => go(true));
    const timers = SCROLL_AGAIN_MS.map((ms) => setTimeout(() => go(false), ms));
    return () => {
      cancelAnimationFrame(frame);
      timers.forEach(clearTimeout);
      window.removeEventListener("wheel", stop, true);
      window.removeEventListener("pointerdown", stop, true);
      window.removeEventListener("keydown", stop, true);
    };
  }, [ready, anchorId, anchorN]);

  if (!ready || !draft || !appDraft || !settings || !appSettings) {
    return (
      <div className="waiting">
        <Spinner label="Loading settings" />
        <p className="muted">Loading settings…</p>
      </div>
    );
  }

  const patch = (p: Partial<Settings>) => setDraft((d) => (d ? { ...d, ...p } : d));
  const patchApp = (p: Partial<AppSettings>) => setAppDraft((d) => (d ? { ...d, ...p } : d));

  const save = async () => {
    setSaving(true);
    const record: Settings = { ...draft, targets: settings.targets };
    const s = sameRecord(record, settings) ? settings : await attempt(() => saveSettings(record));
    const appRecord = appDraft;
    const a = sameRecord(appRecord, appSettings)
      ? appRecord
      : await attempt(() => saveAppSettings((latest) => ({ ...appRecord, ui: latest.ui })));
    setSaving(false);
    if (s) setDraft(s);
    if (a) setAppDraft(a);
    if (s && a) toast("success", "Settings saved");
  };

  const discard = () => {
    setDraft(settings);
    setAppDraft(appSettings);
  };

  return (
    <div className="settings-view">
      <header className="settings-header">
        <h1>Settings</h1>
        <p className="muted">Stored on this computer.</p>
      </header>
      {status.capturing ? (
        <div className="settings-lock" role="note">
          <Icon name="warning" />
          {LOCK_WARNING}
        </div>
      ) : null}
      <FfmpegPanel
        draft={draft}
        patch={patch}
        locked={status.capturing}
        tools={tools}
        verdicts={verdicts}
        refreshTools={refreshTools}
        attempt={attempt}
      />
      <LibraryPanel draft={draft} patch={patch} attempt={attempt} />
      <VideoPanel
        draft={draft}
        patch={patch}
        locked={status.capturing}
        encoders={tools?.encoders ?? []}
        verdicts={verdicts}
        running={status.capturing ? status.encoder : null}
      />
      <BufferPanel draft={draft} patch={patch} locked={status.capturing} />
      <PerformancePanel />
      <AudioPanel draft={draft} patch={patch} locked={status.capturing} />
      <AutoCapturePanel draft={draft} patch={patch} />
      <CopySizesPanel />
      <HotkeysPanel draft={appDraft} patch={patchApp} />
      <KivoSection />
      <TargetsSection />
      <div className={`save-bar${dirty ? " shown" : ""}`} aria-hidden={!dirty}>
        <span>You have unsaved changes.</span>
        <button
          type="button"
          className="btn btn-secondary"
          disabled={saving}
          tabIndex={dirty ? 0 : -1}
          onClick={discard}
        >
          Discard
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={saving}
          tabIndex={dirty ? 0 : -1}
          onClick={() => void save()}
        >
          {saving ? <Spinner label="Saving" size={14} /> : <Icon name="check" />}
          Save changes
        </button>
      </div>
    </div>
  );
}
