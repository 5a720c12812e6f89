// The stage's picker of what to record: screens, a window or an area (or the window being captured).

import type { DisplayInfo, Settings, WindowInfo } from "../../api/types";
import { Icon } from "../../kit/Icon";
import type { Source } from "./derive";
import { AreaPicker, ScreensPicker, WindowPicker } from "./pickers";

export function CapturePicker({
  settings,
  capturedWindow,
  source,
  displays,
  selectedScreens,
  several,
  capturing,
  preview,
  tileHeight,
  setStills,
  pickScreen,
  toggleScreen,
  listDisplays,
  chooseWindow,
  setArea,
}: {
  settings: Settings | null;
  capturedWindow: string | null;
  source: Source;
  displays: DisplayInfo[] | null;
  selectedScreens: string[];
  several: boolean;
  capturing: boolean;
  /** The "preview" page preference: "0" no stills, "2" smooth. */
  preview: string;
  tileHeight: number;
  setStills: (on: boolean) => void;
  pickScreen: (id: string) => void;
  toggleScreen: (id: string) => void;
  listDisplays: () => void;
  chooseWindow: (w: WindowInfo) => void;
  setArea: (area: Settings["captureArea"]) => void;
}) {
  if (capturedWindow) {
    return (
      <p className="window-note" title="Only this window is recorded, wherever it is and whatever covers it">
        <Icon name="capture" /> Capturing the {capturedWindow} window, not the screens
      </p>
    );
  }
  if (source === "window") {
    return <WindowPicker chosen={settings?.captureWindow ?? null} locked={capturing} onChoose={chooseWindow} />;
  }
  if (source === "area" && displays && displays.length > 0) {
    return (
      <AreaPicker
        displays={displays}
        setting={settings?.captureArea ?? null}
        locked={capturing}
        live={capturing}
        tileHeight={tileHeight}
        onSet={setArea}
      />
    );
  }
  return (
    <ScreensPicker
      displays={displays}
      selected={selectedScreens}
      several={several}
      locked={capturing}
      live={capturing}
      stillsOn={preview !== "0"}
      smooth={preview === "2"}
      tileHeight={tileHeight}
      onStills={setStills}
      onPick={pickScreen}
      onToggle={toggleScreen}
      onRelist={listDisplays}
    />
  );
}
