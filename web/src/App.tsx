import { AppProvider } from "./app/AppProvider";
import { Frame, type ViewSlots } from "./frame/Frame";
import { EmptyState } from "./kit/controls";
import "./share/links";
import { CaptureView } from "./views/capture/CaptureView";
import { LibraryView } from "./views/library/LibraryView";

const views: ViewSlots = {
  capture: (p) => <CaptureView {...p} />,
  library: () => <LibraryView />,
  settings: ({ anchor }) => (
    <div id="settings-view" data-anchor={anchor?.id ?? ""}>
      <EmptyState icon="settings" title="Settings" />
    </div>
  ),
};

export function App() {
  return (
    <AppProvider>
      <Frame views={views} />
    </AppProvider>
  );
}
