// The program's start-up and exit hooks: the set-up hook with its window, tray, hotkey and launch
// steps, and the run-event hook.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/program/shell_app_handle.hpp"
#include "apps/desktop/shell/shell.hpp"

namespace kivo {

// True when an argument after the program path is exactly "--autostart".
bool launched_with_autostart(std::span<const std::string> args);

// The run-event hook: the exit policy and the exit work.
void on_run_event(shell::Shell& shell, const std::shared_ptr<AppState>& state, shell::RunEvent& event);

// How long the launch thread waits at most for the page of a window shown at start-up.
inline constexpr std::chrono::seconds kPageReadyLimit{60};
// How long after the page is ready FFmpeg's check of a report taken from disk begins.
inline constexpr std::chrono::seconds kCheckAfterPage{2};

// The launch thread: logs the FFmpeg report and starts capture when asked to; then, once the page
// shown at start-up (if any) is ready, has a report taken from disk checked by FFmpeg.
void capture_on_launch(std::shared_ptr<ShellAppHandle> app, std::shared_ptr<Engine> engine, bool start,
                       bool page_shown);

// The set-up hook.
Status setup_app(shell::Shell& shell, const std::shared_ptr<ShellAppHandle>& app, std::span<const std::string> args);

}  // namespace kivo
