// The page's top level: title bar, sidebar, main area, toasts and the update notice.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { api } from "../api/api";
import { onUiAction, useEventSubscription } from "../api/events";
import { nextPaint, useAppCore } from "../app/AppProvider";
import { useUiPreference } from "../app/prefs";
import { UnsavedSettingsGuard } from "../app/settingsDrafts";
import { ContextMenuHost } from "../kit/ContextMenu";
import { Spinner } from "../kit/controls";
import { useMediaQuery } from "../kit/hooks";
import { getVersion } from "../platform";
import { useDefaultAccountTarget } from "../share/defaultTarget";
import { FirstRun } from "./FirstRun";
import { NAV, Sidebar, type View } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { Toasts } from "./Toasts";
import { UpdateNotice } from "./UpdateNotice";

export const FOLD_QUERY = "(max-width: 1040px)";

export interface SettingsAnchor {
  id: string;
  n: number;
}

export interface ViewSlots {
  capture: (p: { reviewRequest: number; openLibrary: () => void; openSettings: () => void }) => ReactNode;
  library: () => ReactNode;
  settings: (p: { anchor: SettingsAnchor | null }) => ReactNode;
}

export function Frame({ views }: { views: ViewSlots }) {
  const { tools } = useAppCore();
  const [view, setViewState] = useState<View>("capture");
  const [anchor, setAnchor] = useState<SettingsAnchor | null>(null);
  const [skipped, setSkipped] = useState(false);
  const [reviewRequest, setReviewRequest] = useState(0);
  const [version, setVersion] = useState<string | null>(null);
  const [sidebar, setSidebar] = useUiPreference("sidebar", "auto");
  const narrow = useMediaQuery(FOLD_QUERY);
  const folded = sidebar === "closed" || (sidebar !== "open" && narrow);

  const setView = useCallback((v: View) => {
    setViewState(v);
    if (v !== "settings") setAnchor(null);
  }, []);

  useDefaultAccountTarget();

  useEffect(() => {
    getVersion().then(setVersion, () => undefined);
  }, []);

  // Ctrl/Meta + 1, 2, 3 from any focus.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      const entry = NAV.find((n) => n.key === e.key);
      if (!entry) return;
      e.preventDefault();
      setView(entry.view);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [setView]);

  // Zuradi requests: events, and the one kept before the page was ready.
  const onAction = useCallback(
    (action: string | null) => {
      if (action !== "reviewBuffer") return;
      setView("capture");
      setReviewRequest((n) => n + 1);
    },
    [setView],
  );
  useEventSubscription(onUiAction, onAction);
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    // Asked once the first frame is on the screen: the program holds FFmpeg's checks back until
    // the page has asked, so that they do not take the processor from that frame.
    void nextPaint()
      .then(() => api.takePendingUiAction())
      .then(onAction, () => undefined);
  }, [onAction]);

  const missing = tools !== null && !tools.ffmpeg;
  let main: ReactNode;
  let mainKey: string;
  if (tools === null) {
    mainKey = "waiting";
    main = (
      <div className="waiting">
        <Spinner label="Detecting FFmpeg" />
        <p className="muted">Detecting FFmpeg…</p>
      </div>
    );
  } else if (missing && view !== "settings" && (view === "capture" || !skipped)) {
    mainKey = "first-run";
    main = (
      <FirstRun
        onSettings={() => setView("settings")}
        onBrowse={() => {
          setSkipped(true);
          setView("library");
        }}
      />
    );
  } else {
    mainKey = view;
    main =
      view === "capture"
        ? views.capture({
            reviewRequest,
            openLibrary: () => setView("library"),
            openSettings: () => setView("settings"),
          })
        : view === "library"
          ? views.library()
          : views.settings({ anchor });
  }

  return (
    <>
      <ContextMenuHost />
      <UnsavedSettingsGuard showSettings={() => setView("settings")} />
      <div className={`frame${folded ? " folded" : ""}`}>
        <TitleBar version={version} />
        <Sidebar
          view={view}
          folded={folded}
          version={version}
          onView={setView}
          onAccount={() => {
            setViewState("settings");
            setAnchor((a) => ({ id: "kivo", n: (a?.n ?? 0) + 1 }));
          }}
          onFold={() => setSidebar(folded ? "open" : "closed")}
        />
        <main className="main-area">
          <div key={mainKey} className="main-content">
            {main}
          </div>
        </main>
      </div>
      <Toasts />
      <UpdateNotice />
    </>
  );
}
