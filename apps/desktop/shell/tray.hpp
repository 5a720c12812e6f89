// The tray icon "main-tray" and its menu: a StatusNotifierItem of our own on the session bus
// (org.kde.StatusNotifierItem at /StatusNotifierItem, the icon as pixmap data, the tooltip with the
// capture state, clicks reported to the application) and its menu exported with libdbusmenu-glib.
// The item registers with the desktop's org.kde.StatusNotifierWatcher, and again whenever a watcher
// (re)appears; without a watcher the program runs without a tray (a warning in the log). The menu's
// labels carry the capture state and the registered hotkeys.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/tray_labels.hpp"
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

// What the desktop reports of the icon itself. The item reports a primary activation (a left click)
// as a released left-button click; the handler decides what a click does.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    int x = 0, y = 0;  // where the desktop says the pointer was, screen coordinates
};

// Builds the icon and its menu on the main thread and registers them. `on_menu` gets the chosen
// item's id and `on_icon` the icon's events, both on the main thread; a secondary activation (a
// middle click on most desktops) is the menu's "open". Answers false, after a warning in the log,
// when there is no session bus; a missing watcher is told in the log when it is found missing.
bool build_tray(shell::Shell& shell, std::function<void(std::string_view id)> on_menu,
                std::function<void(const TrayIconEvent& event)> on_icon);

// Whether a watcher has taken the item and is still on the bus: only then can the user reach the
// program through its icon. False before the watcher answers, while none is there, and when it
// refused the item. Any thread.
bool tray_shown();

// Labels, enabled items and tooltip from a status; nothing while no tray is registered.
void refresh_tray(const EngineStatus& status);

// The shortcut texts of the registered hotkeys in the labels; nothing while no tray is registered.
void update_tray_shortcuts(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound);

}  // namespace kivo
