// The page's one holder of global state: settings, application settings, the FFmpeg report,
// capture status, warnings, toasts, the library counter and the last saved item.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../api/api";
import { errorMessage } from "../api/command";
import { onEngineEvent, useEventSubscription } from "../api/events";
import type { AppSettings, EngineEvent, EngineStatus, LibraryItem, Settings, ToolsStatus } from "../api/types";
import { PREFIX, SEEN_WARNINGS_KEY, STORAGE_ONLY_NAMES, storage } from "./storage";
import { themeStore } from "./theme";

export type ToastKind = "success" | "info" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export interface Warning {
  id: number;
  message: string;
  at: Date;
}

export const IDLE_STATUS: EngineStatus = {
  capturing: false,
  recording: false,
  bufferedSeconds: 0,
  recordingSeconds: 0,
  displayId: null,
  encoder: null,
  audioTracks: [],
  error: null,
};

export const MAX_TOASTS = 4;
export const MAX_WARNINGS = 5;
export const SEEN_WARNINGS_KEPT = 50;
export const ERROR_TOAST_MS = 8000;
export const TOAST_MS = 4000;

/** A whole record, or a function that builds it from the newest saved one. */
export type RecordUpdate<T> = T | ((latest: T) => T);

export interface AppContextValue {
  settings: Settings | null;
  appSettings: AppSettings | null;
  tools: ToolsStatus | null;
  status: EngineStatus;
  statusAt: number;
  warnings: Warning[];
  libraryVersion: number;
  lastSaved: LibraryItem | null;
  /** The libraryVersion that the newest save's event raised the counter to (0 before any save). */
  lastSavedVersion: number;
  toast(kind: ToastKind, message: string): void;
  dismissToast(id: number): void;
  addWarning(message: string, shownOnce?: boolean): void;
  dismissWarning(id: number): void;
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
  saveSettings(settings: RecordUpdate<Settings>): Promise<Settings>;
  saveAppSettings(settings: RecordUpdate<AppSettings>): Promise<AppSettings>;
  refreshTools(): Promise<ToolsStatus>;
  setStatus(status: EngineStatus): void;
}

/** Everything of the app's state but the capture status. */
export type AppCoreValue = Omit<AppContextValue, "status" | "statusAt">;

interface StatusValue {
  status: EngineStatus;
  statusAt: number;
}

const AppContext = createContext<AppCoreValue | null>(null);
const StatusContext = createContext<StatusValue | null>(null);
const ToastContext = createContext<Toast[]>([]);

/**
 * The app's state without the capture status. While capturing a status event comes every second;
 * components that do not show the status take this, so those events leave them alone.
 */
export function useAppCore(): AppCoreValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp outside AppProvider");
  return value;
}

/** The app's state with the capture status (redrawn on every status event). */
export function useApp(): AppContextValue {
  const core = useAppCore();
  const status = useContext(StatusContext);
  if (!status) throw new Error("useApp outside AppProvider");
  return useMemo(() => ({ ...core, status: status.status, statusAt: status.statusAt }), [core, status]);
}

/** The current toasts; kept apart from useApp so that a toast redraws only the toasts host. */
export function useToasts(): Toast[] {
  return useContext(ToastContext);
}

/** Hook for engine events that need more than the state above (the quick upload of a saved clip). */
export type ClipSavedHook = (item: LibraryItem, app: AppContextValue) => void;

let clipSavedHook: ClipSavedHook | null = null;
export function setClipSavedHook(hook: ClipSavedHook | null): void {
  clipSavedHook = hook;
}

function now(): number {
  return performance.now();
}

/** Resolves once the browser has painted the next frame. */
export function nextPaint(): Promise<void> {
  return new Promise((resolve) => {
    const after = () => setTimeout(resolve, 0);
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(after);
    else after();
  });
}

/** Checks and records a shown-once text; false when it was shown before. */
function firstShowing(text: string): boolean {
  const raw = storage.get(SEEN_WARNINGS_KEY);
  let list: unknown = [];
  if (raw !== null) {
    try {
      list = JSON.parse(raw);
    } catch {
      return true;
    }
  }
  if (!Array.isArray(list)) return true;
  if (list.includes(text)) return false;
  const next = [...list, text].slice(-SEEN_WARNINGS_KEPT);
  storage.set(SEEN_WARNINGS_KEY, JSON.stringify(next));
  return true;
}

