import { useEffect, useState } from "react";
import { api } from "../api/api";
import { errorMessage } from "../api/command";
import { onUploadProgress, useEventSubscription } from "../api/events";
import type { Game, LibraryItem, TargetConfig, UploadProgress } from "../api/types";
import { useAppCore } from "../app/AppProvider";
import { storage } from "../app/storage";
import { copyText } from "../kit/clipboard";
import { CopyButton, ProgressBar, Segmented, Spinner } from "../kit/controls";
import { Icon } from "../kit/Icon";
import { formatBytes } from "../lib/format";
import { forgetLink, isUploading, trackUpload } from "../share/links";
import { uploadAdvice } from "../share/s3Advice";
import { Modal } from "../kit/Modal";
import { MAX_TITLE } from "../lib/titles";

type Phase =
  | { kind: "form" }
  | { kind: "uploading" }
  | { kind: "done"; url: string }
  | { kind: "error"; message: string; advice: string | null };

/** A target as the dialog lists it: its name and its kind, the kind left out when the name says it already. */
export function targetChoiceLabel(t: TargetConfig): string {
  const kind = t.kind === "s3" ? "S3 bucket" : "Kivo server";
  const name = t.label.trim();
  if (!name) return kind;
  return name.toLowerCase() === kind.toLowerCase() ? name : `${name} (${kind})`;
}

