// "Other upload targets": S3 buckets with their editor. Saved at once; secrets go to the keychain.

import { useEffect, useMemo, useState } from "react";
import { api } from "../../api/api";
import { errorMessage } from "../../api/command";
import type { TargetConfig } from "../../api/types";
import { useAppCore } from "../../app/AppProvider";
import { Confirm } from "../../kit/Confirm";
import { Modal } from "../../kit/Modal";
import { Spinner, Switch } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { useConfirmAction } from "../../kit/useConfirmAction";
import { randomId } from "../../lib/format";
import { targetAdvice, uploadAdvice } from "../../share/s3Advice";

export type S3Target = Extract<TargetConfig, { kind: "s3" }>;

export function newS3Target(): S3Target {
  return {
    kind: "s3",
    id: randomId("s3"),
    label: "S3 bucket",
    endpoint: "",
    region: "auto",
    bucket: "",
    accessKey: "",
    publicBaseUrl: "",
    prefix: "clips",
    pathStyle: false,
  };
}

/** Why the editor cannot save yet, or null. */
export function editorProblem(t: S3Target, secret: string, secretStored: boolean): string | null {
  if (!t.label.trim()) return "Give the target a name.";
  if (!t.endpoint.trim() || !t.bucket.trim() || !t.accessKey.trim() || !t.publicBaseUrl.trim())
    return "Endpoint, bucket, access key and public URL are required.";
  if (!secret.trim() && !secretStored) return "Enter the secret access key.";
  return null;
}

/** A target test while it runs, and what it found. */
type TestState =
  | { kind: "running" }
  | { kind: "done"; linkWorks: boolean }
  | { kind: "failed"; message: string; advice: string | null };

/** The line a finished test shows under its target. */
export function testText(state: TestState): string {
  if (state.kind === "running") return "Testing…";
  if (state.kind === "failed") return state.message;
  return state.linkWorks
    ? "Uploads work, and the public link serves the file."
    : "Uploads work, but the public link does not serve the file: check the public base URL.";
}

export function TargetsSection() {
  const { settings, saveSettings, attempt } = useAppCore();
  const confirmed = useConfirmAction();
  const targets = useMemo(() => (settings?.targets ?? []).filter((t): t is S3Target => t.kind === "s3"), [settings]);
  const [keys, setKeys] = useState<Record<string, boolean>>({});
  const [editing, setEditing] = useState<{ target: S3Target; isNew: boolean } | null>(null);
  const [removing, setRemoving] = useState<S3Target | null>(null);
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const idsKey = targets.map((t) => t.id).join("\n");

  useEffect(() => {
    let gone = false;
    for (const id of idsKey ? idsKey.split("\n") : []) {
      api.targetHasSecret(id).then(
        (has) => !gone && setKeys((k) => ({ ...k, [id]: has })),
        () => undefined,
      );
    }
    return () => {
      gone = true;
    };
  }, [idsKey]);

  const runTest = async (t: S3Target) => {
    setTests((all) => ({ ...all, [t.id]: { kind: "running" } }));
    let state: TestState;
    try {
      const outcome = await api.targetTest(t.id);
      state = { kind: "done", linkWorks: outcome.linkWorks };
    } catch (err) {
      const message = errorMessage(err);
      state = { kind: "failed", message, advice: uploadAdvice(message) };
    }
    setTests((all) => ({ ...all, [t.id]: state }));
  };

  return (
    <section className="settings-panel" aria-label="Other upload targets">
      <div className="kivo-head">
        <h2>Other upload targets</h2>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          onClick={() => setEditing({ target: newS3Target(), isNew: true })}
        >
          <Icon name="plus" />
          S3 bucket
        </button>
      </div>
      {targets.length === 0 ? (
        <p className="muted">Any S3-compatible bucket: AWS, Cloudflare R2, Backblaze B2, MinIO.</p>
      ) : null}
      <ul className="targets">
        {targets.map((t) => (
          <li key={t.id} className="target-row">
            <Icon name="bucket" />
            <div className="target-text">
              <div>{t.label}</div>
              <div className="muted">{[t.bucket, t.endpoint].join(" · ")}</div>
            </div>
            <span className="pill">{keys[t.id] === undefined ? "…" : keys[t.id] ? "Key stored" : "No key"}</span>
            <button
              type="button"
              className="btn btn-ghost btn-small"
              aria-label={`Test ${t.label}`}
              title="Upload a small test file and fetch it at its public link"
              disabled={keys[t.id] !== true || tests[t.id]?.kind === "running"}
              onClick={() => void runTest(t)}
            >
              {tests[t.id]?.kind === "running" ? <Spinner size={12} /> : null}
              Test
            </button>
            <button
              type="button"
              className="btn btn-ghost btn-small"
              aria-label={`Edit ${t.label}`}
              onClick={() => setEditing({ target: t, isNew: false })}
            >
              <Icon name="edit" />
            </button>
            <button
              type="button"
              className="btn btn-ghost btn-small danger"
              aria-label={`Remove ${t.label}`}
              onClick={() => setRemoving(t)}
            >
              <Icon name="trash" />
            </button>
            {tests[t.id] ? <TestLine state={tests[t.id]} /> : null}
          </li>
        ))}
      </ul>
      {editing ? (
        <TargetEditor
          initial={editing.target}
          isNew={editing.isNew}
          secretStored={keys[editing.target.id] === true}
          onClose={() => setEditing(null)}
          onSecretStored={(id) => setKeys((k) => ({ ...k, [id]: true }))}
        />
      ) : null}
      {removing ? (
        <Confirm
          title="Remove upload target?"
          confirm="Remove"
          danger
          onClose={() => setRemoving(null)}
          onConfirm={() => {
            const t = removing;
            void confirmed({
              close: () => setRemoving(null),
              work: () =>
                saveSettings((latest) => ({ ...latest, targets: latest.targets.filter((x) => x.id !== t.id) })),
              // The target is gone once the settings are saved: a key left behind is its own error toast,
              // and the target still counts as removed.
              refresh: () => attempt(() => api.targetClearSecret(t.id)),
              done: `Removed ${t.label}`,
            });
          }}
        >
          <strong>{removing.label}</strong> and its stored key will be removed from this computer. Files already
          uploaded stay where they are.
        </Confirm>
      ) : null}
    </section>
  );
}

