// The Performance panel: the screen preview of the Capture page, stored at once.

import { useUiPreference } from "../../../app/prefs";
import { FieldRow, Segmented } from "../../../kit/controls";
import { Panel } from "./Panel";

export function PerformancePanel() {
  const [stored, setPreview] = useUiPreference("preview", "1");
  const value = stored === "0" || stored === "2" ? stored : "1";
  return (
    <Panel title="Performance">
      <FieldRow
        label="Screen preview"
        hint="The stills of your screens on the Capture page. They are only made while the Kivo window is open and showing that page; never in the tray. Smooth looks live but takes more processor time."
      >
        <Segmented
          label="Screen preview"
          value={value}
          onChange={setPreview}
          options={[
            { value: "0", label: "Off" },
            { value: "1", label: "Light" },
            { value: "2", label: "Smooth" },
          ]}
        />
      </FieldRow>
    </Panel>
  );
}
