// The Settings view: drafts of the settings and application settings with a save bar, and the
// sections that store at once (screen preview, copy sizes, the account server and upload targets).

import { useEffect, useId, useMemo, useState, type ReactNode } from "react";
import { api } from "../../api/api";
import { errorMessage, toCommandError } from "../../api/command";
import type {
  AppSettings,
  EncoderVerdict,
  AudioApp,
  AudioDevices,
  AutoCapture,
  AutoCaptureSupport,
  HotkeyAction,
  Settings,
} from "../../api/types";
import { useApp } from "../../app/AppProvider";
import { useUiPreference } from "../../app/prefs";
import { DEFAULT_COPY_SIZES, MAX_COPY_SIZES, readCopySizes, type CopySize } from "../../clips/copySizes";
import { FieldRow, PathField, Segmented, Spinner, Switch } from "../../kit/controls";
import { conflictCheck, HotkeyField } from "../../kit/HotkeyRecorder";
import { Icon } from "../../kit/Icon";
import { DurationField, NumberField } from "../../kit/NumberField";
import { formatBytes, platformGuess } from "../../lib/format";
import { canonicalJson, sameRecord } from "../../lib/json";
import { openDialog } from "../../platform";
import { encoderOptions, fpsOptions } from "../capture/derive";
import { useEncoderVerdicts } from "../capture/useEncoderVerdicts";
import { bufferPlacement, captureEstimate, useBufferRoom } from "../capture/estimate";
import { autoCaptureSupported } from "../capture/sound";
import { AutoStartSection } from "../capture/SoundControls";
import { KivoSection } from "./KivoSection";
import { TargetsSection } from "./TargetsSection";
import "./settings.css";

export interface SettingsAnchorProp {
  id: string;
  n: number;
}

export const LOCK_WARNING =
  "Capture is running: display, video, audio and FFmpeg settings are locked until you stop it.";
const RESOLUTIONS = [2160, 1440, 1080, 900, 720, 480];
const INPUT_KINDS = /grab|avfoundation|kmsgrab|lavfi/;
const H264 = /^(h264_|libx264|libopenh264)/;
const SCROLL_AGAIN_MS = [450, 900, 1500];

/** Settings compared without their upload targets, which are saved on their own. */
function withoutTargets(s: Settings): string {
  const { targets: _targets, ...rest } = s;
  return canonicalJson(rest);
}

