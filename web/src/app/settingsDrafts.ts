// The Settings view's unsaved changes. Its two drafts live here rather than in the view, so that
// leaving the view for another keeps them (the view shows them again with its save bar); drafts
// without changes are dropped when the view goes, so the next visit starts from the saved records.
// While the drafts differ from the saved records, closing the window asks first: the frame listens
// to the shell's close request and the Settings view asks save, discard or stay.

import { useEffect, useRef, useSyncExternalStore } from "react";
import type { AppSettings, Settings } from "../api/types";
import { canonicalJson, sameRecord } from "../lib/json";
import { useAppCore } from "./AppProvider";
import { currentWindow } from "../platform";

export interface SettingsDrafts {
  settings: Settings | null;
  app: AppSettings | null;
  /** The window's close was asked while there were unsaved changes; the view asks the user. */
  closeAsked: boolean;
}

const EMPTY: SettingsDrafts = { settings: null, app: null, closeAsked: false };
let current: SettingsDrafts = EMPTY;
const listeners = new Set<() => void>();

function publish(next: SettingsDrafts) {
  current = next;
  listeners.forEach((fn) => fn());
}

export const settingsDrafts = {
  get: (): SettingsDrafts => current,
  update(change: (d: SettingsDrafts) => Partial<SettingsDrafts>) {
    publish({ ...current, ...change(current) });
  },
  /** Drops both drafts (the next visit copies the saved records again). */
  clear() {
    publish(EMPTY);
  },
  subscribe(fn: () => void): () => void {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },
};

export function useSettingsDrafts(): SettingsDrafts {
  return useSyncExternalStore(settingsDrafts.subscribe, settingsDrafts.get, settingsDrafts.get);
}

/** Settings compared without their upload targets, which are saved on their own. */
export function withoutTargets(s: Settings): string {
  const { targets: _targets, ...rest } = s;
  return canonicalJson(rest);
}

/** The app settings draft as it would be saved: its ui map always follows the saved one. */
export function appDraftOf(drafts: SettingsDrafts, saved: AppSettings | null): AppSettings | null {
  return drafts.app && saved ? { ...drafts.app, ui: saved.ui } : drafts.app;
}

/** Whether a draft differs from its saved record. */
export function draftsDirty(drafts: SettingsDrafts, settings: Settings | null, app: AppSettings | null): boolean {
  if (drafts.settings && settings && withoutTargets(drafts.settings) !== withoutTargets(settings)) return true;
  const appDraft = appDraftOf(drafts, app);
  return !!(appDraft && app && !sameRecord(appDraft, app));
}

// The listener that keeps the window open while there are unsaved changes.
let releaseGuard: (() => void) | null = null;

/**
 * While `dirty`, the window's close comes to the page instead of closing it: `onAsked` runs, and
 * the page closes the window itself with closeWindowNow once the user has chosen.
 */
export function useCloseGuard(dirty: boolean, onAsked: () => void) {
  const asked = useRef(onAsked);
  asked.current = onAsked;
  useEffect(() => {
    const win = currentWindow();
    if (!dirty || !win) return;
    let gone = false;
    let off: (() => void) | null = null;
    const release = () => {
      gone = true;
      off?.();
      off = null;
      if (releaseGuard === release) releaseGuard = null;
    };
    releaseGuard = release;
    win
      .onCloseRequested(() => asked.current())
      .then(
        (unsubscribe) => {
          if (gone) unsubscribe();
          else off = unsubscribe;
        },
        () => undefined,
      );
    return release;
  }, [dirty]);
}

/**
 * The frame's part: keeps the window open while the drafts hold changes, and on a close request
 * shows the Settings view, which asks.
 */
export function UnsavedSettingsGuard({ showSettings }: { showSettings: () => void }) {
  const { settings, appSettings } = useAppCore();
  const drafts = useSettingsDrafts();
  useCloseGuard(draftsDirty(drafts, settings, appSettings), () => {
    showSettings();
    settingsDrafts.update(() => ({ closeAsked: true }));
  });
  return null;
}

/** Stops keeping the window open, then closes it (to the tray or out, as the settings say). */
export async function closeWindowNow() {
  releaseGuard?.();
  await currentWindow()?.close();
}
