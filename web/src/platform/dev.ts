// A stand-in shell for the development server in a plain browser.
import { fakeShell, sampleSettings, sampleStatus, sampleTools } from "../test/fixtures";

export function installDevShell(): void {
  const bridge = fakeShell({
    settings: sampleSettings({ ffmpegPath: "/usr/bin/ffmpeg" }),
    tools: sampleTools(),
    status: sampleStatus(),
  });
  bridge
    .answer("plugin:app|version", "0.3.7")
    .answer("plugin:window|is_maximized", false)
    .answer("plugin:updater|check", null)
    .answer("library_list", [])
    .answer("list_displays", [{ id: "0", name: "Screen", width: 1920, height: 1080, x: 0, y: 0, primary: true }])
    .answer("list_audio_devices", { inputs: [], outputs: [] })
    .answer("auto_capture_support", {
      steamGames: false,
      chosenApps: false,
      fullscreenGames: false,
      steamInstalled: false,
    })
    .answer("buffer_kept", null)
    .answer("list_windows", [])
    .answer("buffer_room", {
      diskFree: null,
      memoryAvailable: null,
      memoryTotal: null,
      memoryCap: 4_294_967_296,
      autoMemoryBytes: 536_870_912,
    });
  console.info("Kivo page runs against a stand-in shell.");
}
