// Window "main" and the tray: hiding or releasing the window on close and minimise, its placement
// as the user moves and resizes it, and the Zuradi request for the page (sent to a page that has
// asked for it, else kept until the next page asks).
#pragma once

#include <memory>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/shell/shell.hpp"

namespace kivo {

class ShellAppHandle;

// Sends window "main" to the tray: hidden while page jobs run, else destroyed with its page. The
// first time in a run the user is told the program still runs. Main thread.
void hide_to_tray(shell::Shell& shell, const std::shared_ptr<AppState>& state);

// Posts the destruction of window "main" to the main thread.
void release_main_window(shell::Shell& shell);

// Shows window "main" and asks its page to open Zuradi. Any thread: off the main thread the whole
// of it is posted there.
void deliver_ui_action(const std::shared_ptr<ShellAppHandle>& app);

// Records window "main"'s placement from a move, resize or state change: the un-maximised position
// and size are kept while the window is maximised or minimised (a window manager moves a window to
// the corner before it says it maximised it), only the flag follows the state. Main thread.
void record_window_placement(shell::Shell& shell, const std::shared_ptr<AppState>& state,
                             const shell::WindowEvent& event);

// What the window hook does with window "main"'s moves, resizes and close requests.
void on_main_window_event(shell::Shell& shell, const std::shared_ptr<AppState>& state, shell::WindowEvent& event);

}  // namespace kivo
