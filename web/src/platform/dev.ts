// A stand-in shell for the development server in a plain browser.
import { fakeShell, sampleSettings, sampleStatus, sampleTools } from "../test/fixtures";

export function installDevShell(): void {
  const bridge = fakeShell({ settings: sampleSettings({ ffmpegPath: "/usr/bin/ffmpeg" }), tools: sampleTools(), status: sampleStatus() });
  bridge
    .answer("plugin:app|version", "0.3.7")
    .answer("plugin:window|is_maximized", false)
    .answer("plugin:updater|check", null)
    .answer("library_list", [])
    .answer("list_displays", [{ id: "0", name: "Screen", width: 1920, height: 1080, x: 0, y: 0, primary: true }]);
  console.info("Kivo page runs against a stand-in shell.");
}
