import { AppProvider } from "./app/AppProvider";
import { Frame, type ViewSlots } from "./frame/Frame";
import "./share/links";
import { CaptureView } from "./views/capture/CaptureView";
import { LibraryView } from "./views/library/LibraryView";
import { SettingsView } from "./views/settings/SettingsView";

const views: ViewSlots = {
  capture: (p) => <CaptureView {...p} />,
  library: () => <LibraryView />,
  settings: ({ anchor }) => <SettingsView anchor={anchor} />,
};

export function App() {
  return (
    <AppProvider>
      <Frame views={views} />
    </AppProvider>
  );
}