export function UploadDialog({ item, onClose }: { item: LibraryItem; onClose: () => void }) {
  const { settings, toast } = useAppCore();
  const targets = settings?.targets ?? [];
  const [targetId, setTargetId] = useState(() => (targets.find((t) => t.kind === "fennoWick") ?? targets[0])?.id ?? "");
  const target = targets.find((t) => t.id === targetId) ?? null;
  const isAccount = target?.kind === "fennoWick";
  const [secret, setSecret] = useState<"unknown" | "yes" | "no">("unknown");
  const [title, setTitle] = useState(item.title);
  const [description, setDescription] = useState("");
  const [tags, setTags] = useState("");
  const [visibility, setVisibility] = useState<"unlisted" | "public">(() =>
    storage.get("kivo.kivoVisibility") === "public" ? "public" : "unlisted",
  );
  const [games, setGames] = useState<Game[] | null>(null);
  const [game, setGame] = useState("");
  const [phase, setPhase] = useState<Phase>({ kind: "form" });
  const [progress, setProgress] = useState<UploadProgress | null>(null);

  useEffect(() => {
    let gone = false;
    setSecret("unknown");
    if (!target) return;
    api.targetHasSecret(target.id).then(
      (has) => !gone && setSecret(has ? "yes" : "no"),
      () => !gone && setSecret("no"),
    );
    setGame("");
    if (target.kind === "fennoWick") {
      setGames(null);
      api.fennowickGames(target.baseUrl).then(
        (list) => !gone && setGames(list),
        () => !gone && setGames([]),
      );
    }
    return () => {
      gone = true;
    };
  }, [target]);

  useEventSubscription(onUploadProgress, (p) => {
    if (p && p.id === item.id && p.targetId === targetId) setProgress(p);
  });

  const uploading = phase.kind === "uploading";

  const upload = async () => {
    if (!target) return;
    if (isUploading(item.id)) {
      toast("info", "This clip is already uploading");
      return;
    }
    setPhase({ kind: "uploading" });
    setProgress(null);
    const meta = {
      title: title.trim() || item.title,
      description: description.trim() || null,
      gameSlug: isAccount && game ? game : null,
      tags: tags
        .split(",")
        .map((t) => t.trim())
        .filter(Boolean),
      visibility,
    };
    try {
      const outcome = await trackUpload(item.id, target.id, () => api.upload(item.id, target.id, meta), toast);
      setPhase({ kind: "done", url: outcome.url });
      if (!isAccount) forgetLink(item.id, outcome.url);
      copyText(outcome.url).then(
        () => toast("success", isAccount ? "Kivo link copied — paste it in Discord to play it there" : "Link copied"),
        () => undefined,
      );
    } catch (err) {
      const message = errorMessage(err);
      setPhase({ kind: "error", message, advice: target.kind === "s3" ? uploadAdvice(message) : null });
    }
  };

  const percent = progress && progress.totalBytes > 0 ? (progress.uploadedBytes / progress.totalBytes) * 100 : 0;
  const progressText = !progress
    ? "Starting…"
    : percent < 100
      ? `${formatBytes(progress.uploadedBytes)} of ${formatBytes(progress.totalBytes)} · ${Math.floor(percent)}%`
      : isAccount
        ? "Processing on the server…"
        : "Finishing…";

  const footer =
    phase.kind === "done" ? (
      <button type="button" className="btn btn-primary" data-autofocus onClick={onClose}>
        Done
      </button>
    ) : (
      <>
        <button
          type="button"
          className="btn btn-ghost"
          title={uploading ? "The upload carries on; its progress shows on the clip" : undefined}
          onClick={onClose}
        >
          {uploading ? "Close" : "Cancel"}
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={uploading || !target || secret !== "yes"}
          onClick={() => void upload()}
        >
          {uploading ? <Spinner size={12} /> : <Icon name="upload" />}
          {phase.kind === "error" ? "Retry" : "Upload"}
        </button>
      </>
    );

  return (
    <Modal title="Upload" width={520} onClose={onClose} footer={footer}>
      {phase.kind === "done" ? (
        <div className="done">
          <Icon name="check" size={20} />
          <p>Uploaded to {target?.label}.</p>
          <p className="path">{phase.url}</p>
          <CopyButton text={phase.url} label="Copy link" />
        </div>
      ) : (
        <div className="form">
          <label className="field">
            <span>Target</span>
            <select data-autofocus value={targetId} disabled={uploading} onChange={(e) => setTargetId(e.target.value)}>
              {targets.map((t) => (
                <option key={t.id} value={t.id}>
                  {targetChoiceLabel(t)}
                </option>
              ))}
            </select>
          </label>
          {secret === "no" ? (
            <p className="warning">
              <Icon name="key" />{" "}
              {isAccount
                ? "Not signed in to this server. Sign in under Settings → Kivo."
                : "No key stored for this target. Add it in Settings."}
            </p>
          ) : null}
          <label className="field">
            <span>Title</span>
            <input type="text" maxLength={MAX_TITLE} value={title} onChange={(e) => setTitle(e.target.value)} />
          </label>
          {isAccount ? (
            <>
              <label className="field">
                <span>Description</span>
                <textarea rows={2} value={description} onChange={(e) => setDescription(e.target.value)} />
              </label>
              <label className="field">
                <span>Game</span>
                <select value={game} onChange={(e) => setGame(e.target.value)}>
                  {games === null ? <option value="">Loading…</option> : <option value="">None</option>}
                  {(games ?? []).map((g) => (
                    <option key={g.slug} value={g.slug}>
                      {g.title}
                    </option>
                  ))}
                </select>
              </label>
              <div className="field">
                <span>Visibility</span>
                <Segmented
                  label="Visibility"
                  value={visibility}
                  onChange={setVisibility}
                  options={[
                    { value: "unlisted", label: "Unlisted" },
                    { value: "public", label: "Public" },
                  ]}
                />
              </div>
              <label className="field">
                <span>Tags</span>
                <input
                  type="text"
                  placeholder="comma, separated"
                  value={tags}
                  onChange={(e) => setTags(e.target.value)}
                />
              </label>
            </>
          ) : null}
          <p className="muted small">
            {formatBytes(item.sizeBytes)} · {Math.round(item.durationSeconds)} s
            {target?.kind === "s3" ? " · the file is made readable at the bucket's public URL" : ""}
          </p>
          {uploading ? (
            <div>
              <ProgressBar value={percent} label="Upload progress" />
              <p className="small">{progressText}</p>
            </div>
          ) : null}
          {phase.kind === "error" ? (
            <div className="alert" role="alert">
              <p>
                <Icon name="warning" /> {phase.message}
              </p>
              {phase.advice ? <p className="advice">{phase.advice}</p> : null}
            </div>
          ) : null}
        </div>
      )}
    </Modal>
  );
}
