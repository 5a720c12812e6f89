// The Settings view: drafts of the settings and application settings with a save bar, and the
// sections that store at once (screen preview, copy sizes, the account server and upload targets).
// The view keeps the order of the panels, the save bar and the scroll to an asked section; each
// panel is a file of panels/, the account server's section is account/.

import { useEffect, useRef, useState } from "react";
import type { AppSettings, Settings } from "../../api/types";
import { useApp } from "../../app/AppProvider";
import { appDraftOf, closeWindowNow, draftsDirty, settingsDrafts, useSettingsDrafts } from "../../app/settingsDrafts";
import { useEncoderVerdicts } from "../../capture/useEncoderVerdicts";
import { Spinner } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { Modal } from "../../kit/Modal";
import { sameRecord } from "../../lib/json";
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

export function SettingsView({ anchor }: { anchor: SettingsAnchorProp | null }) {
  const { settings, appSettings, status, tools, attempt, toast, saveSettings, saveAppSettings, refreshTools } =
    useApp();
  const verdicts = useEncoderVerdicts(tools);
  // The drafts outlive the view while they hold changes (see settingsDrafts).
  const drafts = useSettingsDrafts();
  const draft = drafts.settings;
  const [saving, setSaving] = useState(false);
  const setDraft = (s: Settings | null) => settingsDrafts.update(() => ({ settings: s }));
  const setAppDraft = (a: AppSettings | null) => settingsDrafts.update(() => ({ app: a }));

  useEffect(() => {
    if (settings && !drafts.settings) setDraft(settings);
  }, [settings, drafts.settings]);
  useEffect(() => {
    if (appSettings && !drafts.app) setAppDraft(appSettings);
  }, [appSettings, drafts.app]);

  // The ui map is stored at once and always follows the saved record.
  const appDraft = appDraftOf(drafts, appSettings);
  const ready = !!(draft && appDraft && settings && appSettings);
  const dirty = ready && draftsDirty(drafts, settings, appSettings);

  // Leaving the view keeps drafts with changes; drafts without any are dropped, so the next visit
  // starts from the saved records (changed meanwhile elsewhere, for example the clip length).
  const closeAsked = drafts.closeAsked;
  useEffect(() => {
    if (closeAsked && !dirty) settingsDrafts.update(() => ({ closeAsked: false }));
  }, [closeAsked, dirty]);
  const dirtyNow = useRef(dirty);
  dirtyNow.current = dirty;
  useEffect(
    () => () => {
      if (!dirtyNow.current) settingsDrafts.clear();
    },
    [],
  );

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

  const patch = (p: Partial<Settings>) =>
    settingsDrafts.update((d) => ({ settings: d.settings && { ...d.settings, ...p } }));
  const patchApp = (p: Partial<AppSettings>) => settingsDrafts.update((d) => ({ app: d.app && { ...d.app, ...p } }));

  /** Saves both drafts; true when both are saved. */
  const save = async (): Promise<boolean> => {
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
    return !!(s && a);
  };

  const discard = () => {
    setDraft(settings);
    setAppDraft(appSettings);
  };

  const stay = () => settingsDrafts.update(() => ({ closeAsked: false }));
  const closeAfter = async (choice: "save" | "discard") => {
    if (choice === "save") {
      if (!(await save())) return stay();
    } else {
      discard();
    }
    stay();
    await closeWindowNow();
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
      {drafts.closeAsked && dirty ? (
        <Modal
          title="Save your changes before closing?"
          locked={saving}
          onClose={stay}
          footer={
            <>
              <button type="button" className="btn btn-secondary" disabled={saving} onClick={stay}>
                Keep editing
              </button>
              <button
                type="button"
                className="btn btn-secondary"
                disabled={saving}
                onClick={() => void closeAfter("discard")}
              >
                Discard and close
              </button>
              <button
                type="button"
                className="btn btn-primary"
                data-autofocus
                disabled={saving}
                onClick={() => void closeAfter("save")}
              >
                {saving ? <Spinner label="Saving" size={14} /> : <Icon name="check" />}
                Save and close
              </button>
            </>
          }
        >
          <p>Settings has changes that are not saved yet.</p>
        </Modal>
      ) : null}
    </div>
  );
}
