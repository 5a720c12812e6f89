// The account server's panel: its connection, signing in and out, the account's facts, devices,
// the Discord link and the quick-upload preferences, with the dialogs they open.

import { useCallback, useEffect, useState } from "react";
import { api } from "../../../api/api";
import type { Settings } from "../../../api/types";
import { useAppCore } from "../../../app/AppProvider";
import { useUiPreference } from "../../../app/prefs";
import { Confirm } from "../../../kit/Confirm";
import { CopyButton, FieldRow, Segmented, Spinner, Switch } from "../../../kit/controls";
import { Icon } from "../../../kit/Icon";
import { accountLabel, refreshAccountStatus, useAccountStatus, type AccountTarget } from "../../../share/account";
import { AddressDialog } from "./AddressDialog";
import { Devices } from "./Devices";
import { DiscordVisibility } from "./DiscordVisibility";
import { CreateAccountDialog } from "./CreateAccountDialog";
import { KivoIdDialog } from "./KivoIdDialog";
import { KivoKeyDialog } from "./KivoKeyDialog";
import { useConfirmAction, type ConfirmedAction } from "../../../kit/useConfirmAction";

type KeyStored = "unknown" | "yes" | "no";
type Asked = "newId" | "unlink" | "signOut" | "remove";
type Dialog = "none" | "create" | "id" | "key" | "address" | Asked;

/** The confirmations of the panel's actions; what each does is in `actions` below. */
const ASKS: Record<Asked, { title: string; confirm: string; danger?: boolean; text: string }> = {
  newId: {
    title: "Make a new Kivo ID?",
    confirm: "Make a new ID",
    text: "The current ID stops working, for linking Discord and adding computers. A linked Discord account and added computers stay.",
  },
  unlink: {
    title: "Unlink Discord?",
    confirm: "Unlink",
    danger: true,
    text: "The Kivo bot will no longer know your Discord account. Your clips stay online.",
  },
  signOut: {
    title: "Sign out of Kivo?",
    confirm: "Sign out",
    danger: true,
    text: "The Kivo key is removed from this computer. Clips already uploaded stay online.",
  },
  remove: {
    title: "Remove the Kivo server?",
    confirm: "Remove",
    danger: true,
    // After the server's address.
    text: "and its key are removed from this computer. Clips already uploaded stay online.",
  },
};

