// The choice of one video or a video per screen is made when saving, not in the settings: a
// "separate" found in the settings while capture is stopped is set back to "combined".

import { useEffect, useRef } from "react";
import type { Settings } from "../../api/types";
import type { AppCoreValue } from "../../app/AppProvider";

export function useCombinedOutput(
  settings: Settings | null,
  capturing: boolean,
  saveSettings: AppCoreValue["saveSettings"],
) {
  const resetting = useRef(false);
  const keptSeparate = useRef(false);
  useEffect(() => {
    if (
      !settings ||
      capturing ||
      settings.multiDisplayOutput !== "separate" ||
      resetting.current ||
      keptSeparate.current
    )
      return;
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
}
