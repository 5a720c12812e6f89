/*
 * Answers requests from the program's threads by passing them to the window shell, to which it
 * holds only a weak reference. Each forwarding call locks that reference first, so a shell that
 * has ended gives an error, false or Absent instead of a dangling access. The program state and
 * the hotkey registry are kept here instead, under a mutex of their own.
 */
#include "apps/desktop/program/shell_app_handle.hpp"

#include <chrono>
#include <future>

#include "apps/desktop/program/hide_to_tray.hpp"

namespace kivo {

void ShellAppHandle::set_state(std::shared_ptr<AppState> state) {
    std::lock_guard guard(lock_);
    // The first non-null state stays for good; later calls change nothing.
    if (!state_) state_ = std::move(state);
}

std::shared_ptr<AppState> ShellAppHandle::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

Status ShellAppHandle::emit(std::string_view event, std::string_view payload_json) {
    auto shell = shell_.lock();
    if (!shell) return AppError::invalid("the shell has ended");
    // The payload is copied into a string of its own, so the caller's view need not outlive this
    // call.
    return shell->emit(event, std::string(payload_json));
}

Status ShellAppHandle::allow_asset_scope(const std::filesystem::path& folder) {
    auto shell = shell_.lock();
    if (!shell) return AppError::invalid("the shell has ended");
    return shell->asset_scope().allow_dir(folder);
}

bool ShellAppHandle::user_path(PathUse use, const std::filesystem::path& path) {
    auto shell = shell_.lock();
    return shell && shell->user_paths().take(use, path);
}

AppHandle::WindowPresence ShellAppHandle::main_window() {
    auto shell = shell_.lock();
    if (!shell) return WindowPresence::Absent;
    auto ask = [](shell::Shell& s) {
        if (!s.has_window("main")) return WindowPresence::Absent;
        return s.window_visible("main") ? WindowPresence::Visible : WindowPresence::Hidden;
    };
    // On the main thread the question must be asked directly: a posted task could not run while
    // this call blocks the loop, and the wait would end after two seconds with Unknown.
    if (shell->on_main_thread()) return ask(*shell);
    // Shared with the task, because the task may still run and set its answer after the wait below
    // has given up.
    auto answer = std::make_shared<std::promise<WindowPresence>>();
    auto future = answer->get_future();
    std::weak_ptr<shell::Shell> weak = shell;
    if (!shell->run_on_main([weak, answer, ask] {
            auto alive = weak.lock();
            answer->set_value(alive ? ask(*alive) : WindowPresence::Absent);
        }))
        return WindowPresence::Unknown;
    // Drops the strong reference before waiting, so that this thread does not keep an ending shell
    // alive for up to two seconds.
    shell.reset();
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return WindowPresence::Unknown;
    return future.get();
}

void ShellAppHandle::release_main_window() {
    // The kivo:: prefix is needed: inside the class the bare name finds this member, which takes
    // no argument.
    if (auto shell = shell_.lock()) kivo::release_main_window(*shell);
}

HotkeyRegistry* ShellAppHandle::hotkeys() {
    std::lock_guard guard(lock_);
    return hotkeys_.get();
}

void ShellAppHandle::set_hotkeys(std::unique_ptr<HotkeyRegistry> registry) {
    std::lock_guard guard(lock_);
    if (!hotkeys_) hotkeys_ = std::move(registry);
}

bool ShellAppHandle::post_to_main(std::function<void()> task) {
    auto shell = shell_.lock();
    // False when the shell has ended or refuses the task; true does not mean that the task has run
    // yet.
    return shell && shell->run_on_main(std::move(task));
}

}  // namespace kivo
