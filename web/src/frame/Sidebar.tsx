import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useApp, useAppCore } from "../app/AppProvider";
import { useUiPreference } from "../app/prefs";
import { THEMES, themeById, themeStore } from "../app/theme";
import { Icon, type IconName } from "../kit/Icon";
import { TickingText } from "../kit/controls";
import { useTicker } from "../kit/hooks";
import { formatBytes, formatDuration } from "../lib/format";
import { accountLabel, accountTarget, useAccountStatus } from "../share/account";

export type View = "capture" | "library" | "settings";

export const NAV: { view: View; label: string; icon: IconName; key: string }[] = [
  { view: "capture", label: "Capture", icon: "capture", key: "1" },
  { view: "library", label: "Library", icon: "library", key: "2" },
  { view: "settings", label: "Settings", icon: "settings", key: "3" },
];

export const RECORDING_TICK_MS = 500;

function ThemePicker() {
  const [pref, setPref] = useUiPreference("theme", themeStore.stored());
  const current = themeById(pref);
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLButtonElement>("[aria-selected=true]")?.focus();
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!list.current?.contains(t) && !trigger.current?.contains(t)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const choose = (id: string) => {
    themeStore.apply(id, true);
    setPref(id);
    setOpen(false);
    trigger.current?.focus();
  };

  const onKey = (e: KeyboardEvent) => {
    const options = Array.from(list.current?.querySelectorAll<HTMLButtonElement>("[role=option]") ?? []);
    const at = options.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      trigger.current?.focus();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      options[(at + step + options.length) % options.length]?.focus();
    }
  };

  const swatch = (id: string) => {
    const t = themeById(id);
    return <span className="swatch" style={{ background: t.fill ?? t.accent }} />;
  };

  return (
    <div className="theme-picker">
      {open ? (
        <div ref={list} role="listbox" aria-label="Highlight colour" className="theme-list" onKeyDown={onKey}>
          {THEMES.map((t) => (
            <button
              key={t.id}
              type="button"
              role="option"
              aria-selected={t.id === current.id}
              className="theme-option"
              onClick={() => choose(t.id)}
            >
              {swatch(t.id)}
              <span className="fold-hide">{t.name}</span>
              {t.id === current.id ? <Icon name="check" size={14} /> : null}
            </button>
          ))}
        </div>
      ) : null}
      <button
        ref={trigger}
        type="button"
        className="theme-trigger"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {swatch(current.id)}
        <span className="fold-hide theme-trigger-label">Highlight</span>
        <span className="fold-hide theme-trigger-name">{current.name}</span>
        <Icon name="chevron" size={12} className="fold-hide" />
      </button>
    </div>
  );
}

function StatusChip({ onOpen }: { onOpen: () => void }) {
  const { status, statusAt, settings } = useApp();
  const look = status.recording ? "recording" : status.starting ? "starting" : status.capturing ? "buffering" : "idle";
  const now = useTicker(status.recording && !status.saving, RECORDING_TICK_MS);
  const bufferSeconds = settings?.bufferSeconds ?? 60;
  const buffered = Math.min(bufferSeconds, status.bufferedSeconds);
  let time: string | null = null;
  // A recording being saved shows its length at the stop; a running one counts on between events.
  if (status.saving) time = formatDuration(status.recordingSeconds);
  else if (status.recording) time = formatDuration(status.recordingSeconds + Math.max(0, now - statusAt) / 1000);
  else if (status.capturing) time = formatDuration(buffered);
  return (
    <button type="button" className={`status-chip ${look}`} aria-label={`Capture status: ${look}`} onClick={onOpen}>
      <span className="status-row">
        <span className="status-dot" />
        <span className="fold-hide status-text">
          {status.saving
            ? "Saving the recording…"
            : status.recording
              ? "Recording"
              : status.starting
                ? "Starting…"
                : status.capturing
                  ? "Buffer live"
                  : "Idle"}
        </span>
        {time ? <TickingText className="fold-hide status-time" text={time} /> : null}
      </span>
      {status.capturing ? (
        <span className="status-bar">
          <span style={{ width: `${Math.min(100, (buffered / Math.max(1, bufferSeconds)) * 100)}%` }} />
        </span>
      ) : (
        <span className="fold-hide status-hint">Capture is off</span>
      )}
    </button>
  );
}

function AccountChip({ targetId, onOpen }: { targetId: string; onOpen: () => void }) {
  const account = useAccountStatus(targetId);
  const { label, state } = accountLabel(account);
  const st = account.status;
  const size = st && st.storageBytes !== null && st.online && !st.keyRejected ? formatBytes(st.storageBytes) : null;
  return (
    <button
      type="button"
      className={`account-chip ${state}`}
      title={`Kivo · ${label}${size ? ` · ${size} stored` : ""}`}
      aria-label={`Kivo: ${label}${size ? `, ${size} stored` : ""}`}
      onClick={onOpen}
    >
      <span className="account-dot" />
      <span className="fold-hide account-text">Kivo · {label}</span>
      {size ? <span className="fold-hide account-size">{size}</span> : null}
    </button>
  );
}

export function Sidebar({
  view,
  folded,
  version,
  onView,
  onAccount,
  onFold,
}: {
  view: View;
  folded: boolean;
  version: string | null;
  onView: (view: View) => void;
  onAccount: () => void;
  onFold: () => void;
}) {
  const { settings } = useAppCore();
  const target = accountTarget(settings);
  return (
    <nav className={`sidebar${folded ? " folded" : ""}`} aria-label="Main">
      <div className="nav">
        {NAV.map((n) => (
          <button
            key={n.view}
            type="button"
            className={`nav-entry${view === n.view ? " active" : ""}`}
            title={`${n.label} (Ctrl+${n.key})`}
            aria-current={view === n.view ? "page" : undefined}
            onClick={() => onView(n.view)}
          >
            <Icon name={n.icon} />
            <span className="fold-hide nav-label">{n.label}</span>
            <span className="fold-hide nav-key" aria-hidden="true">
              ^{n.key}
            </span>
          </button>
        ))}
      </div>
      <div className="sidebar-foot">
        <ThemePicker />
        <StatusChip onOpen={() => onView("capture")} />
        {target ? <AccountChip targetId={target.id} onOpen={onAccount} /> : null}
        <div className="sidebar-last">
          {version ? (
            <span className="fold-hide version" title={`Kivo version ${version}`}>
              v{version}
            </span>
          ) : (
            <span />
          )}
          <button
            type="button"
            className="fold-button"
            title={folded ? "Show the menu" : "Fold the menu to icons"}
            aria-label={folded ? "Show the menu" : "Fold the menu to icons"}
            aria-expanded={!folded}
            onClick={onFold}
          >
            <Icon name="chevron" className={folded ? "" : "flip"} />
          </button>
        </div>
      </div>
    </nav>
  );
}
