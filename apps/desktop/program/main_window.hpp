// Window "main" of the program.
#pragma once

#include <memory>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/shell/shell.hpp"

namespace kivo {

// Shows window "main": brings an existing one to the front, or builds it from its definition,
// placed where it was left (or centred), and shows it. Any thread.
void show_main_window(shell::Shell& shell, const std::shared_ptr<AppState>& state);

}  // namespace kivo
