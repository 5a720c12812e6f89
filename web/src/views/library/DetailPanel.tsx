// The detail panel of one library item: player, renaming, actions, facts, shared links, trimming.

import { useEffect, useRef, useState } from "react";
import { api } from "../../api/api";
import type { LibraryItem, UploadRecord } from "../../api/types";
import { useAppCore } from "../../app/AppProvider";
import { CopyMenu } from "../../clips/CopyMenu";
import { useLinkEntry } from "../../clips/useLinkEntry";
import { Modal } from "../../kit/Modal";
import { CopyButton, PathText, ProgressBar, Spinner, Switch } from "../../kit/controls";
import { Icon } from "../../kit/Icon";
import { RangeTrimmer } from "../../kit/RangeTrimmer";
import { useConfirmAction } from "../../kit/useConfirmAction";
import { useTitleDraft } from "../../kit/useTitleDraft";
import { formatBytes, formatDate, formatDuration, formatResolution, formatViews } from "../../lib/format";
import { assetUrl } from "../../platform";
import { forgetLink, openLink, uploadStatusText } from "../../share/links";
import { KIND_LABELS } from "./library";
import type { ItemHandlers } from "./types";

export const MIN_TRIM = 0.2;

function typingTarget(el: EventTarget | null): boolean {
  const tag = (el as HTMLElement | null)?.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

export function DetailPanel({
  item,
  handlers,
  onClose,
  onUpload,
  onTrimmed,
}: {
  item: LibraryItem;
  handlers: ItemHandlers;
  onClose: () => void;
  onUpload: () => void;
  onTrimmed: (item: LibraryItem) => void;
}) {
  const { settings, attempt, toast } = useAppCore();
  const confirmed = useConfirmAction();
  const { links, entry: linkEntry } = useLinkEntry(item);
  const video = useRef<HTMLVideoElement>(null);
  const [editing, setEditing] = useState(false);
  const titleEdit = useTitleDraft({
    item,
    rename: (t) => attempt(() => api.libraryRename(item.id, t)),
    onEnd: () => setEditing(false),
  });
  const [duration, setDuration] = useState(item.durationSeconds);
  const [playhead, setPlayhead] = useState(0);
  const [trimOpen, setTrimOpen] = useState(false);
  const [range, setRange] = useState<[number, number]>([0, item.durationSeconds]);
  const [precise, setPrecise] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const stopAt = useRef<number | null>(null);
  const [removing, setRemoving] = useState<UploadRecord | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);

  const rangeRef = useRef(range);
  rangeRef.current = range;
  const setIn = (t: number) => setRange(([, end]) => [Math.max(0, Math.min(t, end - MIN_TRIM)), end]);
  const setOut = (t: number) => setRange(([start]) => [start, Math.max(t, start + MIN_TRIM)]);

  useEffect(() => {
    if (!trimOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || typingTarget(e.target)) return;
      const t = video.current?.currentTime ?? 0;
      if (e.key === "i" || e.key === "I") setIn(t);
      else if (e.key === "o" || e.key === "O") setOut(t);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [trimOpen]);

  const saveTrim = async () => {
    const [start, end] = rangeRef.current;
    setSaving(true);
    const made = await attempt(() => api.libraryTrim(item.id, start, end, precise));
    setSaving(false);
    if (!made) return;
    toast("success", `Saved trimmed clip — ${formatDuration(made.durationSeconds)}`);
    setTrimOpen(false);
    onTrimmed(made);
  };

  const confirmRemove = async () => {
    const record = removing;
    if (!record) return;
    await confirmed({
      close: () => setRemoving(null),
      closeAfterWork: true,
      busy: setRemoveBusy,
      work: () => api.kivoRemoveUpload(item.id, record.url),
      refresh: () => forgetLink(item.id, record.url),
      done: record.remoteId ? "Removed from Kivo" : "Link forgotten",
    });
  };

  const shrink = handlers.progressFor(item.id);
  const targets = settings?.targets ?? [];
  const [start, end] = range;

  return (
    <aside className="library-detail" aria-label="Details">
      <header className="detail-header">
        {editing ? (
          <input className="detail-title-input" aria-label="Title" autoFocus {...titleEdit.field} />
        ) : (
          <h2 className="detail-title" title={item.title}>
            {item.title}
          </h2>
        )}
        <div className="detail-header-buttons">
          {!editing ? (
            <button type="button" className="btn btn-ghost btn-small" onClick={() => setEditing(true)}>
              <Icon name="edit" />
              Rename
            </button>
          ) : null}
          <button type="button" className="btn btn-ghost btn-small" onClick={() => handlers.reveal(item)}>
            <Icon name="folder" />
            Show in folder
          </button>
          <button type="button" className="btn btn-ghost btn-small danger" onClick={() => handlers.askDelete(item)}>
            <Icon name="trash" />
            Delete
          </button>
        </div>
        <span className="detail-separator" />
        <button type="button" className="btn btn-ghost btn-small" aria-label="Close details" onClick={onClose}>
          <Icon name="close" />
        </button>
      </header>

      {failed ? (
        <div className="detail-warning" role="alert">
          <Icon name="warning" />
          This file cannot be played here. It may have been moved, or its codec is not supported by the system player.
        </div>
      ) : (
        <video
          ref={video}
          className="detail-player"
          src={assetUrl(item.path)}
          controls
          preload="metadata"
          onLoadedMetadata={(e) => {
            const d = e.currentTarget.duration;
            if (Number.isFinite(d) && d > 0) {
              setDuration(d);
              setRange(([s, en]) => [s, en > 0 && en <= d ? en : d]);
            }
          }}
          onTimeUpdate={(e) => {
            const t = e.currentTarget.currentTime;
            setPlayhead(t);
            if (stopAt.current !== null && t >= stopAt.current) {
              stopAt.current = null;
              e.currentTarget.pause();
            }
          }}
          onPause={() => {
            stopAt.current = null;
          }}
          onError={() => setFailed(true)}
        />
      )}

      <div className="detail-actions">
        <CopyMenu
          form="detail"
          title={item.title}
          sizeBytes={item.sizeBytes}
          disabled={shrink !== null}
          onCopy={(limit) => handlers.copy(item, limit)}
          link={linkEntry}
        />
        <button
          type="button"
          className="btn btn-secondary btn-small"
          title="Save or copy a smaller version, e.g. sized for Discord"
          onClick={() => handlers.exportItem(item)}
        >
          <Icon name="save" />
          Export…
        </button>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          aria-pressed={trimOpen}
          disabled={failed}
          onClick={() => setTrimOpen((o) => !o)}
        >
          <Icon name="scissors" />
          Trim
        </button>
        {targets.length > 0 ? (
          <button
            type="button"
            className="btn btn-secondary btn-small"
            title="Upload with a title, game and tags"
            disabled={links.busy}
            onClick={onUpload}
          >
            <Icon name="upload" />
            Upload
          </button>
        ) : null}
      </div>

      {shrink !== null ? (
        <p className="detail-line">
          <Spinner label="Shrinking" size={12} /> Shrinking a copy for the clipboard… {Math.round(shrink * 100)}%
        </p>
      ) : null}
      {links.upload ? (
        <div className="detail-line">
          <ProgressBar label="Kivo upload" value={links.upload.processing ? 100 : links.upload.fraction * 100} />
          <span className="muted">{uploadStatusText(links.upload)}</span>
        </div>
      ) : null}

      {trimOpen ? (
        <section className="detail-trim" aria-label="Trim">
          <RangeTrimmer
            duration={duration}
            start={start}
            end={end}
            playhead={playhead}
            onChange={(s, e) => setRange([s, e])}
            onSeek={(t) => {
              if (video.current) video.current.currentTime = t;
              setPlayhead(t);
            }}
          />
          <div className="detail-trim-buttons">
            <button
              type="button"
              className="btn btn-secondary btn-small"
              title="Set in point at playhead (I)"
              onClick={() => setIn(playhead)}
            >
              Set in <kbd className="keycap">I</kbd>
            </button>
            <button
              type="button"
              className="btn btn-secondary btn-small"
              title="Set out point at playhead (O)"
              onClick={() => setOut(playhead)}
            >
              Set out <kbd className="keycap">O</kbd>
            </button>
            <button
              type="button"
              className="btn btn-secondary btn-small"
              onClick={() => {
                const v = video.current;
                if (!v) return;
                v.currentTime = start;
                stopAt.current = end;
                void v.play();
              }}
            >
              <Icon name="play" />
              Preview
            </button>
          </div>
          <label className="detail-precise">
            <Switch checked={precise} onChange={setPrecise} label="Frame-accurate (re-encode)" />
            Frame-accurate <span className="muted">(re-encodes; otherwise starts on the nearest keyframe)</span>
          </label>
          <button
            type="button"
            className="btn btn-primary"
            disabled={saving || end - start < MIN_TRIM}
            onClick={() => void saveTrim()}
          >
            {saving ? <Spinner label="Saving" size={14} /> : <Icon name="check" />}
            Save as new clip
          </button>
        </section>
      ) : null}

      <dl className="detail-facts">
        <dt>Type</dt>
        <dd>{KIND_LABELS[item.kind] ?? item.kind}</dd>
        <dt>Created</dt>
        <dd>{formatDate(item.createdAt)}</dd>
        <dt>Duration</dt>
        <dd>{formatDuration(item.durationSeconds)}</dd>
        <dt>Resolution</dt>
        <dd>{formatResolution(item.width, item.height)}</dd>
        <dt>Size</dt>
        <dd>{formatBytes(item.sizeBytes)}</dd>
        <dt>Audio</dt>
        <dd>{item.hasAudio ? "Yes" : "No"}</dd>
        {links.views !== null ? (
          <>
            <dt>Views on Kivo</dt>
            <dd>{formatViews(links.views)}</dd>
          </>
        ) : null}
        <dt>File</dt>
        <dd className="detail-path">
          <PathText path={item.path} />
        </dd>
      </dl>

      {(item.uploads?.length ?? 0) > 0 ? (
        <section className="detail-links">
          <h3>Shared links</h3>
          {item.uploads.map((u) => {
            const target = targets.find((t) => t.id === u.target);
            return (
              <div key={u.url} className="detail-link">
                <div className="muted">
                  {target?.label ?? u.target} · {formatDate(u.uploadedAt)}
                </div>
                <div className="detail-url" title={u.url}>
                  {u.url}
                </div>
                <div className="detail-link-buttons">
                  <CopyButton text={u.url} />
                  <button
                    type="button"
                    className="btn btn-secondary btn-small"
                    onClick={() => void openLink(u.url, toast)}
                  >
                    <Icon name="external" />
                    Open in browser
                  </button>
                  {target?.kind === "s3" ? null : (
                    <button type="button" className="btn btn-ghost btn-small danger" onClick={() => setRemoving(u)}>
                      {u.remoteId ? "Remove from Kivo" : "Forget this link"}
                    </button>
                  )}
                </div>
              </div>
            );
          })}
        </section>
      ) : null}

      {removing ? (
        <Modal
          title={removing.remoteId ? "Remove from Kivo?" : "Forget this link?"}
          locked={removeBusy}
          onClose={() => setRemoving(null)}
          footer={
            <>
              <button
                type="button"
                className="btn btn-secondary"
                disabled={removeBusy}
                onClick={() => setRemoving(null)}
              >
                Cancel
              </button>
              <button
                type="button"
                className="btn btn-danger"
                data-autofocus
                disabled={removeBusy}
                onClick={() => void confirmRemove()}
              >
                {removeBusy ? <Spinner label="Removing" size={14} /> : null}
                {removing.remoteId ? "Remove" : "Forget"}
              </button>
            </>
          }
        >
          <p>
            {removing.remoteId
              ? "The clip is deleted from the server and the link stops working. The file on this PC stays."
              : "The server did not give this clip's id, so it stays online; the link is removed from this list."}
          </p>
        </Modal>
      ) : null}
    </aside>
  );
}
