// Signing in with the Kivo ID of a computer already signed in: the server answers this device's key.

import { useRef, useState } from "react";
import { api } from "../../../api/api";
import { useAppCore } from "../../../app/AppProvider";
import { FormDialog } from "../../../kit/FormDialog";
import { refreshAccountStatus } from "../../../share/account";
import { useDialogWork, type SignInDialogProps } from "./dialogs";
import { isKivoId } from "./keys";

export function KivoIdDialog({ target, onClose, onStored }: SignInDialogProps) {
  const { toast } = useAppCore();
  const [text, setText] = useState("");
  const { busy, error, run } = useDialogWork();
  const answered = useRef<{ id: string; key: string } | null>(null);
  const submit = async () => {
    const id = text.trim();
    const stored = await run(async () => {
      if (!answered.current || answered.current.id !== id)
        answered.current = { id, key: await api.kivoDeviceSignIn(target.baseUrl, id) };
      await api.targetSetSecret(target.id, answered.current.key);
    });
    if (!stored) return;
    answered.current = null;
    onStored();
    const st = await refreshAccountStatus(target.id);
    onClose();
    toast("success", st?.username ? `Signed in as ${st.username}` : "Signed in");
  };
  return (
    <FormDialog
      title="Sign in with Kivo ID"
      busy={busy}
      error={error}
      valid={isKivoId(text)}
      submit={() => void submit()}
      submitLabel="Sign in"
      onClose={onClose}
    >
      <label className="field">
        Kivo ID
        <input
          data-autofocus
          autoComplete="off"
          spellCheck={false}
          placeholder="xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
          disabled={busy}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <p className="muted">From Settings → Kivo on a computer already signed in.</p>
    </FormDialog>
  );
}
