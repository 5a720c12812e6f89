// The registry the application settings' hotkeys are applied to.
#pragma once

#include "apps/desktop/app/invocation.hpp"
#include "apps/desktop/hotkeys/hotkeys.hpp"

namespace kivo::commands {

// The program's registry, or, where the program runs without a desktop shortcut service (the
// headless harness without a display), one that only remembers what is registered: nothing can
// conflict there.
HotkeyRegistry& hotkey_registry_of(AppHandle& app);

}  // namespace kivo::commands
