// The Capture view: start and stop capture, save the last moments, Zuradi, recording, what to
// record, lengths, sound and video settings, costs and the last saved clip.

import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { api } from "../../api/api";
import { errorMessage } from "../../api/command";
import type {
  AudioDevices,
  AutoCapture,
  AutoCaptureSupport,
  DisplayInfo,
  HotkeyAction,
  Hotkeys,
  LibraryItem,
  ReviewSnapshot,
  Settings,
  WindowInfo,
} from "../../api/types";
import { useApp } from "../../app/AppProvider";
import { useUiPreference } from "../../app/prefs";
import { ExportDialog } from "../../clips/ExportDialog";
import { openMenuAt, type MenuEntry } from "../../kit/ContextMenu";
import { Segmented, Spinner } from "../../kit/controls";
import { conflictCheck, HotkeyBadge } from "../../kit/HotkeyRecorder";
import { useElementHeight, useMediaQuery, useSameList, useStableCallback, useTicker, useWindowHeight } from "../../kit/hooks";
import { Icon, type IconName } from "../../kit/Icon";
import { DurationField, NumberField } from "../../kit/NumberField";
import { formatBytes, formatDuration } from "../../lib/format";
import { defaultArea } from "./areas";
import { derive, encoderOptions, fpsOptions, lengthText, resolutionOptions, type Source } from "./derive";
import { bufferPlacement, captureEstimate, useBufferRoom } from "./estimate";
import { ClipSavedDialog, LastSavedPanel } from "./LastSaved";
import { AreaPicker, ScreensPicker, WindowPicker } from "./pickers";
import { autoCaptureSupported, triggerDescription } from "./sound";
import { autoCaptureLine, AutoStartSection, RailSelect, SoundSection } from "./SoundControls";
import type { ZuradiProps, ZuradiSlot } from "./types";
import "./capture.css";

export const CLIP_CHIPS = [15, 30, 60, 120];
export const BUFFER_CHIPS = [30, 60, 120, 300, 600];
export const ROOMY_QUERY = "(min-width: 1500px) and (min-height: 940px)";
export const SHORT_QUERY = "(max-height: 800px)";
export const CLOCK_MS = 500;
/** What the window keeps beside the picker tiles: the frame, the stage's own parts and the deck. */
export const TILE_ROOM = 418;
/** The gap under the warnings list. */
const WARNINGS_GAP = 16;
/** The gap above the cost line under the deck. */
const COST_GAP = 12;

type Busy = null | "capture" | "clip" | "recording";

/** The recording time, moved on by the page's clock between status events. */
function RecordingClock({ seconds, since }: { seconds: number; since: number }) {
  const now = useTicker(true, CLOCK_MS);
  return <>{formatDuration(seconds + Math.max(0, now - since) / 1000)}</>;
}

function BigButton({
  icon,
  label,
  style,
  pressed,
  busy,
  disabled,
  title,
  onClick,
}: {
  icon: IconName;
  label: string;
  style: string;
  pressed: boolean;
  busy: boolean;
  disabled: boolean;
  title?: string;
  onClick: (e: MouseEvent<HTMLButtonElement>) => void;
}) {
  return (
    <button type="button" className={`btn big-button ${style}`} aria-pressed={pressed} disabled={disabled} title={title} onClick={onClick}>
      {busy ? <Spinner size={14} label="Working" /> : <Icon name={icon} size={18} />}
      <span>{label}</span>
    </button>
  );
}

/** The buffer's fill and the clip's share of it. */
const Timeline = memo(function Timeline({ L, B, C, capturing }: { L: number; B: number; C: number; capturing: boolean }) {
  const fill = L > 0 ? Math.min(1, B / L) : 0;
  const clipShare = L > 0 ? Math.min(1, C / L) : 0;
  return (
    <div className="timeline">
      <div
        className="timeline-bar"
        role="progressbar"
        aria-label="Replay buffer fill"
        aria-valuemin={0}
        aria-valuemax={L}
        aria-valuenow={Math.floor(B)}
        aria-valuetext={`${Math.floor(B)} of ${L} seconds buffered`}
      >
        <div className="timeline-fill" style={{ width: `${fill * 100}%` }} />
        <div className={`timeline-clip${capturing && B < C ? " dashed" : ""}${clipShare < 0.35 ? " label-outside" : ""}`} style={{ width: `${clipShare * 100}%` }}>
          <span className="timeline-clip-label">clip {lengthText(C)}</span>
        </div>
      </div>
      <div className="timeline-scale">
        <span>−{formatDuration(L)}</span>
        {capturing && B < C ? <span className="timeline-note">Only {Math.floor(B)} s buffered so far</span> : null}
        <span>now</span>
      </div>
    </div>
  );
});

