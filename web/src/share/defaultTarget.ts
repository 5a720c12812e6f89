import { useEffect, useRef } from "react";
import { useApp } from "../app/AppProvider";
import { readPreference } from "../app/prefs";
import { storage } from "../app/storage";
import { accountTarget, defaultAccountTarget } from "./account";
import { ACCOUNT_SERVER } from "./config";

/**
 * Adds the maker's account server as an upload target once. Without a configured address nothing
 * is added: a target that can never connect would only read "Offline".
 */
export function useDefaultAccountTarget(): void {
  const { settings, appSettings, saveSettings, saveAppSettings } = useApp();
  const running = useRef(false);
  const done = useRef(false);

  useEffect(() => {
    if (!settings || !appSettings || done.current || running.current) return;
    if (readPreference(appSettings.ui, "kivoDefaultAdded", "0") === "1") {
      done.current = true;
      return;
    }
    const markAdded = () => {
      done.current = true;
      storage.set("kivo.kivoDefaultAdded", "1");
      saveAppSettings((latest) => ({ ...latest, ui: { ...latest.ui, kivoDefaultAdded: "1" } })).catch(() => undefined);
    };
    if (accountTarget(settings)) {
      markAdded();
      return;
    }
    if (!ACCOUNT_SERVER) {
      done.current = true;
      return;
    }
    running.current = true;
    saveSettings((latest) => ({ ...latest, targets: [...latest.targets, defaultAccountTarget()] })).then(
      () => {
        running.current = false;
        markAdded();
      },
      () => {
        running.current = false;
      },
    );
  }, [settings, appSettings, saveSettings, saveAppSettings]);
}