function TestLine({ state }: { state: TestState }) {
  const bad = state.kind === "failed" || (state.kind === "done" && !state.linkWorks);
  return (
    <div className={bad ? "target-test alert" : "target-test muted"} role="status">
      <p>{testText(state)}</p>
      {state.kind === "failed" && state.advice ? <p className="advice">{state.advice}</p> : null}
    </div>
  );
}

function TargetEditor({
  initial,
  isNew,
  secretStored,
  onClose,
  onSecretStored,
}: {
  initial: S3Target;
  isNew: boolean;
  secretStored: boolean;
  onClose: () => void;
  onSecretStored: (id: string) => void;
}) {
  const { saveSettings } = useAppCore();
  const [draft, setDraft] = useState(initial);
  const [secret, setSecret] = useState("");
  const [saving, setSaving] = useState(false);
  // A refused save: the message as the program words it, and what to fix.
  const [error, setError] = useState<{ message: string; advice: string | null } | null>(null);
  // Once the settings holding this target were saved, it exists, even if storing its secret failed.
  const [exists, setExists] = useState(!isNew);
  const problem = editorProblem(draft, secret, secretStored);
  const set = (p: Partial<S3Target>) => setDraft((d) => ({ ...d, ...p }));

  const save = async () => {
    setError(null);
    setSaving(true);
    try {
      await saveSettings((latest) => ({
        ...latest,
        targets: exists ? latest.targets.map((t) => (t.id === draft.id ? draft : t)) : [...latest.targets, draft],
      }));
      setExists(true);
      if (secret.trim()) {
        await api.targetSetSecret(draft.id, secret);
        onSecretStored(draft.id);
      }
    } catch (err) {
      setSaving(false);
      const message = errorMessage(err);
      setError({ message, advice: targetAdvice(message, draft) });
      return;
    }
    setSaving(false);
    onClose();
  };

  const text = (label: string, key: keyof S3Target, placeholder?: string, first?: boolean) => (
    <label className="field">
      {label}
      <input
        type="text"
        spellCheck={false}
        data-autofocus={first ? true : undefined}
        placeholder={placeholder}
        disabled={saving}
        value={String(draft[key] ?? "")}
        onChange={(e) => set({ [key]: e.target.value } as Partial<S3Target>)}
      />
    </label>
  );

  return (
    <Modal
      title={`${exists ? "Edit" : "Add"} S3 bucket`}
      width={540}
      locked={saving}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-secondary" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="btn btn-primary"
            title={problem ?? undefined}
            disabled={saving || problem !== null}
            onClick={() => void save()}
          >
            {saving ? <Spinner label="Saving" size={14} /> : <Icon name="check" />}
            Save target
          </button>
        </>
      }
    >
      <div className="form">
        {text("Name", "label", undefined, true)}
        {text("Endpoint", "endpoint", "https://<account>.r2.cloudflarestorage.com")}
        <div className="form-pair">
          {text("Bucket", "bucket")}
          {text("Region", "region", "auto / us-east-1")}
        </div>
        {text("Public base URL", "publicBaseUrl", "https://clips.example.com")}
        <div className="form-pair">
          {text("Key prefix", "prefix", "clips")}
          <label className="field">
            <span>Path-style URLs</span>
            <Switch
              label="Path-style URLs"
              checked={draft.pathStyle}
              disabled={saving}
              onChange={(pathStyle) => set({ pathStyle })}
            />
            <span className="muted">Needed for MinIO. Over https, bucket names with dots always use path style.</span>
          </label>
        </div>
        {text("Access key ID", "accessKey")}
        <label className="field">
          Secret access key
          <input
            type="password"
            autoComplete="off"
            spellCheck={false}
            disabled={saving}
            placeholder={secretStored ? "Stored in the keychain — leave empty to keep" : "Secret access key"}
            value={secret}
            onChange={(e) => setSecret(e.target.value)}
          />
        </label>
        <p className="muted">
          <Icon name="key" /> Keys are stored in the system keychain, never in the settings file.
        </p>
        {problem && !saving ? (
          <p className="editor-problem" role="status">
            <Icon name="warning" /> {problem}
          </p>
        ) : null}
        {error ? (
          <div className="settings-error editor-error" role="alert">
            <p>{error.message}</p>
            {error.advice ? <p className="advice">{error.advice}</p> : null}
          </div>
        ) : null}
      </div>
    </Modal>
  );
}
