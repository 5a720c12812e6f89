// The tray icon "main-tray" and its menu, over libayatana-appindicator3 loaded at run time: the
// program runs without a tray (a warning in the log) when the library is missing or the icon cannot
// be made. The menu's labels carry the capture state and the registered hotkeys; the icon's title
// carries the tooltip text (the indicator has no tooltip of its own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/hotkeys/tray_labels.hpp"
#include "core/engine/engine_status.hpp"

namespace kivo::shell {
class Shell;
}

namespace kivo {

// The menu's entries in order: id (empty for the separator), start label, enabled at start.
struct TrayEntry {
    std::string_view id;
    std::string_view label;
    bool enabled;
};
inline constexpr TrayEntry kTrayEntries[] = {
    {"capture", "Start capture", true},
    {"save-clip", "Save clip", false},
    {"review-buffer", "Zuradi", false},
    {"recording", "Start recording", true},
    {"", "", true},
    {"open", "Open Kivo", true},
    {"quit", "Quit", true},
};

// "Kivo — recording 75 s", "Kivo — buffering (42 s)" or "Kivo — idle".
std::string tray_tooltip(const EngineStatus& status);

// The registered tray: the relabelled items and the label state. GTK work happens on the main
// thread only; the updates below may be called from any thread.
class TrayMenu;

// Builds the icon and its menu on the main thread and registers them. `on_menu` gets the chosen
// item's id on the main thread. Answers false, after a warning in the log, when there is no tray.
bool build_tray(shell::Shell& shell, std::function<void(std::string_view id)> on_menu);

// Labels, enabled items and tooltip from a status; nothing while no tray is registered.
void refresh_tray(const EngineStatus& status);

// The shortcut texts of the registered hotkeys in the labels; nothing while no tray is registered.
void update_tray_shortcuts(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound);

// Sets the four relabelled items' texts (capture, save-clip, review-buffer, recording); a failing
// set leaves the others to be set.
void set_tray_texts(TrayMenu& tray, const TrayLabels& labels);

}  // namespace kivo