/** Runs saves one at a time, in the order they were asked for. */
function useSerial() {
  const tail = useRef<Promise<unknown>>(Promise.resolve());
  return useCallback(<T,>(work: () => Promise<T>): Promise<T> => {
    const run = tail.current.then(work, work);
    tail.current = run.catch(() => undefined);
    return run;
  }, []);
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [settings, setSettingsState] = useState<Settings | null>(null);
  const [appSettings, setAppSettingsState] = useState<AppSettings | null>(null);
  const [tools, setTools] = useState<ToolsStatus | null>(null);
  const [statusPair, setStatusPair] = useState<{ status: EngineStatus; at: number }>(() => ({
    status: IDLE_STATUS,
    at: now(),
  }));
  const [warnings, setWarnings] = useState<Warning[]>([]);
  const [libraryVersion, setLibraryVersion] = useState(0);
  const [saved, setSaved] = useState<{ item: LibraryItem | null; version: number }>({ item: null, version: 0 });
  const lastSaved = saved.item;
  const lastSavedVersion = saved.version;
  const versionRef = useRef(0);
  const [toasts, setToasts] = useState<Toast[]>([]);

  const nextId = useRef(1);
  const settingsRef = useRef<Settings | null>(null);
  const appSettingsRef = useRef<AppSettings | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const serialSettings = useSerial();
  const serialAppSettings = useSerial();

  const setSettings = useCallback((s: Settings | null) => {
    settingsRef.current = s;
    setSettingsState(s);
  }, []);
  const setAppSettings = useCallback((s: AppSettings | null) => {
    appSettingsRef.current = s;
    setAppSettingsState(s);
  }, []);

  const dismissToast = useCallback((id: number) => {
    setToasts((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
  }, []);

  const toast = useCallback(
    (kind: ToastKind, message: string) => {
      const id = nextId.current++;
      setToasts((list) => [...list.slice(-(MAX_TOASTS - 1)), { id, kind, message }]);
      const timer = setTimeout(
        () => {
          timers.current.delete(timer);
          dismissToast(id);
        },
        kind === "error" ? ERROR_TOAST_MS : TOAST_MS,
      );
      timers.current.add(timer);
    },
    [dismissToast],
  );

  useEffect(() => {
    const set = timers.current;
    return () => {
      for (const t of set) clearTimeout(t);
      set.clear();
    };
  }, []);

  const addWarning = useCallback((message: string, shownOnce = false) => {
    if (shownOnce && !firstShowing(message)) return;
    setWarnings((list) => {
      if (list.some((w) => w.message === message)) return list;
      return [...list.slice(-(MAX_WARNINGS - 1)), { id: nextId.current++, message, at: new Date() }];
    });
  }, []);

  const dismissWarning = useCallback((id: number) => {
    setWarnings((list) => list.filter((w) => w.id !== id));
  }, []);

  const attempt = useCallback(
    async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
      try {
        return await work();
      } catch (err) {
        toast("error", errorMessage(err));
        return undefined;
      }
    },
    [toast],
  );

  const setStatus = useCallback((status: EngineStatus) => {
    setStatusPair({ status, at: now() });
  }, []);

  const saveSettings = useCallback(
    (update: RecordUpdate<Settings>) =>
      serialSettings(async () => {
        const previous = settingsRef.current;
        const record = typeof update === "function" ? (previous ? update(previous) : null) : update;
        if (!record) throw new Error("The settings have not loaded yet.");
        const saved = await api.updateSettings(record);
        setSettings(saved);
        if ((saved.ffmpegPath ?? null) !== (previous?.ffmpegPath ?? null)) {
          setTools(await api.getTools());
        }
        return saved;
      }),
    [serialSettings, setSettings],
  );

  const saveAppSettings = useCallback(
    (update: RecordUpdate<AppSettings>) =>
      serialAppSettings(async () => {
        const previous = appSettingsRef.current;
        const record = typeof update === "function" ? (previous ? update(previous) : null) : update;
        if (!record) throw new Error("The application settings have not loaded yet.");
        const saved = await api.updateAppSettings(record);
        setAppSettings(saved);
        return saved;
      }),
    [serialAppSettings, setAppSettings],
  );

  const refreshTools = useCallback(async () => {
    const next = await api.refreshTools();
    setTools(next);
    return next;
  }, []);

  // First loads. The settings and the preferences (their merge with the browser storage and
  // their theme) are asked at once but taken only after the first frame has been painted; the
  // FFmpeg report (it decides what the main area shows: the Capture view, the heaviest part of the
  // page) is asked only then, as making it takes the program's time too. Redrawing with them
  // before that frame held it back by a few hundred milliseconds.
  useEffect(() => {
    let gone = false;
    const painted = nextPaint();
    const later =
      <T,>(take: (value: T) => unknown) =>
      (value: T) =>
        painted.then(() => !gone && take(value));
    const settingsTaken = api.getSettings().then(
      later((s: Settings) => setSettings(s)),
      (err) => !gone && toast("error", errorMessage(err)),
    );
    api.getAppSettings().then(
      later((loaded: AppSettings) =>
        serialAppSettings(() => mergePreferences(loaded)).then((merged) => {
          if (!gone) setAppSettings(merged);
        }),
      ),
      (err) => !gone && toast("error", errorMessage(err)),
    );
    api.getStatus().then(
      (s) => !gone && setStatus(s),
      () => undefined,
    );
    // The report is taken after the settings: the Capture view it brings draws with both.
    void painted.then(() => {
      if (gone) return;
      api.getTools().then(
        (t) => settingsTaken.then(() => !gone && setTools(t)),
        (err) => !gone && toast("error", errorMessage(err)),
      );
    });
    return () => {
      gone = true;
    };
  }, [serialAppSettings, setAppSettings, setSettings, setStatus, toast]);

  const core = useMemo<AppCoreValue>(
    () => ({
      settings,
      appSettings,
      tools,
      warnings,
      libraryVersion,
      lastSaved,
      lastSavedVersion,
      toast,
      dismissToast,
      addWarning,
      dismissWarning,
      attempt,
      saveSettings,
      saveAppSettings,
      refreshTools,
      setStatus,
    }),
    [
      settings,
      appSettings,
      tools,
      warnings,
      libraryVersion,
      lastSaved,
      lastSavedVersion,
      toast,
      dismissToast,
      addWarning,
      dismissWarning,
      attempt,
      saveSettings,
      saveAppSettings,
      refreshTools,
      setStatus,
    ],
  );

  const statusValue = useMemo<StatusValue>(
    () => ({ status: statusPair.status, statusAt: statusPair.at }),
    [statusPair],
  );

  const valueRef = useRef<AppContextValue>({ ...core, ...statusValue });
  valueRef.current = { ...core, ...statusValue };

  const handleEvent = useCallback(
    (event: EngineEvent) => {
      if (!event || typeof event !== "object") return;
      switch (event.type) {
        case "status": {
          const { type: _type, ...status } = event;
          setStatus(status);
          if (status.error) addWarning(status.error);
          break;
        }
        case "libraryChanged":
          setLibraryVersion(++versionRef.current);
          break;
        case "clipSaved":
          // The save's one announcement: the new item, and the library changed with it.
          setLibraryVersion(++versionRef.current);
          setSaved({ item: event.item, version: versionRef.current });
          toast("success", `Clip saved — ${Math.round(event.item.durationSeconds)} s`);
          clipSavedHook?.(event.item, valueRef.current);
          break;
        case "recordingSaved":
          setLibraryVersion(++versionRef.current);
          setSaved({ item: event.item, version: versionRef.current });
          toast("success", "Recording saved");
          break;
        case "captureStopped":
          if (event.error) addWarning(`Capture stopped: ${event.error}`);
          api.getStatus().then(setStatus, () => undefined);
          break;
        case "warning":
          addWarning(event.message, true);
          break;
        case "autoCapture":
          if (event.action === "started") toast("info", `Capture started: ${event.trigger}`);
          else if (event.action === "stopped") toast("info", `Capture stopped: ${event.trigger} closed`);
          else addWarning(`Capture did not start for ${event.trigger}: ${event.message ?? "unknown error"}`);
          break;
        default:
          break;
      }
    },
    [addWarning, setStatus, toast],
  );
  useEventSubscription(onEngineEvent, handleEvent);

  return (
    <AppContext.Provider value={core}>
      <StatusContext.Provider value={statusValue}>
        <ToastContext.Provider value={toasts}>{children}</ToastContext.Provider>
      </StatusContext.Provider>
    </AppContext.Provider>
  );
}

/**
 * Brings preferences kept only in the browser storage into the saved record, then mirrors the
 * record's preferences back into the storage. Storage-only keys take no part either way.
 */
async function mergePreferences(loaded: AppSettings): Promise<AppSettings> {
  if (!loaded || typeof loaded !== "object" || !loaded.ui || typeof loaded.ui !== "object") return loaded;
  let record = loaded;
  const collected: Record<string, string> = {};
  for (const key of storage.keys()) {
    if (!key.startsWith(PREFIX)) continue;
    const name = key.slice(PREFIX.length);
    if (!name || STORAGE_ONLY_NAMES.has(name) || name in loaded.ui) continue;
    const value = storage.get(key);
    if (value !== null) collected[name] = value;
  }
  if (Object.keys(collected).length > 0) {
    try {
      record = await api.updateAppSettings({ ...loaded, ui: { ...loaded.ui, ...collected } });
    } catch {
      record = loaded;
    }
  }
  for (const [name, value] of Object.entries(record.ui ?? {})) {
    if (STORAGE_ONLY_NAMES.has(name)) continue;
    storage.set(PREFIX + name, value);
  }
  if (record.ui?.theme) themeStore.apply(record.ui.theme, false);
  return record;
}
