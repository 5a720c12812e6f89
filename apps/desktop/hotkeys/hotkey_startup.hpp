// The hotkeys inside the running application: registering them at start-up with their warnings,
// and what a pressed hotkey does: its user action (apps/desktop/app/actions.hpp), the three engine
// actions (save a clip, start/stop recording, start/stop capture) on a short thread of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/app/actions.hpp"
#include "apps/desktop/app/app_handle.hpp"
#include "apps/desktop/hotkeys/hotkeys.hpp"

namespace kivo {

// Start-up's registration: each message of `register_hotkeys` is logged as a warning and sent to
// the page as a warning event. Answers the messages.
std::vector<std::string> register_hotkeys_at_startup(AppHandle& app, HotkeyRegistry& registry, const Hotkeys& hotkeys);

// The user action a hotkey starts.
Action hotkey_user_action(HotkeyAction action);

// The dispatch for `on_hotkey`: engine actions on a detached thread each (holding the handle) with
// the program's `hooks`, Zuradi through `hooks.open_review` on the calling thread.
HotkeyDispatch hotkey_dispatch(std::shared_ptr<AppHandle> app, ActionHooks hooks);

// The program's global hotkeys: opens the X11 shortcut service on the default main context (so the
// handler runs on the main thread), makes the registry and connects the handler to `on_hotkey` with
// the engine actions of `app` (held weakly) and the program's `hooks`. None, with a warning in the
// log, when no X display can be opened: the program then runs without global hotkeys. The tray sets
// its listener on the registry; start-up then calls `register_hotkeys_at_startup`.
std::unique_ptr<HotkeyRegistry> start_global_hotkeys(const std::shared_ptr<AppHandle>& app, ActionHooks hooks);

}  // namespace kivo
