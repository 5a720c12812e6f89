// The one shared state of the running application: the engine, the application settings, the
// state of window "main" as the page and the page jobs see it, and the shell's flags. Set-up builds
// it once (see setup.hpp); it lives until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/app/app_handle.hpp"
#include "core/base/guarded.hpp"
#include "core/engine/engine.hpp"
#include "core/settings/app_settings.hpp"

namespace kivo {

// The remembered placement of window "main" (window-state.json), in physical pixels.
struct Geometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;

    bool operator==(const Geometry&) const = default;
};

// A page action kept until the page asks for it, and whether the current page has asked since its
// window was built. The only action is "reviewBuffer".
struct PendingUi {
    std::optional<std::string> action;
    bool page_ready = false;
};

inline constexpr std::string_view kUiActionReviewBuffer = "reviewBuffer";

struct WindowState {
    std::filesystem::path path;  // window-state.json
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_save;
    // Long page jobs running now (uploads, exports, trims, imports, the FFmpeg install).
    std::atomic<std::uint64_t> ui_jobs{0};
    Guarded<PendingUi> pending_ui;
    // Notified (with pending_ui's lock) when the page sets page_ready.
    std::condition_variable page_ready_set;
    Guarded<std::optional<Geometry>> geometry;
};

// The cancel flag of an FFmpeg install in progress.
using InstallCancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
    std::filesystem::path app_settings_path;  // configuration folder / app-settings.json
    std::filesystem::path exports_dir;        // cache folder / exports
    WindowState window;
    std::shared_ptr<Engine> engine;
    Guarded<AppSettings> settings;
    // Holds a flag while an FFmpeg install runs; empty otherwise.
    Guarded<InstallCancelFlag> ffmpeg_install;
    std::atomic<bool> capturing{false};
    std::atomic<bool> recording{false};
    std::atomic<bool> quitting{false};
    std::atomic<bool> tray_notice_shown{false};
};

// A running long page job. While one exists, hiding window "main" keeps its page; when the last one
// ends while the window is hidden, the window is released. Move-only; the count goes down exactly
// once per guard, also when the job fails.
class UiJobGuard {
public:
    explicit UiJobGuard(std::shared_ptr<AppHandle> app);
    ~UiJobGuard();
    UiJobGuard(UiJobGuard&& other) noexcept : app_(std::move(other.app_)) {}
    UiJobGuard& operator=(UiJobGuard&&) = delete;
    UiJobGuard(const UiJobGuard&) = delete;
    UiJobGuard& operator=(const UiJobGuard&) = delete;

private:
    std::shared_ptr<AppHandle> app_;  // none when no state was registered (nothing was counted)
};

// Marks the page of window "main" ready (it has asked for its pending action) and wakes the
// threads waiting for that; answers the action kept for it, which is taken.
std::optional<std::string> take_pending_ui(WindowState& window);

// Waits until the page of window "main" is ready, at most `limit`; answers whether it is.
bool wait_for_page_ready(WindowState& window, std::chrono::steady_clock::duration limit);

// Lowers the count of page jobs; at zero, a hidden window "main" is released. Never fails.
void release_ui_job(AppHandle& app);

// Creates the folder (with its parents; errors ignored) and allows it on the asset scope; a
// failure is only logged.
void allow_asset_dir(AppHandle& app, const std::filesystem::path& folder);

// The item folders of a library (clips, recordings, imports, thumbs), each allowed with
// `allow_asset_dir`. The library folder itself is not allowed: it may be "/" or the home folder.
void allow_library_media(AppHandle& app, const std::filesystem::path& library_dir);

}  // namespace kivo
