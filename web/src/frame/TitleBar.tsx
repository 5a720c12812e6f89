import { useEffect, useState } from "react";
import { currentWindow, DRAG_REGION_ATTRIBUTE } from "../platform";

const drag = { [DRAG_REGION_ATTRIBUTE]: "" };

export function TitleBar({ version }: { version: string | null }) {
  const win = currentWindow();
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!win) return;
    let gone = false;
    let stop: (() => void) | null = null;
    win.isMaximized().then(
      (m) => !gone && setMaximized(m),
      () => undefined,
    );
    win
      .onResized(() => {
        win.isMaximized().then(
          (m) => !gone && setMaximized(m),
          () => undefined,
        );
      })
      .then(
        (unlisten) => (gone ? unlisten() : (stop = unlisten)),
        () => undefined,
      );
    return () => {
      gone = true;
      stop?.();
    };
  }, [win]);

  const call = (op: () => Promise<void>) => () => void op().catch(() => undefined);

  return (
    <header className="titlebar">
      <div className="brand" {...drag}>
        <svg className="brand-mark" width="13" height="17" viewBox="0 0 13 17" aria-hidden="true" {...drag}>
          <path d="M1 1h3v6l5-6h3.5L7 7.5 12.5 16H9L5 9.5 4 10.7V16H1z" fill="currentColor" />
          <circle cx="11" cy="3" r="2" fill="var(--rec)" />
        </svg>
        <span className="brand-name" {...drag}>
          Kivo
        </span>
        {version ? (
          <span className="brand-version" {...drag}>
            v{version}
          </span>
        ) : null}
        <span className="beta" aria-label="beta">
          <span className="beta-a">(beta)</span>
          <span className="beta-b">(betinha)</span>
        </span>
      </div>
      <div className="titlebar-stretch" {...drag} />
      {win ? (
        <div className="window-buttons">
          <button
            type="button"
            tabIndex={-1}
            className="wb"
            aria-label="Minimise"
            title="Minimise"
            onClick={call(win.minimize)}
          >
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <path d="M0 5h10" stroke="currentColor" />
            </svg>
          </button>
          <button
            type="button"
            tabIndex={-1}
            className="wb"
            aria-label={maximized ? "Restore" : "Maximise"}
            title={maximized ? "Restore" : "Maximise"}
            onClick={call(win.toggleMaximize)}
          >
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" fill="none" stroke="currentColor">
              {maximized ? <path d="M2.5 2.5V.5h7v7h-2M.5 2.5h7v7h-7z" /> : <path d="M.5.5h9v9h-9z" />}
            </svg>
          </button>
          <button
            type="button"
            tabIndex={-1}
            className="wb wb-close"
            aria-label="Close"
            title="Close"
            onClick={call(win.close)}
          >
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" />
            </svg>
          </button>
        </div>
      ) : null}
    </header>
  );
}
