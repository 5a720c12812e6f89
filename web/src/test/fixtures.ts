// Sample records and a ready fake shell for page tests.
import { FakeBridge } from "../platform/fake";
import type { AccountStatus, AppSettings, EngineStatus, LibraryItem, Settings, ToolsStatus } from "../api/types";
import { OFFLINE } from "../share/account";

export function sampleSettings(over: Partial<Settings> = {}): Settings {
  return {
    ffmpegPath: null,
    libraryDir: "/home/me/Videos/Kivo",
    displayId: null,
    displayIds: [],
    multiDisplayOutput: "combined",
    fps: 60,
    maxHeight: null,
    quality: "medium",
    encoder: "auto",
    bufferSeconds: 60,
    bufferStorage: "auto",
    clipSeconds: 30,
    recordingPartMinutes: 30,
    systemAudio: true,
    systemAudioDevice: null,
    audioSource: "system",
    audioApps: [],
    audioAppTracks: false,
    microphone: null,
    targets: [],
    autoCapture: {
      enabled: false,
      steamGames: true,
      chosenApps: true,
      apps: [],
      fullscreenGames: false,
      stopWhenClosed: true,
      stopDelaySeconds: 10,
      reviewWhenClosed: true,
      capture: "window",
      sound: "app",
      microphone: "sameAsCapture",
    },
    captureSource: "screens",
    captureWindow: null,
    captureArea: null,
    ...over,
  };
}

export function sampleAppSettings(over: Partial<AppSettings> = {}): AppSettings {
  return {
    hotkeys: {
      saveClip: "Alt+Shift+F9",
      toggleRecording: "Alt+Shift+F10",
      toggleCapture: "Alt+Shift+F8",
      reviewBuffer: "Alt+Shift+F7",
    },
    startCaptureOnLaunch: false,
    launchAtLogin: false,
    startInTray: true,
    closeToTray: true,
    minimizeToTray: true,
    ui: {},
    ...over,
  };
}

export function sampleStatus(over: Partial<EngineStatus> = {}): EngineStatus {
  return {
    capturing: false,
    recording: false,
    bufferedSeconds: 0,
    bufferBytes: 0,
    recordingSeconds: 0,
    displayId: null,
    displays: [],
    canChooseDisplays: false,
    encoder: null,
    audioTracks: [],
    bufferStorage: null,
    autoCaptureTrigger: null,
    captureTarget: null,
    captureSource: null,
    error: null,
    ...over,
  };
}

export function sampleTools(over: Partial<ToolsStatus> = {}): ToolsStatus {
  return {
    ffmpeg: "/usr/bin/ffmpeg",
    ffprobe: "/usr/bin/ffprobe",
    version: "5.1.6",
    encoders: ["libx264"],
    inputs: ["x11grab"],
    ...over,
  };
}

export function sampleItem(over: Partial<LibraryItem> = {}): LibraryItem {
  return {
    id: "01HZY0000000000000000000AA",
    kind: "clip",
    title: "2024-05-01 12:00:00",
    path: "/home/me/Videos/Kivo/clips/01HZY0000000000000000000AA.mp4",
    createdAt: "2024-05-01T12:00:00Z",
    durationSeconds: 30.4,
    sizeBytes: 12_000_000,
    width: 1920,
    height: 1080,
    hasAudio: true,
    thumbnail: null,
    uploads: [],
    ...over,
  };
}

/** An account server's answer about the account: offline and signed out unless `over` says more. */
export function sampleAccountStatus(over: Partial<AccountStatus> = {}): AccountStatus {
  return { ...OFFLINE, ...over };
}

/** A fake shell that answers the four first loads; update commands echo their record. */
export function fakeShell(
  over: { settings?: Settings; appSettings?: AppSettings; status?: EngineStatus; tools?: ToolsStatus } = {},
): FakeBridge {
  const bridge = new FakeBridge();
  bridge
    .answer("get_settings", over.settings ?? sampleSettings())
    .answer("get_app_settings", over.appSettings ?? sampleAppSettings())
    .answer("get_status", over.status ?? sampleStatus())
    .answer("get_tools", over.tools ?? sampleTools())
    .answer("refresh_tools", over.tools ?? sampleTools())
    .answer("update_settings", (args: Record<string, unknown> | undefined) => args?.settings)
    .answer("update_app_settings", (args: Record<string, unknown> | undefined) => args?.settings)
    .answer("take_pending_ui_action", null);
  return bridge.install();
}
