// The Kivo section of the Settings view: the account server, signing in and out, the account's
// facts, devices, the Discord link and the quick-upload preferences. Everything here is saved at once.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useStateFrom } from "../../kit/hooks";
import { api } from "../../api/api";
import { errorMessage } from "../../api/command";
import type { DeviceList, Settings } from "../../api/types";
import { useAppCore } from "../../app/AppProvider";
import { useUiPreference } from "../../app/prefs";
import { Confirm } from "../../kit/Confirm";
import { FormDialog } from "../../kit/FormDialog";
import { CopyButton, FieldRow, Segmented, Spinner, Switch } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { formatDate } from "../../lib/format";
import {
  accountLabel,
  accountTarget,
  defaultAccountTarget,
  refreshAccountStatus,
  useAccountStatus,
  type AccountTarget,
} from "../../share/account";
import { ACCOUNT_SERVER } from "../../share/config";
import { addressValue, bareAddress, isEmail, isKivoId, keyProblem, originOf, shortKey } from "./keys";

type KeyStored = "unknown" | "yes" | "no";
type Dialog = "none" | "create" | "id" | "key" | "address" | "newId" | "unlink" | "signOut" | "remove";

const VISIBILITY_HINTS: Record<string, string> = {
  any: "Anyone can show your clips with the Kivo bot, in any Discord server.",
  member_servers: "Your clips show only in Discord servers you're in (where you've used the Kivo bot).",
  private: "Only you can show your clips with the Kivo bot; they never appear to others or in server lists.",
};

export function KivoSection() {
  const { settings, saveSettings, attempt, toast } = useAppCore();
  const [asking, setAsking] = useState(false);
  const target = accountTarget(settings);
  if (!target) {
    return (
      <section id="kivo" className="settings-panel" aria-label="Kivo">
        <h2>Kivo</h2>
        <p className="muted">No Kivo server set up.</p>
        <button
          type="button"
          className="btn btn-primary"
          onClick={async () => {
            if (!settings) return;
            // A build that names no server asks for its address: a server without one could never connect.
            if (!ACCOUNT_SERVER) {
              setAsking(true);
              return;
            }
            const added = defaultAccountTarget();
            const saved = await attempt(() =>
              saveSettings((latest) => ({ ...latest, targets: [...latest.targets, added] })),
            );
            if (!saved) return;
            void refreshAccountStatus(accountTarget(saved)?.id ?? added.id);
            toast("success", "Kivo server added");
          }}
        >
          <Icon name="plus" />
          Add Kivo server
        </button>
        {asking ? (
          <AddressDialog target={null} onClose={() => setAsking(false)} onKeyCleared={() => undefined} />
        ) : null}
      </section>
    );
  }
  return <AccountPanel key={target.id} target={target} />;
}

function AccountPanel({ target }: { target: AccountTarget }) {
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
      {dialog === "newId" ? (
        <Confirm
          title="Make a new Kivo ID?"
          confirm="Make a new ID"
          onClose={close}
          onConfirm={async () => {
            close();
            setNewIdBusy(true);
            const made = await attempt(() => api.kivoNewId(target.id));
            setNewIdBusy(false);
            if (made === undefined) return;
            await refreshAccountStatus(target.id);
            toast("success", "New Kivo ID made");
          }}
        >
          The current ID stops working, for linking Discord and adding computers. A linked Discord account and added
          computers stay.
        </Confirm>
      ) : null}
      {dialog === "unlink" ? (
        <Confirm
          title="Unlink Discord?"
          confirm="Unlink"
          danger
          onClose={close}
          onConfirm={async () => {
            close();
            const done = await attempt(() => api.kivoUnlinkDiscord(target.id).then(() => true));
            if (!done) return;
            await refreshAccountStatus(target.id);
            toast("success", "Discord unlinked");
          }}
        >
          The Kivo bot will no longer know your Discord account. Your clips stay online.
        </Confirm>
      ) : null}
      {dialog === "signOut" ? (
        <Confirm
          title="Sign out of Kivo?"
          confirm="Sign out"
          danger
          onClose={close}
          onConfirm={async () => {
            close();
            const done = await attempt(() => api.targetClearSecret(target.id).then(() => true));
            if (!done) return;
            setKeyStored("no");
            void refreshAccountStatus(target.id);
            toast("success", "Signed out of Kivo");
          }}
        >
          The Kivo key is removed from this computer. Clips already uploaded stay online.
        </Confirm>
      ) : null}
      {dialog === "remove" ? (
        <Confirm
          title="Remove the Kivo server?"
          confirm="Remove"
          danger
          onClose={close}
          onConfirm={async () => {
            close();
            const saved = await attempt(() =>
              saveSettings((latest: Settings) => ({
                ...latest,
                targets: latest.targets.filter((t) => t.id !== target.id),
              })),
            );
            if (!saved) return;
            await attempt(() => api.targetClearSecret(target.id));
            void refreshAccountStatus(null);
            toast("success", "Kivo server removed");
          }}
        >
          <strong>{target.baseUrl}</strong> and its key are removed from this computer. Clips already uploaded stay
          online.
        </Confirm>
      ) : null}
    </section>
  );
}

