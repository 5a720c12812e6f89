// The hotkeys inside the running application: registering them at start-up with their warnings,
// and what a pressed hotkey does to the engine.
//
// The three engine actions (save a clip, start/stop recording, start/stop capture) run on a short
// thread of their own, so the main loop never waits for the engine; a failure is told three ways:
// a warning "{Action} failed: {message}" in the log, a notification titled "Kivo", and a warning
// event for the page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/app/app_handle.hpp"
#include "apps/desktop/hotkeys/hotkeys.hpp"

namespace kivo {

// Shows a desktop notification (title, body); its outcome is not looked at.
using NotifyFn = std::function<void(const std::string& title, const std::string& body)>;

// Sends a warning engine event {type "warning", message} to the page on "plova://event"; a failed
// emit is dropped.
void emit_warning_event(AppHandle& app, const std::string& message);

// Start-up's registration: each message of `register_hotkeys` is logged as a warning and sent to
// the page as a warning event. Answers the messages.
std::vector<std::string> register_hotkeys_at_startup(AppHandle& app, HotkeyRegistry& registry, const Hotkeys& hotkeys);

// Runs one engine action of a hotkey on the calling thread and reports a failure (see above).
// ReviewBuffer is no engine action and does nothing here.
void run_hotkey_action(AppHandle& app, HotkeyAction action, const NotifyFn& notify);

// The dispatch for `on_hotkey`: engine actions on a detached thread each (holding the handle),
// Zuradi through `open_review` on the calling thread.
HotkeyDispatch hotkey_dispatch(std::shared_ptr<AppHandle> app, NotifyFn notify, std::function<void()> open_review);

// The program's global hotkeys: opens the X11 shortcut service on the default main context (so the
// handler runs on the main thread), makes the registry and connects the handler to `on_hotkey` with
// the engine actions of `app` (held weakly). None, with a warning in the log, when no X display can
// be opened: the program then runs without global hotkeys. The tray sets its listener on the
// registry; start-up then calls `register_hotkeys_at_startup`.
std::unique_ptr<HotkeyRegistry> start_global_hotkeys(const std::shared_ptr<AppHandle>& app, NotifyFn notify,
                                                     std::function<void()> open_review);

}  // namespace kivo
