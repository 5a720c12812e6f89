// Records exchanged with the back end, as the page receives and sends them.

export type TargetConfig =
  | {
      kind: "s3";
      id: string;
      label: string;
      endpoint: string;
      region: string;
      bucket: string;
      accessKey: string;
      publicBaseUrl: string;
      prefix: string;
      pathStyle: boolean;
    }
  | { kind: "fennoWick"; id: string; label: string; baseUrl: string };

export interface AutoCapture {
  enabled: boolean;
  steamGames: boolean;
  chosenApps: boolean;
  apps: string[];
  fullscreenGames: boolean;
  stopWhenClosed: boolean;
  stopDelaySeconds: number;
  reviewWhenClosed: boolean;
  capture: "window" | "screens";
  sound: "app" | "everything" | "off" | "sameAsCapture";
  microphone: "sameAsCapture" | "on" | "off";
}

export interface WindowChoice {
  id: string;
  exe: string;
  title: string;
  name: string;
}

export interface CaptureArea {
  desktop: boolean;
  displayId: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Settings {
  ffmpegPath: string | null;
  libraryDir: string;
  displayId: string | null;
  displayIds: string[];
  multiDisplayOutput: "combined" | "separate";
  fps: number;
  maxHeight: number | null;
  quality: "low" | "medium" | "high";
  encoder: string;
  bufferSeconds: number;
  bufferStorage: "auto" | "memory" | "disk";
  clipSeconds: number;
  recordingPartMinutes: number;
  systemAudio: boolean;
  systemAudioDevice: string | null;
  audioSource: "system" | "apps" | "window";
  audioApps: string[];
  audioAppTracks: boolean;
  microphone: string | null;
  targets: TargetConfig[];
  autoCapture: AutoCapture;
  captureSource: "screens" | "window" | "area";
  captureWindow: WindowChoice | null;
  captureArea: CaptureArea | null;
}

export interface Hotkeys {
  saveClip: string;
  toggleRecording: string;
  toggleCapture: string;
  reviewBuffer: string;
}

export type HotkeyAction = keyof Hotkeys;

export interface AppSettings {
  hotkeys: Hotkeys;
  startCaptureOnLaunch: boolean;
  launchAtLogin: boolean;
  startInTray: boolean;
  closeToTray: boolean;
  minimizeToTray: boolean;
  ui: Record<string, string>;
  // Members the page does not know travel back unchanged.
  [other: string]: unknown;
}

export interface EngineStatus {
  capturing: boolean;
  recording: boolean;
  bufferedSeconds: number;
  bufferBytes?: number;
  recordingSeconds: number;
  displayId: string | null;
  displays?: string[];
  canChooseDisplays?: boolean;
  encoder: string | null;
  audioTracks: string[];
  bufferStorage?: "memory" | "disk" | null;
  autoCaptureTrigger?: string | null;
  captureTarget?: string | null;
  captureSource?: "screens" | "window" | "area" | null;
  error: string | null;
  /** A recording was asked for while capture was off; its capture is starting. */
  starting?: boolean;
  /** The recording's stop was asked for and it is being saved; `recordingSeconds` is its length at the stop. */
  saving?: boolean;
}

export interface UploadRecord {
  target: string;
  url: string;
  uploadedAt: string;
  remoteId?: string;
}

export interface LibraryItem {
  id: string;
  kind: "clip" | "recording" | "import";
  title: string;
  path: string;
  createdAt: string;
  durationSeconds: number;
  sizeBytes: number;
  width: number;
  height: number;
  hasAudio: boolean;
  thumbnail: string | null;
  uploads: UploadRecord[];
  /** Found in the library's folders rather than saved or imported by the program. */
  adopted?: boolean;
}

/** The step a buffer snapshot has reached: its name, its number (from 1) and how many there are. */
export interface SnapshotProgress {
  step: string;
  number: number;
  steps: number;
}

/** Whether an H.264 encoder that FFmpeg lists works on this computer, and why not. */
export interface EncoderVerdict {
  encoder: string;
  available: boolean;
  reason: string;
}

export interface ToolsStatus {
  ffmpeg: string | null;
  ffprobe: string | null;
  version: string | null;
  encoders: string[];
  inputs: string[];
}

export interface DisplayInfo {
  id: string;
  name: string;
  width: number;
  height: number;
  x: number;
  y: number;
  primary: boolean;
}

export interface SnapshotPreview {
  display: string;
  name: string;
  path: string;
}

export interface SnapshotAudioTrack {
  label: string;
  path: string;
  waveform: string | null;
  kind: "mix" | "app" | "microphone";
  silent: boolean;
}

export interface ReviewSnapshot {
  id: string;
  path: string;
  durationSeconds: number;
  createdAt: string;
  filmstrip: string[];
  bufferedSeconds: number;
  limitSeconds: number;
  displays: string[];
  previews: SnapshotPreview[];
  audio: SnapshotAudioTrack[];
}

/**
 * One part of a snapshot's media, made after the snapshot was answered: its film strip or its sound
 * rows (tracks, waveforms and loudness). The part not told is null.
 */
export interface SnapshotMediaPart {
  id: string;
  filmstrip: string[] | null;
  audio: SnapshotAudioTrack[] | null;
}

export interface ExportResult {
  path: string;
  sizeBytes: number;
  width: number;
  height: number;
  durationSeconds: number;
}

export interface HotkeyCheck {
  ok: boolean;
  reason: string | null;
}

export interface BufferRoom {
  diskFree: number | null;
  memoryAvailable: number | null;
  memoryTotal: number | null;
  memoryCap: number;
  autoMemoryBytes: number;
}

export interface PreviewImage {
  dataUrl: string;
  width: number;
  height: number;
}

export interface WindowInfo {
  id: string;
  title: string;
  exe: string;
  name: string;
  width: number;
  height: number;
  minimised: boolean;
}

export interface AudioApp {
  exe: string;
  name: string;
  active: boolean;
  running: boolean;
}

export interface AppInfo {
  exe: string;
  name: string;
  running: boolean;
}

export interface AudioDevices {
  inputs: string[];
  outputs: string[];
}

export interface AutoCaptureSupport {
  steamGames: boolean;
  chosenApps: boolean;
  fullscreenGames: boolean;
  steamInstalled: boolean;
}

export interface UploadMeta {
  title: string;
  description: string | null;
  tags: string[];
  visibility: "public" | "unlisted";
  gameSlug: string | null;
}

export interface UploadOutcome {
  url: string;
  remoteId: string | null;
  processing: boolean;
}

/** The answer of an S3 target test: the test object's public link and whether it served the object. */
export interface TargetTestOutcome {
  url: string;
  linkWorks: boolean;
}

export interface Game {
  slug: string;
  title: string;
}

export interface DiscordAccount {
  id: string;
  username: string | null;
  displayName: string | null;
  avatarUrl: string | null;
}

export interface AccountStatus {
  online: boolean;
  hasKey: boolean;
  keyRejected: boolean;
  username: string | null;
  clipCount: number | null;
  storageBytes: number | null;
  kivoId: string | null;
  discord: DiscordAccount | null;
  discordVisibility: string | null;
  theme: string | null;
  deviceProblem: string | null;
}

export interface DeviceInfo {
  id: string;
  publicKey: string;
  createdAt: string | null;
  lastSeenAt: string | null;
  lastIp: string | null;
  current: boolean;
}

export interface DeviceList {
  thisDevice: string;
  devices: DeviceInfo[] | null;
}

export type ClipViews = Record<string, number>;

export type EngineEvent =
  | ({ type: "status" } & EngineStatus)
  | { type: "captureStopped"; error: string | null }
  | { type: "clipSaved"; item: LibraryItem }
  | { type: "recordingSaved"; item: LibraryItem }
  | { type: "bufferKept"; snapshot: ReviewSnapshot; trigger: string }
  | { type: "libraryChanged" }
  | { type: "warning"; message: string }
  | { type: "autoCapture"; action: string; trigger: string; message: string | null };

export interface UploadProgress {
  id: string;
  targetId: string;
  uploadedBytes: number;
  totalBytes: number;
}

export interface ExportProgress {
  id: string;
  fraction: number;
}

export interface FfmpegInstallProgress {
  phase?: string;
  type?: string;
  totalBytes?: number;
  receivedBytes?: number;
}
