// The fake shell and render helper shared by the Settings view tests.
import { render } from "@testing-library/react";
import type { AppSettings, Settings } from "../../api/types";
import { AppProvider } from "../../app/AppProvider";
import { Toasts } from "../../frame/Toasts";
import type { FakeBridge } from "../../platform/fake";
import { fakeShell, sampleStatus } from "../../test/fixtures";
import { SettingsView } from "./SettingsView";

const ROOM = {
  diskFree: 100_000_000_000,
  memoryAvailable: null,
  memoryTotal: null,
  memoryCap: 4_294_967_296,
  autoMemoryBytes: 536_870_912,
};
const NO_SUPPORT = { steamGames: false, chosenApps: false, fullscreenGames: false, steamInstalled: false };
export const S3 = {
  kind: "s3" as const,
  id: "s3-a",
  label: "My bucket",
  endpoint: "https://e.example",
  region: "auto",
  bucket: "b",
  accessKey: "k",
  publicBaseUrl: "https://p.example",
  prefix: "clips",
  pathStyle: false,
};

export function settingsShell(
  over: { settings?: Settings; appSettings?: AppSettings; capturing?: boolean } = {},
): FakeBridge {
  return fakeShell({
    settings: over.settings,
    appSettings: over.appSettings,
    status: sampleStatus({ capturing: !!over.capturing }),
  })
    .answer("list_audio_devices", { inputs: ["USB Mic"], outputs: [] })
    .answer("auto_capture_support", NO_SUPPORT)
    .answer("buffer_room", ROOM)
    .answer("target_has_secret", false)
    .answer("check_hotkey", { ok: true, reason: null })
    .reject("list_audio_apps", {
      code: "unsupported",
      message: "Choosing apps to record is only available on Windows.",
    });
}

export function renderSettings(anchor: { id: string; n: number } | null = null) {
  return render(
    <AppProvider>
      <SettingsView anchor={anchor} />
      <Toasts />
    </AppProvider>,
  );
}
