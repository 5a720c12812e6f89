import { lazy, Suspense, useEffect, type ReactNode } from "react";
import { AppProvider } from "./app/AppProvider";
import { Frame, type ViewSlots } from "./frame/Frame";
import { Spinner } from "./kit/controls";
import "./share/links";
import { CaptureView } from "./views/capture/CaptureView";

// The Capture view comes with the page's first script; the Library and Settings views are scripts
// of their own, loaded when first shown (and fetched while the page is idle after its start), so
// that the first frame waits for no more script than it draws.
const loadLibrary = () => import("./views/library/LibraryView");
const loadSettings = () => import("./views/settings/SettingsView");
const LibraryView = lazy(() => loadLibrary().then((m) => ({ default: m.LibraryView })));
const SettingsView = lazy(() => loadSettings().then((m) => ({ default: m.SettingsView })));

/** What a view shows while its script loads. */
export function ViewLoading({ label }: { label: string }) {
  return (
    <div className="waiting">
      <Spinner label={`Loading ${label}`} />
    </div>
  );
}

export function Later({ label, children }: { label: string; children: ReactNode }) {
  return <Suspense fallback={<ViewLoading label={label} />}>{children}</Suspense>;
}

const views: ViewSlots = {
  capture: (p) => <CaptureView {...p} />,
  library: () => (
    <Later label="Library">
      <LibraryView />
    </Later>
  ),
  settings: ({ anchor }) => (
    <Later label="Settings">
      <SettingsView anchor={anchor} />
    </Later>
  ),
};

/** Delay after the page's start before the other views' scripts are fetched. */
export const PREFETCH_DELAY_MS = 1500;

export function App() {
  useEffect(() => {
    const timer = setTimeout(() => {
      void loadLibrary().catch(() => undefined);
      void loadSettings().catch(() => undefined);
    }, PREFETCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  return (
    <AppProvider>
      <Frame views={views} />
    </AppProvider>
  );
}
