// The page side of the shell: commands, events, the window, dialogs, dropped files, version,
// restart, the updater and local media addresses. Every other module goes through here.

import { hasShell, invokeRaw, listenRaw } from "./bridge";

export { hasShell, installDispatch, setTransport } from "./bridge";
export type { Transport, Envelope, OutgoingMessage } from "./bridge";

/** Calls a command; rejects with the shell's raw error value (see api/command.ts for the normalised form). */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return invokeRaw(cmd, args) as Promise<T>;
}

/** Subscribes to an event from the back end or the shell; resolves with the unsubscribe function. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return listenRaw(event, handler as (payload: unknown) => void);
}

/** Address under which the webview loads a local file (thumbnails, clips, waveforms). */
export function assetUrl(absolutePath: string): string {
  return "asset://localhost/" + encodeURIComponent(absolutePath);
}

// ---- the window --------------------------------------------------------------------------------

export interface WindowSize {
  width: number;
  height: number;
  maximized: boolean;
}

/** The page's own window, or null when the page does not run inside the shell. */
export interface AppWindow {
  isMaximized(): Promise<boolean>;
  isVisible(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  onResized(handler: (size: WindowSize) => void): Promise<() => void>;
  /**
   * While subscribed, closing the window (its close button, the window manager's or close())
   * does not close it: the handler runs instead. Unsubscribe before closing it for real.
   */
  onCloseRequested(handler: () => void): Promise<() => void>;
}

const appWindow: AppWindow = {
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized").then(Boolean),
  isVisible: () => invoke<boolean>("plugin:window|is_visible").then(Boolean),
  isMinimized: () => invoke<boolean>("plugin:window|is_minimized").then(Boolean),
  minimize: () => invoke<void>("plugin:window|minimize"),
  toggleMaximize: () => invoke<void>("plugin:window|toggle_maximize"),
  close: () => invoke<void>("plugin:window|close"),
  startDragging: () => invoke<void>("plugin:window|start_dragging"),
  onResized: (handler) => listen<WindowSize>("kivo://window-resized", handler),
  onCloseRequested: (handler) => listen<unknown>("kivo://close-requested", () => handler()),
};

export function currentWindow(): AppWindow | null {
  return hasShell() ? appWindow : null;
}

/** Attribute that turns an element into a handle that moves the window. */
export const DRAG_REGION_ATTRIBUTE = "data-kivo-drag-region";

let dragInstalled = false;

/** Presses on a drag region move the window; a double click toggles maximise. */
export function installDragRegions(): void {
  if (dragInstalled || typeof document === "undefined") return;
  dragInstalled = true;
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest(`[${DRAG_REGION_ATTRIBUTE}]`);
    // Only the marked element itself (or its plain content) drags; its buttons keep working.
    if (!region || e.target.closest("button, a, input, select, textarea, [role=button]")) return;
    if (!hasShell()) return;
    e.preventDefault();
    const asked =
      e.detail === 2 ? invoke("plugin:window|internal_toggle_maximize") : invoke("plugin:window|start_dragging");
    asked.catch(() => undefined);
  });
}

// ---- dropped files -----------------------------------------------------------------------------

export type DragDropEvent =
  | { type: "enter" | "over"; paths?: string[]; position?: { x: number; y: number } }
  | { type: "leave" }
  | { type: "drop"; paths: string[]; position?: { x: number; y: number } };

export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  return listen<DragDropEvent>("kivo://drag-drop", (e) => {
    if (!e || typeof e !== "object") return;
    if (e.type === "drop") handler({ ...e, paths: Array.isArray(e.paths) ? e.paths : [] });
    else handler(e);
  });
}

// ---- dialogs -----------------------------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The folder a path is in ("" for a bare name). */
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return "";
  return cut === 0 ? path.slice(0, 1) : path.slice(0, cut);
}

/**
 * A dialog's starting path: `name` inside `folder` when the page remembers one, else the bare name
 * (the shell then opens the user's Videos folder, or home).
 */
export function inFolder(folder: string, name: string): string {
  if (!folder) return name;
  const separator = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return folder.endsWith(separator) ? folder + name : folder + separator + name;
}

/** The native open dialog: a path, several paths (multiple), or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options }).then((v) => v ?? null);
}

/** The native save dialog: the chosen path or null. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options }).then((v) => v ?? null);
}

// ---- application -------------------------------------------------------------------------------

export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version").then(String);
}

export function restart(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

// ---- updater -----------------------------------------------------------------------------------

export type UpdateProgress =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export interface Update {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
  downloadAndInstall(onEvent: (progress: UpdateProgress) => void): Promise<void>;
  close(): Promise<void>;
}

interface UpdateMetadata {
  /** The shell's number for this offered update, named back to download and install it or to drop it. */
  offer: number;
  version: string;
  currentVersion: string;
  body?: string | null;
  date?: string | null;
}

/** Asks the shell's updater; null when there is no newer release. */
export async function checkUpdate(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  if (!meta) return null;
  const offer = meta.offer;
  return {
    version: String(meta.version),
    currentVersion: String(meta.currentVersion),
    body: meta.body ?? null,
    date: meta.date ?? null,
    async downloadAndInstall(onEvent) {
      const stop = await listen<UpdateProgress & { offer?: number }>("kivo://update-progress", (p) => {
        if (p && (p.offer === undefined || p.offer === offer)) onEvent(p);
      });
      try {
        await invoke("plugin:updater|download_and_install", { offer });
      } finally {
        stop();
      }
    },
    close: () => invoke<void>("plugin:resources|close", { offer }),
  };
}