/** The clip and buffer lengths: chips and fields. */
const Lengths = memo(function Lengths({
  C,
  L,
  loaded,
  warning,
  pickClip,
  pickBuffer,
}: {
  C: number;
  L: number;
  loaded: boolean;
  warning: string | null;
  pickClip: (n: number) => void;
  pickBuffer: (n: number) => void;
}) {
  return (
    <div className="lengths">
      <div className="length-row" role="group" aria-label="Clip">
        <span className="length-title">Clip</span>
        {CLIP_CHIPS.map((n) => (
          <button key={n} type="button" className="chip" aria-pressed={n === C} disabled={n > L} onClick={() => pickClip(n)}>
            {lengthText(n)}
          </button>
        ))}
        <NumberField id="capture-clip-seconds" label="Clip length in seconds" value={C} min={1} max={L} unit="s" onChange={pickClip} />
      </div>
      <div className="length-row" role="group" aria-label="Buffer">
        <span className="length-title">Buffer</span>
        {BUFFER_CHIPS.map((n) => (
          <button key={n} type="button" className="chip" aria-pressed={n === L} disabled={!loaded} onClick={() => pickBuffer(n)}>
            {lengthText(n)}
          </button>
        ))}
        <DurationField id="capture-buffer-seconds" value={L} min={15} onChange={pickBuffer} />
      </div>
      {warning ? (
        <p className="warning" role="alert">
          <Icon name="warning" /> {warning}
        </p>
      ) : null}
    </div>
  );
});

const NO_ENCODERS: string[] = [];

/** The rail's video settings. */
const VideoSection = memo(function VideoSection({
  settings,
  capturing,
  displayHeight,
  encoders,
  running,
  where,
  setKeys,
}: {
  settings: Settings | null;
  capturing: boolean;
  displayHeight: number | null;
  encoders: string[];
  running: string | null;
  where: string | null;
  setKeys: (patch: Partial<Settings>) => void;
}) {
  const videoLocked = !settings || capturing;
  return (
    <section className="rail-section" aria-label="Video">
      <h3>Video</h3>
      <RailSelect
        label="Resolution"
        value={settings?.maxHeight ? String(settings.maxHeight) : ""}
        disabled={videoLocked}
        options={resolutionOptions(displayHeight, settings?.maxHeight ?? null)}
        onChange={(v) => setKeys({ maxHeight: v ? Number(v) : null })}
      />
      <RailSelect
        label="Frame rate"
        value={String(settings?.fps ?? 60)}
        disabled={videoLocked}
        options={fpsOptions(settings?.fps ?? 60)}
        onChange={(v) => setKeys({ fps: Number(v) })}
      />
      <RailSelect
        label="Quality"
        value={settings?.quality ?? "medium"}
        disabled={videoLocked}
        options={[
          { value: "low", label: "Low · smaller files" },
          { value: "medium", label: "Medium" },
          { value: "high", label: "High · larger files" },
        ]}
        onChange={(v) => setKeys({ quality: v as Settings["quality"] })}
      />
      <RailSelect
        label="Encoder"
        value={settings?.encoder ?? "auto"}
        disabled={videoLocked}
        options={encoderOptions(encoders, settings?.encoder ?? "auto", running)}
        onChange={(v) => setKeys({ encoder: v })}
      />
      {settings && "bufferStorage" in settings ? (
        <RailSelect
          label="Buffer kept"
          value={settings.bufferStorage}
          disabled={capturing}
          title="In memory: nothing is written to the drive until you save. On disk: memory stays flat."
          options={[
            { value: "auto", label: `Auto (${where === "memory" ? "in memory" : "on disk"})` },
            { value: "memory", label: "In memory" },
            { value: "disk", label: "On disk" },
          ]}
          onChange={(v) => setKeys({ bufferStorage: v as Settings["bufferStorage"] })}
        />
      ) : null}
    </section>
  );
});

