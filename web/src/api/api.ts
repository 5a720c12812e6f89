// The back end's commands, one page operation each, with the argument records they send.

import { command } from "./command";
import type {
  AccountStatus,
  AppInfo,
  AppSettings,
  AudioApp,
  AudioDevices,
  AutoCaptureSupport,
  BufferRoom,
  ClipViews,
  DeviceList,
  DisplayInfo,
  EncoderVerdict,
  EngineStatus,
  ExportResult,
  Game,
  HotkeyAction,
  HotkeyCheck,
  LibraryItem,
  PreviewImage,
  ReviewSnapshot,
  Settings,
  TargetTestOutcome,
  ToolsStatus,
  UploadMeta,
  UploadOutcome,
  WindowInfo,
} from "./types";

export type WaitReadyAnswer = "ready" | "failed" | "timeout";

export const api = {
  getSettings: () => command<Settings>("get_settings"),
  updateSettings: (settings: Settings) => command<Settings>("update_settings", { settings }),
  getAppSettings: () => command<AppSettings>("get_app_settings"),
  updateAppSettings: (settings: AppSettings) => command<AppSettings>("update_app_settings", { settings }),
  takePendingUiAction: () => command<string | null>("take_pending_ui_action"),
  checkHotkey: (accelerator: string, action: HotkeyAction) =>
    command<HotkeyCheck>("check_hotkey", { accelerator, action }),
  libraryExport: (id: string, targetBytes: number | null, dest: string | null) =>
    command<ExportResult>("library_export", { id, targetBytes, dest }),
  bufferSnapshot: () => command<ReviewSnapshot>("buffer_snapshot"),
  bufferSaveRange: (
    id: string,
    start: number,
    end: number,
    precise = false,
    displays: string[] | null = null,
    audio: number[] | null = null,
    mixFrom: number[] | null = null,
    denoise: Array<[number, number]> | null = null,
    gain: Array<[number, number]> | null = null,
  ) => command<LibraryItem>("buffer_save_range", { id, start, end, precise, displays, audio, mixFrom, denoise, gain }),
  bufferDenoiseTrack: (id: string, track: number, level: number) =>
    command<string>("buffer_denoise_track", { id, track, level }),
  bufferKept: () => command<ReviewSnapshot | null>("buffer_kept"),
  bufferDiscard: (id: string) => command<null>("buffer_discard", { id }),
  bufferRoom: () => command<BufferRoom>("buffer_room"),
  clipboardCopyFile: (path: string) => command<null>("clipboard_copy_file", { path }),
  installFfmpeg: () => command<ToolsStatus>("install_ffmpeg"),
  cancelFfmpegInstall: () => command<null>("cancel_ffmpeg_install"),
  getTools: () => command<ToolsStatus>("get_tools"),
  refreshTools: () => command<ToolsStatus>("refresh_tools"),
  /** The encoders' verdicts; with `testedOnly`, only those known already (no test encode runs). */
  encoderStatus: (testedOnly = false) =>
    command<EncoderVerdict[]>("encoder_status", testedOnly ? { testedOnly: true } : undefined),
  listDisplays: () => command<DisplayInfo[]>("list_displays"),
  listAudioDevices: () => command<AudioDevices>("list_audio_devices"),
  capturePreview: (displayId: string | null, maxWidth: number) =>
    command<PreviewImage>("capture_preview", { displayId, maxWidth }),
  listAudioApps: () => command<AudioApp[]>("list_audio_apps"),
  autoCaptureSupport: () => command<AutoCaptureSupport>("auto_capture_support"),
  listRunningApps: () => command<AppInfo[]>("list_running_apps"),
  listWindows: () => command<WindowInfo[]>("list_windows"),
  windowPreview: (id: string, maxWidth: number) => command<PreviewImage>("window_preview", { id, maxWidth }),
  getStatus: () => command<EngineStatus>("get_status"),
  startCapture: () => command<EngineStatus>("start_capture"),
  stopCapture: () => command<EngineStatus>("stop_capture"),
  saveClip: (seconds?: number | null, displays: string[] | null = null) =>
    command<LibraryItem>("save_clip", { seconds: seconds ?? null, displays }),
  startRecording: () => command<EngineStatus>("start_recording"),
  stopRecording: () => command<LibraryItem>("stop_recording"),
  libraryList: () => command<LibraryItem[]>("library_list"),
  libraryRename: (id: string, title: string) => command<LibraryItem>("library_rename", { id, title }),
  libraryDelete: (id: string) => command<null>("library_delete", { id }),
  libraryImport: (path: string) => command<LibraryItem>("library_import", { path }),
  libraryTrim: (id: string, start: number, end: number, precise: boolean) =>
    command<LibraryItem>("library_trim", { id, start, end, precise }),
  libraryThumbnail: (id: string) => command<LibraryItem>("library_thumbnail", { id }),
  libraryReveal: (id: string) => command<null>("library_reveal", { id }),
  targetSetSecret: (targetId: string, secret: string) => command<null>("target_set_secret", { targetId, secret }),
  targetHasSecret: (targetId: string) => command<boolean>("target_has_secret", { targetId }),
  targetClearSecret: (targetId: string) => command<null>("target_clear_secret", { targetId }),
  targetTest: (targetId: string) => command<TargetTestOutcome>("target_test", { targetId }),
  fennowickRegister: (baseUrl: string, username: string, email: string) =>
    command<string>("fennowick_register", { baseUrl, username, email }),
  fennowickGames: (baseUrl: string) => command<Game[]>("fennowick_games", { baseUrl }),
  upload: (id: string, targetId: string, meta: UploadMeta) => command<UploadOutcome>("upload", { id, targetId, meta }),
  kivoWaitReady: (id: string, targetId: string, remoteId: string, url: string) =>
    command<WaitReadyAnswer>("kivo_wait_ready", { id, targetId, remoteId, url }),
  openLink: (url: string) => command<null>("open_link", { url }),
  kivoNewId: (targetId: string) => command<string>("kivo_new_id", { targetId }),
  kivoUnlinkDiscord: (targetId: string) => command<null>("kivo_unlink_discord", { targetId }),
  kivoSetDiscordVisibility: (targetId: string, visibility: string) =>
    command<string>("kivo_set_discord_visibility", { targetId, visibility }),
  kivoStatus: (targetId: string) => command<AccountStatus>("kivo_status", { targetId }),
  kivoSetTheme: (targetId: string, theme: string) => command<string>("kivo_set_theme", { targetId, theme }),
  kivoClipViews: (targetId: string) => command<ClipViews>("kivo_clip_views", { targetId }),
  kivoDeviceSignIn: (baseUrl: string, kivoId: string) => command<string>("kivo_device_sign_in", { baseUrl, kivoId }),
  kivoCopyKey: (targetId: string) => command<null>("kivo_copy_key", { targetId }),
  kivoDevices: (targetId: string) => command<DeviceList>("kivo_devices", { targetId }),
  kivoRemoveDevice: (targetId: string, deviceId: string) => command<null>("kivo_remove_device", { targetId, deviceId }),
  kivoRemoveUpload: (id: string, url: string) => command<LibraryItem>("kivo_remove_upload", { id, url }),
};

export type Api = typeof api;
