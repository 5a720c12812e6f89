import { useEffect, useRef, useState } from "react";
import { useApp } from "../app/AppProvider";
import { storage, UPDATE_LATER_KEY } from "../app/storage";
import { ProgressBar, Spinner } from "../kit/controls";
import { checkUpdate, restart, type Update } from "../platform";

export const UPDATE_CHECK_DELAY_MS = 4000;
export const SNOOZE_MS = 28_800_000;

type Phase =
  | { kind: "offer" }
  | { kind: "downloading"; done: number; total: number | null }
  | { kind: "installing" }
  | { kind: "failed" };

function snoozed(version: string): boolean {
  try {
    const raw = storage.get(UPDATE_LATER_KEY);
    if (!raw) return false;
    const later = JSON.parse(raw) as { version?: unknown; until?: unknown };
    return later.version === version && typeof later.until === "number" && later.until > Date.now();
  } catch {
    return false;
  }
}

export function cleanNotes(body: string | null): string {
  return (body ?? "").replace(/\*\*|__|`/g, "").trim();
}

export function UpdateNotice() {
  const { status } = useApp();
  const [update, setUpdate] = useState<Update | null>(null);
  const [phase, setPhase] = useState<Phase>({ kind: "offer" });
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    const timer = setTimeout(() => {
      checkUpdate().then(
        (found) => {
          if (!found) return;
          if (gone.current || snoozed(found.version)) {
            found.close().catch(() => undefined);
            return;
          }
          setUpdate(found);
        },
        (err) => console.debug("update check skipped:", err),
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      gone.current = true;
      clearTimeout(timer);
    };
  }, []);

  if (!update) return null;
  const working = phase.kind === "downloading" || phase.kind === "installing";
  const notes = cleanNotes(update.body);

  const later = () => {
    storage.set(UPDATE_LATER_KEY, JSON.stringify({ version: update.version, until: Date.now() + SNOOZE_MS }));
    update.close().catch(() => undefined);
    setUpdate(null);
  };

  const install = async () => {
    let done = 0;
    let total: number | null = null;
    setPhase({ kind: "downloading", done: 0, total: null });
    try {
      await update.downloadAndInstall((p) => {
        if (p.event === "Started") {
          total = p.data?.contentLength ?? null;
          setPhase({ kind: "downloading", done, total });
        } else if (p.event === "Progress") {
          done += p.data.chunkLength;
          setPhase({ kind: "downloading", done, total });
        } else if (p.event === "Finished") {
          setPhase({ kind: "installing" });
        }
      });
      setPhase({ kind: "installing" });
      await restart();
    } catch (err) {
      console.warn("update failed:", err);
      setPhase({ kind: "failed" });
    }
  };

  return (
    <div className="update-notice" role="status" aria-live="polite" aria-label="Update available">
      <strong>Kivo {update.version} is available</strong>
      <div className="muted small">You have {update.currentVersion}.</div>
      {notes ? <div className="update-notes">{notes}</div> : null}
      {phase.kind === "downloading" ? (
        <ProgressBar value={phase.total ? (phase.done / phase.total) * 100 : 0} label="Downloading the update" />
      ) : null}
      {phase.kind === "installing" ? <div>Installing… Kivo restarts by itself.</div> : null}
      {phase.kind === "failed" ? <div className="alert">The update did not finish. Try again later.</div> : null}
      <div className="row">
        <button type="button" className="btn btn-ghost btn-small" disabled={working} onClick={later}>
          Later
        </button>
        <button
          type="button"
          className="btn btn-primary btn-small"
          disabled={working || status.recording}
          title={status.recording ? "Stop the recording first" : undefined}
          onClick={() => void install()}
        >
          {working ? <Spinner label="Updating" size={12} /> : null}
          {phase.kind === "failed" ? "Try again" : "Update and restart"}
        </button>
      </div>
    </div>
  );
}
