// User-interface preferences: kept in the ui map of the application settings, mirrored in storage.

import { useCallback, useState } from "react";
import { useApp } from "./AppProvider";
import { PREFIX, storage } from "./storage";

export type Preference =
  | "theme"
  | "sidebar"
  | "preview"
  | "nameOnSave"
  | "actionsOnSave"
  | "libraryFilter"
  | "copySizes"
  | "kivoAutoUpload"
  | "kivoVisibility"
  | "kivoDefaultAdded"
  | "copyFolder"
  | "importFolder";

export function useUiPreference(name: Preference, fallback: string): [string, (value: string) => void] {
  const { appSettings, saveAppSettings } = useApp();
  const [local, setLocal] = useState<string | null>(() => storage.get(PREFIX + name));
  const saved = appSettings?.ui?.[name];
  const value = saved ?? local ?? fallback;

  const set = useCallback(
    (next: string) => {
      storage.set(PREFIX + name, next);
      setLocal(next);
      if (appSettings) {
        saveAppSettings((latest) => ({ ...latest, ui: { ...latest.ui, [name]: next } })).catch(() => undefined);
      }
    },
    [appSettings, name, saveAppSettings],
  );
  return [value, set];
}

/** Reads a preference outside React: the saved record first, else the storage copy, else the default. */
export function readPreference(
  ui: Record<string, string> | undefined | null,
  name: Preference,
  fallback: string,
): string {
  return ui?.[name] ?? storage.get(PREFIX + name) ?? fallback;
}
