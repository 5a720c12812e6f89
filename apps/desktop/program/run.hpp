// The program's start-up, run loop and exit, and the set-up hook's window steps.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apps/desktop/app/app_handle.hpp"
#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/hotkeys/hotkeys.hpp"
#include "apps/desktop/shell/shell.hpp"

namespace kivo {

// The program: never returns; the process ends inside with the loop's exit code (or replaces
// itself for the restart code).
[[noreturn]] void run(int argc, char** argv);

// True when an argument after the program path is exactly "--autostart".
bool launched_with_autostart(std::span<const std::string> args);

// The application handle over the shell (what commands and threads use).
class ShellAppHandle final : public AppHandle {
public:
    explicit ShellAppHandle(std::weak_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}

    void set_state(std::shared_ptr<AppState> state);
    std::shared_ptr<AppState> state() const override;
    Status emit(std::string_view event, std::string_view payload_json) override;
    Status allow_asset_scope(const std::filesystem::path& folder) override;
    bool user_path(PathUse use, const std::filesystem::path& path) override;
    WindowPresence main_window() override;
    void release_main_window() override;
    bool post_to_main(std::function<void()> task) override;
    HotkeyRegistry* hotkeys() override;
    // Set once by set-up, before the hotkeys are registered.
    void set_hotkeys(std::unique_ptr<HotkeyRegistry> registry);

    std::shared_ptr<shell::Shell> shell() const { return shell_.lock(); }

private:
    std::weak_ptr<shell::Shell> shell_;
    mutable std::mutex lock_;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<HotkeyRegistry> hotkeys_;
};

// Shows window "main": brings an existing one to the front, or builds it from its definition,
// placed where it was left (or centred), and shows it. Any thread.
void show_main_window(shell::Shell& shell, const std::shared_ptr<AppState>& state);

// The run-event hook: the exit policy and the exit work.
void on_run_event(shell::Shell& shell, const std::shared_ptr<AppState>& state, shell::RunEvent& event);

// What the window hook does with window "main"'s moves, resizes and close requests.
void on_main_window_event(shell::Shell& shell, const std::shared_ptr<AppState>& state, shell::WindowEvent& event);

// Sends each engine event to the page as "plova://event" and keeps the capturing and recording
// flags; ends when the engine's sending side is gone. It runs on a thread named
// kEventPumpThreadName: "plova-event-pump" cut to the 15 characters Linux keeps of a thread's name.
inline constexpr char kEventPumpThreadName[] = "plova-event-pum";
void event_pump(Receiver<EngineEvent> events, std::shared_ptr<ShellAppHandle> app);

// How long the launch thread waits at most for the page of a window shown at start-up.
inline constexpr std::chrono::seconds kPageReadyLimit{60};

// The launch thread: logs the FFmpeg report and starts capture when asked to; then, once the page
// shown at start-up (if any) is ready, has a report taken from disk checked by FFmpeg.
void capture_on_launch(std::shared_ptr<ShellAppHandle> app, std::shared_ptr<Engine> engine, bool start,
                       bool page_shown);

// The set-up hook.
Status setup_app(shell::Shell& shell, const std::shared_ptr<ShellAppHandle>& app, std::span<const std::string> args);

}  // namespace kivo
