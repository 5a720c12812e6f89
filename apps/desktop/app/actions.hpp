// The user's actions from outside the window (the tray, the launch setting): each engine action
// runs on a short thread of its own; a failure is told in the log, as a notification "Kivo" and as
// a warning event for the page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/app/app_handle.hpp"

namespace kivo {

class ShellAppHandle;
struct TrayIconEvent;

enum class Action { StartCapture, ToggleCapture, SaveClip, ToggleRecording, Quit };

// The name the failure line gives the action ("SaveClip").
std::string_view action_name(Action action);

struct ActionHooks {
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<void(int code)> exit;  // Quit's exit request
};

// Runs the action against the engine on the calling thread and reports a failure.
void run_action(AppHandle& app, Action action, const ActionHooks& hooks);

// The program's hooks: the shell's notifications and exit.
ActionHooks shell_action_hooks(const std::shared_ptr<ShellAppHandle>& app);

// Runs the action on a detached thread holding the handle; returns at once.
void spawn_action(std::shared_ptr<ShellAppHandle> app, Action action);

// The tray icon's handler (main thread): a left click, on release, shows the main window; every
// other event of the icon is ignored.
void on_tray_icon_event(const std::shared_ptr<ShellAppHandle>& app, const TrayIconEvent& event);

// The tray menu's handler (main thread): "open", "quit", "capture", "save-clip", "recording",
// "review-buffer"; other ids do nothing.
void on_tray_menu_event(const std::shared_ptr<ShellAppHandle>& app, std::string_view id);

}  // namespace kivo
