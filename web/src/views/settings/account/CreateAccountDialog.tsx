// Creating an account on the server: its key, once answered, is kept in the system keychain.

import { useRef, useState } from "react";
import { api } from "../../../api/api";
import { useAppCore } from "../../../app/AppProvider";
import { FormDialog } from "../../../kit/FormDialog";
import { refreshAccountStatus } from "../../../share/account";
import { useDialogWork, type SignInDialogProps } from "./dialogs";
import { bareAddress, isEmail } from "./keys";

export function CreateAccountDialog({ target, onClose, onStored }: SignInDialogProps) {
  const { toast } = useAppCore();
  const [username, setUsername] = useState("");
  const [email, setEmail] = useState("");
  const { busy, error, run } = useDialogWork();
  // The key the server answered, kept only here so that a failed store can be retried without
  // registering again.
  const answered = useRef<string | null>(null);
  const valid = username.trim() !== "" && isEmail(email);
  const submit = async () => {
    const name = username.trim();
    const stored = await run(async () => {
      if (!answered.current) answered.current = await api.fennowickRegister(target.baseUrl, name, email.trim());
      await api.targetSetSecret(target.id, answered.current);
    });
    if (!stored) return;
    answered.current = null;
    onStored();
    void refreshAccountStatus(target.id);
    onClose();
    toast("success", `Signed in as ${name}`);
  };
  return (
    <FormDialog
      title="Create a Kivo account"
      busy={busy}
      error={error}
      valid={valid}
      submit={() => void submit()}
      submitLabel="Create account"
      onClose={onClose}
    >
      <label className="field">
        Username
        <input
          data-autofocus
          spellCheck={false}
          disabled={busy}
          value={username}
          onChange={(e) => setUsername(e.target.value)}
        />
      </label>
      <label className="field">
        Email
        <input type="email" disabled={busy} value={email} onChange={(e) => setEmail(e.target.value)} />
      </label>
      <p className="muted">On {bareAddress(target.baseUrl)}. Its Kivo key is kept in the system keychain.</p>
    </FormDialog>
  );
}