/** A button's hotkey, or an empty place that keeps the next button's column. */
const DeckBadge = memo(function DeckBadge({
  action,
  label,
  hotkeys,
  onHotkey,
}: {
  action: HotkeyAction;
  label: string;
  hotkeys: Hotkeys | undefined;
  onHotkey: (action: HotkeyAction, combination: string) => void;
}) {
  return hotkeys && (action !== "reviewBuffer" || "reviewBuffer" in hotkeys) ? (
    <HotkeyBadge label={label} value={hotkeys[action] ?? ""} validate={conflictCheck(action, hotkeys)} onChange={(v) => onHotkey(action, v)} />
  ) : (
    <span className="hotkey-badge-wrap" />
  );
});

// Zuradi is a script of its own, loaded when first opened.
const Zuradi = lazy(() => import("./Zuradi").then((m) => ({ default: m.Zuradi })));

function LazyZuradi(p: ZuradiProps) {
  return (
    <Suspense fallback={<Spinner label="Loading Zuradi" />}>
      <Zuradi {...p} />
    </Suspense>
  );
}

export function CaptureView({
  reviewRequest,
  openLibrary,
  openSettings,
  zuradi = (p) => <LazyZuradi {...p} />,
}: {
  reviewRequest: number;
  openLibrary: () => void;
  openSettings: () => void;
  zuradi?: ZuradiSlot;
}) {
  const app = useApp();
  const { settings, appSettings, tools, status, statusAt, warnings, dismissWarning, lastSaved, setStatus, attempt, saveSettings, saveAppSettings, toast } = app;
  const [preview, setPreview] = useUiPreference("preview", "1");
  const [nameOnSave, setNameOnSave] = useUiPreference("nameOnSave", "0");
  const [actionsOnSave, setActionsOnSave] = useUiPreference("actionsOnSave", "1");

  const [busy, setBusy] = useState<Busy>(null);
  const busyRef = useRef<Busy>(null);
  const [clipChoice, setClipChoice] = useState<number | null>(null);
  const [displays, setDisplays] = useState<DisplayInfo[] | null>(null);
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [support, setSupport] = useState<AutoCaptureSupport | null>(null);
  const [kept, setKept] = useState<ReviewSnapshot | null>(null);
  const [zuradiOpen, setZuradiOpen] = useState(false);
  const [instance, setInstance] = useState(0);
  const [savedDialog, setSavedDialog] = useState<LibraryItem | null>(null);
  const [exportItem, setExportItem] = useState<LibraryItem | null>(null);
  const handledRequest = useRef(0);
  const seenSaved = useRef(lastSaved?.id ?? null);
  const alive = useRef(true);
  const statusRef = useRef(status);
  statusRef.current = status;
  const zuradiOpenRef = useRef(zuradiOpen);
  zuradiOpenRef.current = zuradiOpen;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const d = useMemo(() => derive(settings, status, displays, clipChoice), [settings, status, displays, clipChoice]);
  const { L, C, B, source } = d;
  // Kept by identity while the same screens are chosen, so a status event leaves the tiles alone.
  const G = useSameList(d.G);
  const capturing = status.capturing;
  const recording = status.recording;

  // ---- what the view asks when it is shown ----------------------------------------------------

  const listDisplays = useCallback(() => {
    api.listDisplays().then(
      (list) => alive.current && setDisplays(Array.isArray(list) ? list : []),
      (err) => {
        if (!alive.current) return;
        setDisplays([]);
        toast("error", errorMessage(err));
      },
    );
  }, [toast]);

  useEffect(() => {
    listDisplays();
    api.listAudioDevices().then(
      (devs) => alive.current && setDevices(devs),
      () => alive.current && setDevices({ inputs: [], outputs: [] }),
    );
    api.autoCaptureSupport().then(
      (s) => alive.current && setSupport(s),
      () => alive.current && setSupport(null),
    );
  }, [listDisplays]);

  // The kept snapshot: when shown and whenever capture starts or stops; only the newest answer counts.
  const keptSeq = useRef(0);
  const askKept = useCallback(async (): Promise<ReviewSnapshot | null> => {
    const mine = ++keptSeq.current;
    const answer = await api.bufferKept().catch(() => null);
    if (alive.current && mine === keptSeq.current) setKept(answer ?? null);
    return answer ?? null;
  }, []);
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
        setZuradiOpen(true);
        setInstance((n) => n + 1);
      } else {
        toast(
          "info",
          at.capturing ? "The buffer is still filling — try again in a moment." : "Start capture to scroll back through the buffer.",
        );
      }
    });
  }, [reviewRequest, askKept, toast]);

  // The choice of one video or a video per screen is made when saving, not in the settings.
  const resetting = useRef(false);
  const keptSeparate = useRef(false);
  useEffect(() => {
    if (!settings || capturing || settings.multiDisplayOutput !== "separate" || resetting.current || keptSeparate.current) return;
    resetting.current = true;
    saveSettings((latest) => ({ ...latest, multiDisplayOutput: "combined" }))
      .then(
        // A back end that keeps "separate" is not asked again and again.
        (saved) => {
          if (saved.multiDisplayOutput === "separate") keptSeparate.current = true;
        },
        () => undefined,
      )
      .finally(() => {
        resetting.current = false;
      });
  }, [settings, capturing, saveSettings]);

  // The "Clip saved" dialog.
  useEffect(() => {
    if (!lastSaved || lastSaved.id === seenSaved.current) return;
    seenSaved.current = lastSaved.id;
    if (
      lastSaved.kind === "clip" &&
      (nameOnSave === "1" || actionsOnSave === "1") &&
      !zuradiOpenRef.current &&
      document.hasFocus()
    ) {
      setSavedDialog(lastSaved);
    }
  }, [lastSaved, nameOnSave, actionsOnSave]);

  // ---- setters ---------------------------------------------------------------------------------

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
    [attempt],
  );

  // ---- actions ---------------------------------------------------------------------------------

  const toggleCapture = () =>
    void run("capture", async () => setStatus(await (capturing ? api.stopCapture() : api.startCapture())));

  const saveOnce = (displaysArg: string[] | null) => void run("clip", () => api.saveClip(C, displaysArg));

  const onSave = (e: MouseEvent<HTMLButtonElement>) => {
    const screens = d.screensToSave;
    if (!screens) {
      saveOnce(null);
      return;
    }
    const rect = e.currentTarget.getBoundingClientRect();
    const n = screens.length === 2 ? "Both screens" : `All ${screens.length} screens`;
    const entries: MenuEntry[] = [
      `Save the last ${lengthText(C)} of`,
      { label: `${n} in one video`, icon: "save", run: () => saveOnce(null) },
      {
        label: `${n}, a video each`,
        icon: "film",
        run: () =>
          void run("clip", async () => {
            for (const s of screens) await api.saveClip(C, [s.id]);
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

  const zuradiAvailable = (capturing && B >= 2) || (!!kept && !capturing);
  const toggleZuradi = () => {
    if (zuradiOpen) setZuradiOpen(false);
    else {
      setZuradiOpen(true);
      setInstance((n) => n + 1);
    }
  };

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
    if (capturing || !settings || next === source) return;
    const patch: Partial<Settings> = { captureSource: next };
    if (next === "area" && !settings.captureArea) {
      const list = displays ?? [];
      const display = list.find((x) => x.id === d.D) ?? list.find((x) => x.primary) ?? list[0];
      if (display) patch.captureArea = defaultArea(display);
    }
    setKeys(patch);
  });

  const saveScreens = (ids: string[]) => {
    if (capturing || !settings || ids.length === 0) return;
    const patch: Partial<Settings> = { displayId: ids[0] };
    if (d.severalSupported) {
      patch.displayIds = ids;
      patch.multiDisplayOutput = "combined";
    }
    setKeys(patch);
  };
  const pickScreen = useStableCallback((id: string) => saveScreens([id]));
  const toggleScreen = useStableCallback((id: string) => {
    const next = G.includes(id) ? G.filter((x) => x !== id) : [...G, id];
    const order = (displays ?? []).map((x) => x.id);
    saveScreens(order.filter((x) => next.includes(x)));
  });

  const chooseWindow = useStableCallback((w: WindowInfo) =>
    setKeys({ captureWindow: { id: w.id, exe: w.exe, title: w.title, name: w.name } }),
  );
  const setArea = useStableCallback((area: Settings["captureArea"]) => setKeys({ captureArea: area }));
  const setStills = useStableCallback((on: boolean) => setPreview(on ? "1" : "0"));
  const toSettings = useStableCallback(() => openSettings());
  const setAskName = useStableCallback((on: boolean) => setNameOnSave(on ? "1" : "0"));
  const setOfferActions = useStableCallback((on: boolean) => setActionsOnSave(on ? "1" : "0"));

  const onHotkey = useStableCallback((action: HotkeyAction, combination: string) =>
    void attempt(() => saveAppSettings((latest) => ({ ...latest, hotkeys: { ...latest.hotkeys, [action]: combination } }))).then(
      (saved) => {
        if (saved) toast("success", combination ? `Hotkey set to ${combination}` : "Hotkey cleared");
      },
    ),
  );

  // ---- shown values ----------------------------------------------------------------------------

  const roomy = useMediaQuery(ROOMY_QUERY) && !zuradiOpen;
  const short = useMediaQuery(SHORT_QUERY);
  const windowHeight = useWindowHeight();
  const [warningsHeight, warningsRef] = useElementHeight<HTMLUListElement>();
  // Warnings above the stage take their height from the tiles, so the deck stays in the window.
  const warningsRoom = warnings.length > 0 && warningsHeight > 0 ? warningsHeight + WARNINGS_GAP : 0;
  // Outside the roomy layout the cost block stands as a line under the deck (the rail has no room
  // for it beside Sound, Video and the last clip); its height comes from the tiles as well.
  const costInMain = !roomy && !zuradiOpen;
  const [costHeight, costRef] = useElementHeight<HTMLElement>();
  const costRoom = costInMain && costHeight > 0 ? costHeight + COST_GAP : 0;
  const tileHeight = Math.max(120, windowHeight - TILE_ROOM - warningsRoom - costRoom);

  const estimate = settings ? captureEstimate(settings, d.estimateDisplay, status.encoder) : null;
  const room = useBufferRoom(settings ? `${settings.bufferSeconds}/${settings.bufferStorage}` : "");
  const placement = estimate ? bufferPlacement(settings?.bufferStorage, estimate.bufferBytes, estimate.bufferBytesHigh, room) : null;
  const supported = autoCaptureSupported(support);
  const auto = settings && supported ? settings.autoCapture : null;
  const description = triggerDescription(settings?.autoCapture, support);
  const autoLine = autoCaptureLine(status, settings?.autoCapture, description);
  const hotkeys = appSettings?.hotkeys;

  const badge = (action: HotkeyAction, label: string) => <DeckBadge action={action} label={label} hotkeys={hotkeys} onHotkey={onHotkey} />;

  // ---- parts -----------------------------------------------------------------------------------

  const statusHeader = (
    <div className="capture-header">
      <span className={`capture-dot ${d.viewState}`} />
      <span className="capture-label">
        {d.viewState === "recording" ? "Recording" : d.viewState === "buffering" ? "Replay buffer on" : "Capture off"}
      </span>
      <span className="capture-time">
        {recording ? <RecordingClock seconds={status.recordingSeconds} since={statusAt} /> : `${formatDuration(B)} / ${formatDuration(L)}`}
      </span>
      {recording ? <span className="note">buffer {formatDuration(B)} / {formatDuration(L)}</span> : null}
      {capturing ? <span className="note">{status.audioTracks.length > 0 ? status.audioTracks.join(" + ") : "No sound"}</span> : null}
      {d.capturedWindow ? <span className="note">The {d.capturedWindow} window</span> : null}
      {capturing && !d.capturedWindow && status.captureSource === "area" ? <span className="note">An area of the screen</span> : null}
      <span className="grow" />
      {d.severalSupported && G.length > 1 ? (
        <span className="note">{G.length} screens · choose one video or one each when you save</span>
      ) : null}
      {d.sourceSupported ? (
        <span title={capturing ? "Stop capture to change what is recorded" : undefined}>
          <Segmented<Source>
            label="What to record"
            value={source}
            disabled={capturing}
            onChange={chooseSource}
            options={[
              { value: "screens", label: "Screens" },
              { value: "window", label: "Window" },
              { value: "area", label: "Area" },
            ]}
          />
        </span>
      ) : null}
    </div>
  );

  let picker: ReactNode;
  if (d.capturedWindow) {
    picker = (
      <p className="window-note" title="Only this window is recorded, wherever it is and whatever covers it">
        <Icon name="capture" /> Capturing the {d.capturedWindow} window, not the screens
      </p>
    );
  } else if (source === "window") {
    picker = <WindowPicker chosen={settings?.captureWindow ?? null} locked={capturing} onChoose={chooseWindow} />;
  } else if (source === "area" && displays && displays.length > 0) {
    picker = (
      <AreaPicker
        displays={displays}
        setting={settings?.captureArea ?? null}
        locked={capturing}
        live={capturing}
        tileHeight={tileHeight}
        onSet={setArea}
      />
    );
  } else {
    picker = (
      <ScreensPicker
        displays={displays}
        selected={G}
        several={d.severalSupported}
        locked={capturing}
        live={capturing}
        stillsOn={preview !== "0"}
        smooth={preview === "2"}
        tileHeight={tileHeight}
        onStills={setStills}
        onPick={pickScreen}
        onToggle={toggleScreen}
        onRelist={listDisplays}
      />
    );
  }



  const deck = (
    <section className="deck" aria-label="Capture controls">
      {!zuradiOpen ? (
        <>
          <Timeline L={L} B={B} C={C} capturing={capturing} />
          <Lengths
            C={C}
            L={L}
            loaded={!!settings}
            warning={placement?.warning ?? null}
            pickClip={pickClip}
            pickBuffer={pickBuffer}
          />
        </>
      ) : null}
      <div className="deck-buttons">
        <div className="deck-cell">
          <BigButton
            icon={capturing ? "stop" : "play"}
            label={capturing ? "Stop capture" : "Start capture"}
            style={capturing ? "btn-secondary" : "btn-primary"}
            pressed={capturing}
            busy={busy === "capture"}
            disabled={busy !== null}
            onClick={toggleCapture}
          />
          {badge("toggleCapture", "Capture hotkey")}
        </div>
        <div className="deck-cell">
          <BigButton
            icon="save"
            label={`Save last ${lengthText(C)}`}
            style={capturing ? "btn-primary" : "btn-secondary"}
            pressed={false}
            busy={busy === "clip"}
            disabled={!capturing || busy !== null}
            title={capturing ? undefined : "Start capture first"}
            onClick={onSave}
          />
          {badge("saveClip", "Save clip hotkey")}
        </div>
        <div className="deck-cell">
          <BigButton
            icon={zuradiOpen ? "close" : "film"}
            label={zuradiOpen ? "Close Zuradi" : "Zuradi"}
            style="btn-secondary"
            pressed={zuradiOpen}
            busy={false}
            disabled={!(zuradiAvailable || zuradiOpen) || busy !== null}
            title={
              capturing || zuradiOpen || (!!kept && !capturing)
                ? "Zuradi back through the buffer and save any part of it"
                : "Start capture first"
            }
            onClick={toggleZuradi}
          />
          {badge("reviewBuffer", "Zuradi hotkey")}
        </div>
        <div className="deck-cell">
          <BigButton
            icon={recording ? "stop" : "record"}
            label={recording ? "Stop recording" : "Record"}
            style={recording ? "btn-danger" : "btn-secondary"}
            pressed={recording}
            busy={busy === "recording"}
            disabled={busy !== null}
            title={G.length > 1 ? `Records the ${G.length} selected screens` : undefined}
            onClick={toggleRecording}
          />
          {badge("toggleRecording", "Recording hotkey")}
        </div>
      </div>
      {autoLine ? (
        <p className="auto-line" title="Change this in Settings, Start capture automatically">
          <Icon name="play" /> {autoLine}
        </p>
      ) : null}
    </section>
  );


  let cost: ReactNode = null;
  if (settings && estimate && !short) {
    const place = capturing && status.bufferStorage ? status.bufferStorage : (placement?.where ?? "disk");
    const liveBytes = capturing && typeof status.bufferBytes === "number" ? status.bufferBytes : null;
    const inMemory = place === "memory";
    const memory = estimate.memoryBytes + (inMemory ? (liveBytes ?? estimate.bufferBytes) : 0);
    cost = (
      <section ref={costInMain ? costRef : undefined} className={`rail-section cost${costInMain ? " cost-line" : ""}`} aria-label="What it costs">
        <h3>What it costs{G.length > 1 ? " per screen" : ""}</h3>
        <dl>
          <div title={`${formatBytes(estimate.bufferBytesLow)} for a still screen, ${formatBytes(estimate.bufferBytesHigh)} for a fast game`}>
            <dt>{inMemory ? "Buffer in memory" : "Buffer on disk"}</dt>
            <dd>{liveBytes !== null ? `${formatBytes(liveBytes)} now` : `~${formatBytes(estimate.bufferBytes)}`}</dd>
          </div>
          <div title={inMemory ? "While capturing, including the buffer held in memory" : "While capturing, whatever the buffer length"}>
            <dt>Memory</dt>
            <dd>~{formatBytes(memory)}</dd>
          </div>
          <div title={estimate.hardware ? undefined : "Software encoding: expect a hit in games"}>
            <dt>Processor</dt>
            <dd className={estimate.hardware ? undefined : "warn-text"}>{estimate.load}</dd>
          </div>
          <div title={`${(estimate.bitsPerSecond / 1_000_000).toFixed(1)} Mbit/s`}>
            <dt>Recording</dt>
            <dd>~{formatBytes(estimate.hourBytes)}/h</dd>
          </div>
        </dl>
      </section>
    );
  }

  const panel = (
    <LastSavedPanel
      askName={nameOnSave === "1"}
      setAskName={setAskName}
      offerActions={actionsOnSave === "1"}
      setOfferActions={setOfferActions}
      openLibrary={openLibrary}
    />
  );

  const zuradiProps: ZuradiProps = {
    clipSeconds: C,
    kept: capturing ? null : kept,
    screens: !capturing && kept ? null : d.screensToSave,
    refresh: () => setInstance((n) => n + 1),
    close: () => setZuradiOpen(false),
    closeAndOpenLibrary: () => {
      setZuradiOpen(false);
      openLibrary();
    },
    reserved: warningsRoom,
  };

  return (
    <div
      className={`capture-view ${d.viewState}${roomy ? " roomy" : ""}${warnings.length > 0 ? " with-warnings" : ""}`}
      data-state={d.viewState}
    >
      <h1 className="visually-hidden">Capture</h1>
      {warnings.length > 0 ? (
        <ul ref={warningsRef} className="capture-warnings" aria-label="Warnings">
          {warnings.map((w) => (
            <li key={w.id} role="alert" className="warning">
              <Icon name="warning" />
              <span className="grow">{w.message}</span>
              <button type="button" className="btn btn-ghost btn-small" aria-label="Dismiss warning" onClick={() => dismissWarning(w.id)}>
                <Icon name="close" />
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="capture-main">
        <section className="stage" style={{ ["--tile-height" as string]: `${tileHeight}px` }}>
          {zuradiOpen ? (
            <div key={instance} className="zuradi-slot">
              {zuradi(zuradiProps)}
            </div>
          ) : (
            <>
              {statusHeader}
              <div className="stage-picker">{picker}</div>
            </>
          )}
        </section>
        {deck}
        {costInMain ? cost : null}
        {roomy ? (
          <div className="capture-below">
            {cost}
            {panel}
          </div>
        ) : null}
      </div>
      <aside className="capture-rail" aria-label="Capture settings">
        {settings ? (
          <SoundSection
            settings={settings}
            onSet={setKeys}
            devices={devices}
            locked={capturing}
            auto={auto}
            saveAuto={settings.autoCapture ? saveAuto : undefined}
          />
        ) : null}
        {settings && settings.autoCapture && supported && support ? (
          <AutoStartSection auto={settings.autoCapture} support={support} saveAuto={saveAuto} openSettings={toSettings} />
        ) : null}
        <VideoSection
          settings={settings}
          capturing={capturing}
          displayHeight={d.estimateDisplay?.height ?? null}
          encoders={tools?.encoders ?? NO_ENCODERS}
          running={status.encoder}
          where={placement?.where ?? null}
          setKeys={setKeys}
        />
        {!roomy ? (
          <>
            {costInMain ? null : cost}
            {panel}
          </>
        ) : null}
      </aside>
      {savedDialog ? (
        <ClipSavedDialog
          item={savedDialog}
          askName={nameOnSave === "1"}
          offerActions={actionsOnSave === "1"}
          onExport={setExportItem}
          onClose={() => setSavedDialog(null)}
        />
      ) : null}
      {exportItem ? <ExportDialog item={exportItem} onClose={() => setExportItem(null)} /> : null}
    </div>
  );
}
