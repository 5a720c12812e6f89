// The application handle over the shell: what commands and threads of the program use.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "apps/desktop/app/app_handle.hpp"
#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/hotkeys/hotkeys.hpp"
#include "apps/desktop/shell/shell.hpp"

namespace kivo {

// Links the program to the shell without owning it. The setters for the state and the hotkeys keep
// the first non-null value, so what callers read goes from null to one fixed object.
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

    // Null once the shell has ended; a non-null result keeps the shell alive while the caller
    // holds it.
    std::shared_ptr<shell::Shell> shell() const { return shell_.lock(); }

private:
    // Set only by the constructor, so it is read without lock_.
    std::weak_ptr<shell::Shell> shell_;
    // Guards state_ and hotkeys_; mutable so that state() const can lock it.
    mutable std::mutex lock_;
    std::shared_ptr<AppState> state_;
    // Never replaced once set, so the raw pointer from hotkeys() stays valid as long as this
    // handle.
    std::unique_ptr<HotkeyRegistry> hotkeys_;
};

}  // namespace kivo
