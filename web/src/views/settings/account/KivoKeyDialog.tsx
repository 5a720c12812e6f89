// Signing in with a Kivo key typed or pasted: stored, then checked with the server.

import { useState } from "react";
import { api } from "../../../api/api";
import { useAppCore } from "../../../app/AppProvider";
import { FormDialog } from "../../../kit/FormDialog";
import { refreshAccountStatus } from "../../../share/account";
import { useDialogWork, type SignInDialogProps } from "./dialogs";
import { keyProblem } from "./keys";

export function KivoKeyDialog({ target, onClose, onStored }: SignInDialogProps) {
  const { toast } = useAppCore();
  const [text, setText] = useState("");
  const { busy, setBusy, error, setError, run } = useDialogWork();
  const submit = async () => {
    const problem = keyProblem(text);
    if (problem) {
      setError(problem);
      return;
    }
    const stored = await run(() => api.targetSetSecret(target.id, text.trim()));
    if (!stored) return;
    onStored();
    const st = await refreshAccountStatus(target.id);
    setBusy(false);
    if (st?.online && st.keyRejected) {
      setError("The server did not accept this Kivo key.");
      return;
    }
    onClose();
    toast("success", st?.username ? `Signed in as ${st.username}` : "Kivo key saved");
  };
  return (
    <FormDialog
      title="Use a Kivo key"
      busy={busy}
      error={error}
      valid={text.trim() !== ""}
      submit={() => void submit()}
      submitLabel="Sign in"
      onClose={onClose}
    >
      <label className="field">
        Kivo key
        <input
          type="password"
          data-autofocus
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
    </FormDialog>
  );
}
