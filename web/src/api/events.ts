// Subscriptions to the back end's events, and the hook that keeps one for as long as a view shows.

import { useEffect, useRef } from "react";
import { listen } from "../platform";
import type {
  EngineEvent,
  ExportProgress,
  FfmpegInstallProgress,
  SnapshotMediaPart,
  SnapshotProgress,
  UploadProgress,
} from "./types";

export type Unsubscribe = () => void;
export type Subscribe<T> = (handler: (payload: T) => void) => Promise<Unsubscribe>;

export const onEngineEvent: Subscribe<EngineEvent> = (h) => listen("plova://event", h);
export const onUiAction: Subscribe<string> = (h) => listen("plova://ui-action", h);
export const onUploadProgress: Subscribe<UploadProgress> = (h) => listen("plova://upload-progress", h);
export const onExportProgress: Subscribe<ExportProgress> = (h) => listen("plova://export-progress", h);
export const onFfmpegInstall: Subscribe<FfmpegInstallProgress> = (h) => listen("plova://ffmpeg-install", h);
export const onSnapshotProgress: Subscribe<SnapshotProgress> = (h) => listen("kivo://snapshot-progress", h);
export const onSnapshotMedia: Subscribe<SnapshotMediaPart> = (h) => listen("kivo://snapshot-media", h);

/**
 * Subscribes once per subscribe function while the view shows. The newest handler always runs, so
 * it sees current state without subscribing again. A view that goes before the subscription is
 * made unsubscribes as soon as it is.
 */
export function useEventSubscription<T>(subscribe: Subscribe<T>, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: Unsubscribe | null = null;
    subscribe((payload) => {
      if (!gone) latest.current(payload);
    }).then(
      (unsubscribe) => {
        if (gone) unsubscribe();
        else stop = unsubscribe;
      },
      (err) => console.warn("event subscription failed:", err),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [subscribe]);
}
