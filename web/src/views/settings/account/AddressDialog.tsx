// The dialog of the account server's address.

import { useState } from "react";
import { api } from "../../../api/api";
import type { Settings } from "../../../api/types";
import { useAppCore } from "../../../app/AppProvider";
import { FormDialog } from "../../../kit/FormDialog";
import { Icon } from "../../../kit/Icon";
import { accountTarget, defaultAccountTarget, refreshAccountStatus, type AccountTarget } from "../../../share/account";
import { ACCOUNT_SERVER } from "../../../share/config";
import { useDialogWork } from "./dialogs";
import { addressValue, originOf } from "./keys";

/**
 * The server's address: changing it, or (target null) adding the server. The program checks a new
 * address before it stores anything; its refusal shows under the field and the dialog stays open.
 */
export function AddressDialog({
  target,
  onClose,
  onKeyCleared,
}: {
  target: AccountTarget | null;
  onClose: () => void;
  onKeyCleared: () => void;
}) {
  const { saveSettings, attempt, toast } = useAppCore();
  const current = target?.baseUrl ?? "";
  const [draft, setDraftState] = useState(current);
  const { busy, error, setError, run } = useDialogWork();
  const value = addressValue(draft);
  const setDraft = (text: string) => {
    setDraftState(text);
    setError(null);
  };
  const submit = async () => {
    if (!value || value === current) {
      onClose();
      return;
    }
    let saved!: Settings;
    const stored = await run(async () => {
      saved = await saveSettings((latest) =>
        target
          ? {
              ...latest,
              targets: latest.targets.map((t) =>
                t.id === target.id && t.kind === "fennoWick" ? { ...t, baseUrl: value } : t,
              ),
            }
          : { ...latest, targets: [...latest.targets, { ...defaultAccountTarget(), baseUrl: value }] },
      );
    });
    if (!stored) return;
    if (!target) {
      void refreshAccountStatus(accountTarget(saved)?.id ?? defaultAccountTarget().id);
      toast("success", "Kivo server added");
      onClose();
      return;
    }
    // A key belongs to the server that issued it: never send it to another one.
    if (originOf(value) !== originOf(target.baseUrl)) {
      const cleared = await attempt(() => api.targetClearSecret(target.id).then(() => true));
      if (cleared) onKeyCleared();
    }
    void refreshAccountStatus(target.id);
    onClose();
  };
  return (
    <FormDialog
      title="Kivo server"
      busy={busy}
      error={null}
      valid={value !== "" && value !== current}
      submit={() => void submit()}
      submitLabel="Save"
      onClose={onClose}
      extraButtons={
        ACCOUNT_SERVER && value !== ACCOUNT_SERVER ? (
          <button type="button" className="btn btn-ghost" disabled={busy} onClick={() => setDraft(ACCOUNT_SERVER)}>
            Use default
          </button>
        ) : null
      }
    >
      <label className="field">
        Address
        <input
          data-autofocus
          spellCheck={false}
          placeholder={ACCOUNT_SERVER || "https://"}
          value={draft}
          disabled={busy}
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? "kivo-address-error" : undefined}
          onChange={(e) => setDraft(e.target.value)}
        />
      </label>
      {error ? (
        <p id="kivo-address-error" className="settings-error" role="alert">
          <Icon name="warning" />
          {error}
        </p>
      ) : null}
    </FormDialog>
  );
}
