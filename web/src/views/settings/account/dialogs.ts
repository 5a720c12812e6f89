// What the account's dialogs share: the sign-in dialogs' props, and the work a dialog runs under
// its busy mark and error line.

import { useState } from "react";
import { errorMessage } from "../../../api/command";
import type { AccountTarget } from "../../../share/account";

export interface SignInDialogProps {
  target: AccountTarget;
  onClose: () => void;
  /** The key is stored: the panel marks it at once, before the server is asked again. */
  onStored: () => void;
}

/**
 * The busy mark and error line of a dialog, and `run`, which does its work under them: a failure
 * ends the busy mark and shows its message (the dialog stays open, to try again) and answers false.
 * After a success the dialog is still busy; what follows is its own.
 */
export function useDialogWork() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<unknown>): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      await work();
      return true;
    } catch (err) {
      setBusy(false);
      setError(errorMessage(err));
      return false;
    }
  };
  return { busy, setBusy, error, setError, run };
}
