// The program's side of the user actions (apps/desktop/app/actions.hpp): their hooks over the
// shell, and the tray's handlers.
#pragma once

#include <memory>
#include <string_view>

#include "apps/desktop/app/actions.hpp"
#include "apps/desktop/program/shell_app_handle.hpp"

namespace kivo {

struct TrayIconEvent;

// The shell's notifications and exit, window "main" and Zuradi; each hook holds the handle weakly.
ActionHooks shell_action_hooks(const std::shared_ptr<ShellAppHandle>& app);

// The tray icon's handler (main thread): a left click, on release, shows the main window; every
// other event of the icon is ignored.
void on_tray_icon_event(const std::shared_ptr<ShellAppHandle>& app, const TrayIconEvent& event);

// The tray menu's handler (main thread): starts the action of the item (`tray_menu_action`); other
// ids do nothing.
void on_tray_menu_event(const std::shared_ptr<ShellAppHandle>& app, std::string_view id);

}  // namespace kivo
