import { AppProvider } from "./app/AppProvider";
import { Frame, type ViewSlots } from "./frame/Frame";
import { EmptyState } from "./kit/controls";
import "./share/links";
import { CaptureView } from "./views/capture/CaptureView";

const views: ViewSlots = {
  capture: (p) => <CaptureView {...p} />,
  library: () => <EmptyState icon="library" title="Library" />,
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