function Panel({ id, title, children }: { id?: string; title: string; children: ReactNode }) {
  const headingId = useId();
  return (
    <section id={id} className="settings-panel" aria-labelledby={headingId}>
      <h2 id={headingId}>{title}</h2>
      {children}
    </section>
  );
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

type Patch = (p: Partial<Settings>) => void;
type Attempt = <T>(work: () => Promise<T>) => Promise<T | undefined>;

function FfmpegPanel({
  draft,
  patch,
  locked,
  tools,
  verdicts,
  refreshTools,
  attempt,
}: {
  draft: Settings;
  patch: Patch;
  locked: boolean;
  tools: ReturnType<typeof useApp>["tools"];
  verdicts: EncoderVerdict[];
  refreshTools: () => Promise<unknown>;
  attempt: Attempt;
}) {
  const [detecting, setDetecting] = useState(false);
  const id = useId();
  const browse = async () => {
    const windows = platformGuess() === "windows";
    const chosen = await attempt(() =>
      openDialog({
        title: "Choose the FFmpeg executable",
        multiple: false,
        directory: false,
        filters: windows ? [{ name: "FFmpeg", extensions: ["exe"] }] : undefined,
        // The executable set now, else the one found on the PATH, selected in its folder.
        defaultPath: draft.ffmpegPath || tools?.ffmpeg || undefined,
      }),
    );
    if (typeof chosen === "string") patch({ ffmpegPath: chosen });
  };
  const h264 = (tools?.encoders ?? []).filter((e) => H264.test(e));
  const inputs = (tools?.inputs ?? []).filter((i) => INPUT_KINDS.test(i));
  return (
    <Panel title="FFmpeg">
      <FieldRow label="FFmpeg executable" hint="Leave empty to use ffmpeg next to the app or on PATH." htmlFor={id}>
        <PathField
          id={id}
          placeholder="Auto-detect"
          disabled={locked}
          value={draft.ffmpegPath ?? ""}
          onChange={(e) => patch({ ffmpegPath: e.target.value.trim() === "" ? null : e.target.value })}
        />
        <button type="button" className="btn btn-secondary" disabled={locked} onClick={() => void browse()}>
          Browse…
        </button>
      </FieldRow>
      <div className="tool-report">
        <span className={`pill${tools?.ffmpeg ? " ok" : tools ? " bad" : ""}`}>
          {!tools ? "Detecting…" : tools.ffmpeg ? "FFmpeg found" : "FFmpeg not found"}
        </span>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          disabled={detecting}
          onClick={async () => {
            setDetecting(true);
            await attempt(() => refreshTools());
            setDetecting(false);
          }}
        >
          {detecting ? <Spinner label="Detecting" size={12} /> : <Icon name="refresh" />}
          Detect again
        </button>
      </div>
      {tools?.ffmpeg ? (
        <dl className="tool-facts">
          <dt>Version</dt>
          <dd>{tools.version || "unknown"}</dd>
          <dt>ffmpeg</dt>
          <dd className="path">{tools.ffmpeg}</dd>
          <dt>ffprobe</dt>
          <dd className="path">{tools.ffprobe || "not found — library probing and trim need it"}</dd>
          <dt>H.264 encoders</dt>
          <dd>
            {h264.length
              ? h264.map((e) => {
                  const failed = verdicts.find((v) => v.encoder === e && !v.available);
                  return failed ? (
                    <span
                      key={e}
                      className="tag tag-unavailable"
                      title={failed.reason || "It failed a test encode here."}
                    >
                      {e} · unavailable
                    </span>
                  ) : (
                    <span key={e} className="tag">
                      {e}
                    </span>
                  );
                })
              : "none"}
          </dd>
          <dt>Capture inputs</dt>
          <dd>
            {tools.inputs.length === 0 || inputs.length === 0
              ? "none"
              : inputs.map((i) => (
                  <span key={i} className="tag">
                    {i}
                  </span>
                ))}
          </dd>
        </dl>
      ) : null}
    </Panel>
  );
}

function LibraryPanel({ draft, patch, attempt }: { draft: Settings; patch: Patch; attempt: Attempt }) {
  const id = useId();
  return (
    <Panel title="Library">
      <FieldRow label="Library folder" hint="Clips, recordings, imports and thumbnails are kept here." htmlFor={id}>
        <PathField id={id} value={draft.libraryDir} onChange={(e) => patch({ libraryDir: e.target.value })} />
        <button
          type="button"
          className="btn btn-secondary"
          onClick={async () => {
            const chosen = await attempt(() =>
              openDialog({
                title: "Choose the library folder",
                directory: true,
                multiple: false,
                defaultPath: draft.libraryDir,
              }),
            );
            if (typeof chosen === "string") patch({ libraryDir: chosen });
          }}
        >
          Browse…
        </button>
      </FieldRow>
    </Panel>
  );
}

function VideoPanel({
  draft,
  patch,
  locked,
  encoders,
  verdicts,
  running,
}: {
  draft: Settings;
  patch: Patch;
  locked: boolean;
  encoders: string[];
  verdicts: EncoderVerdict[];
  running: string | null;
}) {
  const ids = { fps: useId(), res: useId(), enc: useId() };
  const estimate = captureEstimate(draft, null, null);
  return (
    <Panel title="Video">
      <FieldRow label="Frame rate" htmlFor={ids.fps}>
        <select
          id={ids.fps}
          disabled={locked}
          value={String(draft.fps)}
          onChange={(e) => patch({ fps: Number(e.target.value) })}
        >
          {fpsOptions(draft.fps).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow label="Resolution cap" hint="Downscale larger displays to this height." htmlFor={ids.res}>
        <select
          id={ids.res}
          disabled={locked}
          value={draft.maxHeight === null ? "" : String(draft.maxHeight)}
          onChange={(e) => patch({ maxHeight: e.target.value === "" ? null : Number(e.target.value) })}
        >
          <option value="">Native</option>
          {[
            ...RESOLUTIONS,
            ...(draft.maxHeight !== null && !RESOLUTIONS.includes(draft.maxHeight) ? [draft.maxHeight] : []),
          ].map((h) => (
            <option key={h} value={String(h)}>
              {h}p
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow
        label="Quality"
        hint={`Higher quality makes larger files. These settings: about ${(estimate.bitsPerSecond / 1_000_000).toFixed(1)} Mbit/s, ${formatBytes(
          estimate.hourBytes,
        )} per hour of recording. ${estimate.load}.`}
      >
        <Segmented
          label="Quality"
          disabled={locked}
          value={draft.quality}
          onChange={(quality) => patch({ quality })}
          options={[
            { value: "low", label: "Low" },
            { value: "medium", label: "Medium" },
            { value: "high", label: "High" },
          ]}
        />
      </FieldRow>
      <FieldRow label="Encoder" hint="Auto picks a working hardware encoder, else libx264." htmlFor={ids.enc}>
        <select
          id={ids.enc}
          disabled={locked}
          value={draft.encoder}
          onChange={(e) => patch({ encoder: e.target.value })}
        >
          {encoderOptions(encoders, draft.encoder, running, verdicts).map((o) => (
            <option key={o.value} value={o.value} title={o.title}>
              {o.label}
            </option>
          ))}
        </select>
      </FieldRow>
      <EncoderNote setting={draft.encoder} running={running} verdicts={verdicts} />
    </Panel>
  );
}

/** Says why the chosen encoder cannot work here, and which encoder capture uses now. */
function EncoderNote({
  setting,
  running,
  verdicts,
}: {
  setting: string;
  running: string | null;
  verdicts: EncoderVerdict[];
}) {
  const failed = verdicts.find((v) => v.encoder === setting && !v.available);
  if (!failed && !running) return null;
  return (
    <p className={failed ? "warning" : "muted"} role={failed ? "note" : undefined}>
      {failed ? (
        <>
          <Icon name="warning" /> {setting} is not available here: {failed.reason || "it failed a test encode"}.{" "}
        </>
      ) : null}
      {running ? `In use now: ${running}.` : failed ? "Capture will use another encoder." : null}
    </p>
  );
}

function BufferPanel({ draft, patch, locked }: { draft: Settings; patch: Patch; locked: boolean }) {
  const ids = { buffer: useId(), clip: useId(), part: useId() };
  const estimate = captureEstimate(draft, null, null);
  const room = useBufferRoom(`${draft.bufferSeconds}:${draft.bufferStorage}`);
  const place = bufferPlacement(draft.bufferStorage, estimate.bufferBytes, estimate.bufferBytesHigh, room);
  return (
    <Panel title="Replay buffer & recording">
      <FieldRow
        label="Buffer length"
        htmlFor={`${ids.buffer}-h`}
        hint={`How far back a clip can reach, as long as you like. About ${formatBytes(estimate.bufferBytes)} at these settings (up to ${formatBytes(
          estimate.bufferBytesHigh,
        )} in a fast game), kept ${place.where === "memory" ? "in memory" : "on disk"}.`}
      >
        <DurationField
          id={ids.buffer}
          value={draft.bufferSeconds}
          min={15}
          onChange={(bufferSeconds) => patch({ bufferSeconds })}
        />
      </FieldRow>
      {draft.bufferStorage ? (
        <FieldRow
          label="Keep the buffer"
          hint="In memory nothing is written to the drive until you save a clip, but the buffer's size is added to Kivo's memory use. On disk memory stays flat and the drive is written to the whole time capture is on. Auto uses memory while the buffer is small."
        >
          <Segmented
            label="Keep the buffer"
            disabled={locked}
            value={draft.bufferStorage}
            onChange={(bufferStorage) => patch({ bufferStorage })}
            options={[
              { value: "auto", label: "Auto" },
              { value: "memory", label: "In memory" },
              { value: "disk", label: "On disk" },
            ]}
          />
        </FieldRow>
      ) : null}
      {place.warning ? (
        <p className="settings-warning" role="note">
          <Icon name="warning" />
          {place.warning}
        </p>
      ) : null}
      <FieldRow
        label="Default clip length"
        hint="Used by the hotkey and tray (up to the buffer length)."
        htmlFor={ids.clip}
      >
        <NumberField
          id={ids.clip}
          label="Default clip length"
          value={draft.clipSeconds}
          min={1}
          max={Math.max(1, draft.bufferSeconds)}
          unit="s"
          onChange={(clipSeconds) => patch({ clipSeconds })}
        />
      </FieldRow>
      <FieldRow
        label="Recording part length"
        hint="Long recordings are flushed to disk in parts of this size."
        htmlFor={ids.part}
      >
        <NumberField
          id={ids.part}
          label="Recording part length"
          value={draft.recordingPartMinutes}
          min={1}
          max={1440}
          unit="min"
          onChange={(recordingPartMinutes) => patch({ recordingPartMinutes })}
        />
      </FieldRow>
    </Panel>
  );
}

function PerformancePanel() {
  const [stored, setPreview] = useUiPreference("preview", "1");
  const value = stored === "0" || stored === "2" ? stored : "1";
  return (
    <Panel title="Performance">
      <FieldRow
        label="Screen preview"
        hint="The stills of your screens on the Capture page. They are only made while the Kivo window is open and showing that page; never in the tray. Smooth looks live but takes more processor time."
      >
        <Segmented
          label="Screen preview"
          value={value}
          onChange={setPreview}
          options={[
            { value: "0", label: "Off" },
            { value: "1", label: "Light" },
            { value: "2", label: "Smooth" },
          ]}
        />
      </FieldRow>
    </Panel>
  );
}

function AudioPanel({ draft, patch, locked }: { draft: Settings; patch: Patch; locked: boolean }) {
  const windows = platformGuess() === "windows";
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [appsUnsupported, setAppsUnsupported] = useState(false);
  const [apps, setApps] = useState<AudioApp[] | null>(null);
  const [appsError, setAppsError] = useState<string | null>(null);
  const ids = { out: useId(), mic: useId() };

  useEffect(() => {
    let gone = false;
    api.listAudioDevices().then(
      (d) => !gone && setDevices({ inputs: d?.inputs ?? [], outputs: d?.outputs ?? [] }),
      () => !gone && setDevices({ inputs: [], outputs: [] }),
    );
    return () => {
      gone = true;
    };
  }, []);

  const source = draft.audioSource;
  const choosingApps = draft.systemAudio && source === "apps" && !appsUnsupported;
  useEffect(() => {
    if (!choosingApps) return;
    let gone = false;
    api.listAudioApps().then(
      (list) => {
        if (gone) return;
        setApps(list);
        setAppsError(null);
      },
      (err) => {
        if (gone) return;
        if (toCommandError(err).code === "unsupported") setAppsUnsupported(true);
        else setAppsError(errorMessage(err));
      },
    );
    return () => {
      gone = true;
    };
  }, [choosingApps]);

  const showCapture = !!source && draft.systemAudio && !appsUnsupported;
  const appListShown = choosingApps;
  const outputs = devices ? (windows ? devices.outputs : devices.inputs) : [];
  const storedOut = draft.systemAudioDevice;
  const inputs = devices?.inputs ?? [];
  const mic = draft.microphone;

  return (
    <Panel title="Audio">
      <FieldRow
        label="App and game sound"
        hint={windows ? "Saved as track 1." : "Needs a loopback device such as BlackHole or a PulseAudio monitor."}
      >
        <Switch
          label="App and game sound"
          checked={draft.systemAudio}
          disabled={locked}
          onChange={(systemAudio) => patch({ systemAudio })}
        />
      </FieldRow>
      {showCapture ? (
        <FieldRow label="Capture" hint="Choose apps to keep music, calls or notifications out of your clips.">
          <Segmented
            label="Capture"
            disabled={locked}
            value={source}
            onChange={(audioSource) => patch({ audioSource })}
            options={[
              { value: "system", label: "Everything you hear" },
              { value: "apps", label: "Only chosen apps" },
              ...(draft.captureSource === "window" || source === "window"
                ? [{ value: "window" as const, label: "Only the window's app" }]
                : []),
            ]}
          />
        </FieldRow>
      ) : null}
      {appListShown ? (
        <div className="audio-apps">
          {(apps ?? []).map((a) => (
            <label key={a.exe}>
              <input
                type="checkbox"
                disabled={locked}
                checked={draft.audioApps.includes(a.exe)}
                onChange={(e) =>
                  patch({
                    audioApps: e.target.checked
                      ? [...draft.audioApps, a.exe]
                      : draft.audioApps.filter((x) => x !== a.exe),
                  })
                }
              />
              {a.name || a.exe}
            </label>
          ))}
          {appsError ? <p className="settings-error">{appsError}</p> : null}
        </div>
      ) : null}
      {draft.systemAudio && !appListShown ? (
        <FieldRow label="Output device" htmlFor={ids.out}>
          <select
            id={ids.out}
            disabled={locked || !devices}
            value={storedOut ?? ""}
            onChange={(e) => patch({ systemAudioDevice: e.target.value === "" ? null : e.target.value })}
          >
            <option value="">{windows ? "Default output" : "Default"}</option>
            {outputs.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
            {storedOut &&
            !outputs.includes(storedOut) &&
            !(devices?.outputs ?? []).includes(storedOut) &&
            !inputs.includes(storedOut) ? (
              <option value={storedOut}>{storedOut} (not connected)</option>
            ) : null}
          </select>
        </FieldRow>
      ) : null}
      {"audioAppTracks" in draft && draft.systemAudio && !appsUnsupported ? (
        <FieldRow
          label="A sound track per app"
          hint="Each app also gets its own track after the mix and the microphone (up to 6), so Zuradi can leave one out of a clip. With “everything you hear”, the apps are those with sound when capture starts. Each track costs a little processor time and file size; leave it off if you do not need it."
        >
          <Switch
            label="A sound track per app"
            checked={draft.audioAppTracks}
            disabled={locked || source === "window"}
            onChange={(audioAppTracks) => patch({ audioAppTracks })}
          />
        </FieldRow>
      ) : null}
      <FieldRow label="Your microphone" hint="Saved as its own track (track 2), so it can be muted later.">
        <Switch
          label="Record your microphone"
          checked={mic !== null}
          disabled={locked}
          onChange={(on) => patch({ microphone: on ? "default" : null })}
        />
        {mic !== null ? (
          <select
            id={ids.mic}
            aria-label="Microphone"
            disabled={locked || !devices}
            value={mic}
            onChange={(e) => patch({ microphone: e.target.value })}
          >
            <option value="default">Default input</option>
            {inputs.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
            {mic !== "default" && !inputs.includes(mic) ? <option value={mic}>{mic} (not connected)</option> : null}
          </select>
        ) : devices && inputs.length === 0 ? (
          <span className="muted">No microphone found</span>
        ) : null}
      </FieldRow>
    </Panel>
  );
}

function AutoCapturePanel({ draft, patch }: { draft: Settings; patch: Patch }) {
  const [support, setSupport] = useState<AutoCaptureSupport | null>(null);
  useEffect(() => {
    let gone = false;
    api.autoCaptureSupport().then(
      (s) => !gone && setSupport(s),
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);
  if (!draft.autoCapture || !support || !autoCaptureSupported(support)) return null;
  return (
    <Panel title="Automatic capture">
      <AutoStartSection
        auto={draft.autoCapture}
        support={support}
        saveAuto={(p: Partial<AutoCapture>) => patch({ autoCapture: { ...draft.autoCapture, ...p } })}
        openSettings={() => undefined}
      />
    </Panel>
  );
}

function CopySizesPanel() {
  const [text, setText] = useUiPreference("copySizes", "");
  const list = readCopySizes(text === "" ? null : text);
  const write = (next: CopySize[]) => setText(JSON.stringify(next));
  const isDefault = JSON.stringify(list) === JSON.stringify(DEFAULT_COPY_SIZES);
  return (
    <Panel title="Copy sizes">
      <p className="muted">
        The choices under “Copy sized for” and in Export. Copying at a size shrinks the clip until it fits; a clip that
        already fits is copied as it is.
      </p>
      {list.length === 0 ? <p className="muted">No sizes: the Copy menus only offer the original file.</p> : null}
      <div className="copy-sizes">
        {list.map((s, i) => (
          <div key={i} className="copy-size-row">
            <input
              type="text"
              placeholder="Name"
              aria-label="Name"
              maxLength={40}
              value={s.name}
              onChange={(e) => write(list.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)))}
            />
            <NumberField
              id={`copy-size-${i}`}
              label={`Size of ${s.name.trim() || "this size"}`}
              value={s.mb}
              min={1}
              max={100000}
              unit="MB"
              onChange={(mb) => write(list.map((x, j) => (j === i ? { ...x, mb } : x)))}
            />
            <button
              type="button"
              className="btn btn-ghost btn-small"
              aria-label={`Remove ${s.name.trim() || "this size"}`}
              onClick={() => write(list.filter((_, j) => j !== i))}
            >
              <Icon name="close" />
            </button>
          </div>
        ))}
      </div>
      <div className="settings-buttons">
        <button
          type="button"
          className="btn btn-secondary btn-small"
          disabled={list.length >= MAX_COPY_SIZES}
          onClick={() => write([...list, { name: "", mb: 25 }])}
        >
          <Icon name="plus" />
          Add a size
        </button>
        {!isDefault ? (
          <button
            type="button"
            className="btn btn-ghost btn-small"
            onClick={() => write(DEFAULT_COPY_SIZES.map((s) => ({ ...s })))}
          >
            Restore the defaults
          </button>
        ) : null}
      </div>
    </Panel>
  );
}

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

function HotkeysPanel({ draft, patch }: { draft: AppSettings; patch: (p: Partial<AppSettings>) => void }) {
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
