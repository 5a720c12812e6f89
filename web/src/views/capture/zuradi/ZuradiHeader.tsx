// Zuradi's header: what is shown, Refresh for a snapshot frozen now, and Close.

import { Icon } from "../../../kit/Icon";
import { formatDuration } from "../../../lib/format";
import { Kbd } from "./Kbd";
import type { Phase } from "./useZuradiSnapshot";

function localTime(text: string): string | null {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return null;
  return d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function ZuradiHeader({
  phase,
  kept,
  duration,
  saving,
  refresh,
  close,
}: {
  phase: Phase;
  /** Whether the snapshot is the one kept when capture stopped. */
  kept: boolean;
  duration: number;
  saving: boolean;
  refresh: () => void;
  close: () => void;
}) {
  const time = phase.kind === "ready" ? localTime(phase.snapshot.createdAt) : null;
  const subtitle =
    phase.kind === "loading"
      ? "Freezing the buffer…"
      : phase.kind === "error"
        ? "Could not freeze the buffer"
        : kept
          ? `The last ${formatDuration(duration)} of the buffer${time ? `, kept at ${time}` : ""} · capture has stopped`
          : `The last ${formatDuration(duration)} of the buffer${time ? `, frozen at ${time}` : ""} · capture keeps running`;

  return (
    <header className="zuradi-header">
      <Icon name="film" size={18} />
      <div className="grow">
        <h2>Zuradi</h2>
        <p className="muted small">{subtitle}</p>
      </div>
      {!kept ? (
        <button
          type="button"
          className="btn btn-ghost btn-small"
          disabled={saving || phase.kind === "loading"}
          title="Freeze the buffer again to see what happened since"
          onClick={refresh}
        >
          <Icon name="refresh" />
          Refresh
        </button>
      ) : null}
      <button
        type="button"
        className="btn btn-ghost btn-small"
        disabled={saving}
        title="Close (Esc)"
        aria-label="Close Zuradi (Escape)"
        onClick={close}
      >
        Close <Kbd>Esc</Kbd>
      </button>
    </header>
  );
}
