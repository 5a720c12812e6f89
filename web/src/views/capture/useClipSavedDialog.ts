// The "Clip saved" dialog: shown for a newly saved clip when it asks for a name or offers actions,
// unless Zuradi is open or the window is not in front.

import { useEffect, useRef, useState } from "react";
import type { LibraryItem } from "../../api/types";
import { useUiPreference } from "../../app/prefs";
import { useStableCallback } from "../../kit/hooks";

/** Whether the dialog asks for a name and offers the clip's actions, kept as page preferences. */
export function useSavedDialogPreferences() {
  const [nameOnSave, setNameOnSave] = useUiPreference("nameOnSave", "0");
  const [actionsOnSave, setActionsOnSave] = useUiPreference("actionsOnSave", "1");
  const setAskName = useStableCallback((on: boolean) => setNameOnSave(on ? "1" : "0"));
  const setOfferActions = useStableCallback((on: boolean) => setActionsOnSave(on ? "1" : "0"));
  return { askName: nameOnSave === "1", offerActions: actionsOnSave === "1", setAskName, setOfferActions };
}

export function useClipSavedDialog(
  lastSaved: LibraryItem | null,
  wanted: boolean,
  zuradiOpen: { readonly current: boolean },
): [LibraryItem | null, () => void] {
  const [shown, setShown] = useState<LibraryItem | null>(null);
  const seenSaved = useRef(lastSaved?.id ?? null);
  useEffect(() => {
    if (!lastSaved || lastSaved.id === seenSaved.current) return;
    seenSaved.current = lastSaved.id;
    if (lastSaved.kind === "clip" && wanted && !zuradiOpen.current && document.hasFocus()) {
      setShown(lastSaved);
    }
  }, [lastSaved, wanted, zuradiOpen]);
  return [shown, () => setShown(null)];
}