export function AccountPanel({ target }: { target: AccountTarget }) {
  const { saveSettings, attempt, toast } = useAppCore();
  const account = useAccountStatus(target.id);
  const st = account.status;
  const [keyStored, setKeyStored] = useState<KeyStored>("unknown");
  const [dialog, setDialog] = useState<Dialog>("none");
  const [newIdBusy, setNewIdBusy] = useState(false);
  const [autoUpload, setAutoUpload] = useUiPreference("kivoAutoUpload", "0");
  const [visibility, setVisibility] = useUiPreference("kivoVisibility", "unlisted");

  // The key mark: asked when the section opens and after each status answer.
  const askKey = useCallback(() => {
    api.targetHasSecret(target.id).then(
      (has) => setKeyStored(has ? "yes" : "no"),
      () => setKeyStored("no"),
    );
  }, [target.id]);
  useEffect(askKey, [askKey, account.at]);

  const label = accountLabel(account);
  const stored = keyStored === "yes";
  const rejected = !!st?.keyRejected;
  const line =
    keyStored === "unknown"
      ? "…"
      : stored
        ? rejected
          ? "Kivo key not accepted"
          : (st?.username ?? (st?.online ? "Signed in" : "Kivo key stored"))
        : "Not signed in";
  const close = () => setDialog("none");
  const confirmed = useConfirmAction();
  const asked =
    dialog === "newId" || dialog === "unlink" || dialog === "signOut" || dialog === "remove" ? dialog : null;
  const actions: Record<Asked, Omit<ConfirmedAction<unknown>, "close">> = {
    newId: {
      busy: setNewIdBusy,
      work: () => api.kivoNewId(target.id),
      refresh: () => refreshAccountStatus(target.id),
      done: "New Kivo ID made",
    },
    unlink: {
      work: () => api.kivoUnlinkDiscord(target.id),
      refresh: () => refreshAccountStatus(target.id),
      done: "Discord unlinked",
    },
    signOut: {
      work: () => api.targetClearSecret(target.id),
      // Not waited for: the key is gone whatever the server says.
      refresh: () => {
        setKeyStored("no");
        void refreshAccountStatus(target.id);
      },
      done: "Signed out of Kivo",
    },
    remove: {
      work: () =>
        saveSettings((latest: Settings) => ({ ...latest, targets: latest.targets.filter((t) => t.id !== target.id) })),
      // The server is gone once the settings are saved: a key left behind is its own error toast,
      // and the server still counts as removed.
      refresh: async () => {
        await attempt(() => api.targetClearSecret(target.id));
        void refreshAccountStatus(null);
      },
      done: "Kivo server removed",
    },
  };
  const signedInFully = stored && !!st?.online && !!st.username && !rejected;

  return (
    <section id="kivo" className="settings-panel" aria-label="Kivo">
      <div className="kivo-head">
        <h2>Kivo</h2>
        <span className={`status-dot ${label.state}`} />
        <span>{label.label}</span>
        <button
          type="button"
          className="btn btn-ghost btn-small"
          aria-label="Check the connection again"
          disabled={account.checking}
          onClick={() => void refreshAccountStatus(target.id)}
        >
          {account.checking ? <Spinner label="Checking" size={12} /> : <Icon name="refresh" />}
          Check again
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-small"
          aria-label="Change the Kivo server address"
          onClick={() => setDialog("address")}
        >
          Change server
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-small danger"
          aria-label="Remove the Kivo server"
          onClick={() => setDialog("remove")}
        >
          Remove server
        </button>
      </div>

      <FieldRow label="Account">
        <div className="kivo-account">
          {stored && !rejected ? <Icon name="key" /> : null}
          <span className="kivo-line">{line}</span>
          {stored && st?.clipCount !== null && st?.clipCount !== undefined ? (
            <span className="muted">{st.clipCount === 1 ? "1 clip" : `${st.clipCount} clips`}</span>
          ) : null}
          {!stored || rejected ? (
            <>
              <button type="button" className="btn btn-primary btn-small" onClick={() => setDialog("create")}>
                Create account
              </button>
              <button type="button" className="btn btn-secondary btn-small" onClick={() => setDialog("id")}>
                Use Kivo ID
              </button>
              <button type="button" className="btn btn-secondary btn-small" onClick={() => setDialog("key")}>
                Use Kivo key
              </button>
            </>
          ) : null}
          {stored ? (
            <button type="button" className="btn btn-secondary btn-small" onClick={() => setDialog("signOut")}>
              Sign out
            </button>
          ) : null}
        </div>
        {stored && st?.deviceProblem ? <p className="settings-error">{st.deviceProblem}</p> : null}
      </FieldRow>

      {stored ? (
        <FieldRow label="Kivo key">
          <span className="kivo-mask" aria-label="Kivo key, hidden" role="img">
            {"•".repeat(24)}
          </span>
          <button
            type="button"
            className="btn btn-secondary btn-small"
            onClick={async () => {
              const done = await attempt(() => api.kivoCopyKey(target.id).then(() => true));
              if (done) toast("success", "Kivo key copied");
            }}
          >
            Copy
          </button>
        </FieldRow>
      ) : null}

      {signedInFully ? <Devices targetId={target.id} at={account.at} /> : null}

      {stored && st?.kivoId ? (
        <FieldRow
          label="Kivo ID"
          hint="Send it to the Kivo bot in a private message on Discord to link your account. It also adds your other computers."
        >
          <code className="kivo-id">{st.kivoId}</code>
          <CopyButton text={st.kivoId} />
          <button
            type="button"
            className="btn btn-secondary btn-small"
            disabled={newIdBusy}
            onClick={() => setDialog("newId")}
          >
            {newIdBusy ? <Spinner label="Making a new ID" size={12} /> : <Icon name="refresh" />}
            New ID
          </button>
        </FieldRow>
      ) : null}

      {stored && st?.kivoId ? (
        <FieldRow label="Discord">
          {st.discord ? (
            <div className="kivo-discord">
              {st.discord.avatarUrl ? (
                <img className="avatar" src={st.discord.avatarUrl} alt="" referrerPolicy="no-referrer" />
              ) : (
                <span className="avatar" />
              )}
              <div>
                <div>{st.discord.displayName || st.discord.username || "Discord account"}</div>
                <div className="muted">
                  {st.discord.username ? `@${st.discord.username} · ` : ""}
                  {st.discord.id}
                </div>
              </div>
              <button type="button" className="btn btn-secondary btn-small" onClick={() => setDialog("unlink")}>
                Unlink
              </button>
            </div>
          ) : (
            <span className="muted">Not linked</span>
          )}
        </FieldRow>
      ) : null}

      {stored && st?.discord && st.discordVisibility ? (
        <DiscordVisibility targetId={target.id} value={st.discordVisibility} />
      ) : null}

      <FieldRow label="Upload new clips to Kivo automatically">
        <Switch
          label="Upload new clips to Kivo automatically"
          checked={autoUpload === "1"}
          onChange={(on) => setAutoUpload(on ? "1" : "0")}
        />
      </FieldRow>
      <FieldRow label="Visibility of quick uploads">
        <Segmented
          label="Visibility of quick uploads"
          value={visibility === "public" ? "public" : "unlisted"}
          onChange={setVisibility}
          options={[
            { value: "unlisted", label: "Unlisted" },
            { value: "public", label: "Public" },
          ]}
        />
      </FieldRow>

      {dialog === "create" ? (
        <CreateAccountDialog target={target} onClose={close} onStored={() => setKeyStored("yes")} />
      ) : null}
      {dialog === "id" ? <KivoIdDialog target={target} onClose={close} onStored={() => setKeyStored("yes")} /> : null}
      {dialog === "key" ? <KivoKeyDialog target={target} onClose={close} onStored={() => setKeyStored("yes")} /> : null}
      {dialog === "address" ? (
        <AddressDialog target={target} onClose={close} onKeyCleared={() => setKeyStored("no")} />
      ) : null}
      {asked ? (
        <Confirm
          title={ASKS[asked].title}
          confirm={ASKS[asked].confirm}
          danger={ASKS[asked].danger}
          onClose={close}
          onConfirm={() => void confirmed({ close, ...actions[asked] })}
        >
          {asked === "remove" ? (
            <>
              <strong>{target.baseUrl}</strong> {ASKS.remove.text}
            </>
          ) : (
            ASKS[asked].text
          )}
        </Confirm>
      ) : null}
    </section>
  );
}