function CreateAccountDialog({
  target,
  onClose,
  onStored,
}: {
  target: AccountTarget;
  onClose: () => void;
  onStored: () => void;
}) {
  const { toast } = useAppCore();
  const [username, setUsername] = useState("");
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The key the server answered, kept only here so that a failed store can be retried without
  // registering again.
  const answered = useRef<string | null>(null);
  const valid = username.trim() !== "" && isEmail(email);
  const submit = async () => {
    setBusy(true);
    setError(null);
    const name = username.trim();
    try {
      if (!answered.current) answered.current = await api.fennowickRegister(target.baseUrl, name, email.trim());
      await api.targetSetSecret(target.id, answered.current);
    } catch (err) {
      setBusy(false);
      setError(errorMessage(err));
      return;
    }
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

function KivoIdDialog({
  target,
  onClose,
  onStored,
}: {
  target: AccountTarget;
  onClose: () => void;
  onStored: () => void;
}) {
  const { toast } = useAppCore();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const answered = useRef<{ id: string; key: string } | null>(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    const id = text.trim();
    try {
      if (!answered.current || answered.current.id !== id)
        answered.current = { id, key: await api.kivoDeviceSignIn(target.baseUrl, id) };
      await api.targetSetSecret(target.id, answered.current.key);
    } catch (err) {
      setBusy(false);
      setError(errorMessage(err));
      return;
    }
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

function KivoKeyDialog({
  target,
  onClose,
  onStored,
}: {
  target: AccountTarget;
  onClose: () => void;
  onStored: () => void;
}) {
  const { toast } = useAppCore();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    const problem = keyProblem(text);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await api.targetSetSecret(target.id, text.trim());
    } catch (err) {
      setBusy(false);
      setError(errorMessage(err));
      return;
    }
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

/**
 * The server's address: changing it, or (target null) adding the server. The program checks a new
 * address before it stores anything; its refusal shows under the field and the dialog stays open.
 */
function AddressDialog({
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
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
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
    setBusy(true);
    setError(null);
    let saved: Settings;
    try {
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
    } catch (err) {
      setBusy(false);
      setError(errorMessage(err));
      return;
    }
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

function Devices({ targetId, at }: { targetId: string; at: number }) {
  const { attempt, toast } = useAppCore();
  const [list, setList] = useState<DeviceList | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [asking, setAsking] = useState<{ id: string; short: string } | null>(null);
  const load = useCallback(() => {
    api.kivoDevices(targetId).then(setList, () => setList(null));
  }, [targetId]);
  useEffect(load, [load, at]);
  if (!list) return null;
  const devices = list.devices ?? [];
  const isThis = (d: { current: boolean; publicKey: string }) => d.current || d.publicKey === list.thisDevice;
  const rows: ReactNode[] = [];
  if (!devices.some(isThis)) {
    rows.push(
      <li key="this" className="device">
        <Icon name="monitor" />
        <div>
          <div>This device</div>
          <div className="muted">{shortKey(list.thisDevice)}</div>
        </div>
      </li>,
    );
  }
  for (const d of devices) {
    const mine = isThis(d);
    const short = shortKey(d.publicKey);
    const when = d.lastSeenAt
      ? `Last used ${formatDate(d.lastSeenAt)}`
      : d.createdAt
        ? `Added ${formatDate(d.createdAt)}`
        : "";
    const ip = d.lastIp ? d.lastIp.replace(/^::ffff:/, "") : "";
    const sub = [mine ? short : "", when, ip].filter(Boolean).join(" · ");
    rows.push(
      <li key={d.id} className="device">
        <Icon name="monitor" />
        <div>
          <div>{mine ? "This device" : `Device ${short}`}</div>
          <div className="muted">{sub}</div>
        </div>
        {mine ? null : (
          <button
            type="button"
            className="btn btn-ghost btn-small danger"
            title="Remove device"
            aria-label={`Remove device ${short}`}
            disabled={removing !== null}
            onClick={() => setAsking({ id: d.id, short })}
          >
            {removing === d.id ? <Spinner label="Removing" size={12} /> : <Icon name="trash" />}
          </button>
        )}
      </li>,
    );
  }
  return (
    <FieldRow label="Devices">
      <ul className="devices" aria-label="Devices">
        {rows}
      </ul>
      {asking ? (
        <Confirm
          title="Remove this device?"
          confirm="Remove"
          danger
          onClose={() => setAsking(null)}
          onConfirm={async () => {
            const { id } = asking;
            setAsking(null);
            setRemoving(id);
            const done = await attempt(() => api.kivoRemoveDevice(targetId, id).then(() => true));
            setRemoving(null);
            if (!done) return;
            load();
            toast("success", "Device removed");
          }}
        >
          <strong>Device {asking.short}</strong> can no longer upload or change clips on this account. It cannot be
          added back.
        </Confirm>
      ) : null}
    </FieldRow>
  );
}

function DiscordVisibility({ targetId, value }: { targetId: string; value: string }) {
  const { attempt, toast } = useAppCore();
  const [shown, setShown] = useStateFrom([value], () => value);
  const [saving, setSaving] = useState(false);
  const choose = async (next: string) => {
    if (next === shown || saving) return;
    const before = shown;
    setShown(next);
    setSaving(true);
    const confirmed = await attempt(() => api.kivoSetDiscordVisibility(targetId, next));
    setSaving(false);
    if (confirmed !== undefined) {
      setShown(confirmed ?? next);
      toast("success", "Discord setting saved");
    } else {
      setShown(before);
    }
    void refreshAccountStatus(targetId);
  };
  return (
    <FieldRow label="Show my clips on Discord" hint={VISIBILITY_HINTS[shown]}>
      <Segmented
        label="Show my clips on Discord"
        value={shown}
        disabled={saving}
        onChange={(v) => void choose(v)}
        options={[
          { value: "any", label: "Any server" },
          { value: "member_servers", label: "Servers I'm in" },
          { value: "private", label: "Only me" },
        ]}
      />
    </FieldRow>
  );
}
