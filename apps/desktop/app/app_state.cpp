/*
 * Tracks the long page jobs and the moment a page becomes ready, and opens folders to the page.
 * The guard raises and lowers the job count, and the last job to end releases a hidden window. A
 * page fetching its kept action sets the ready flag under the lock and wakes the threads waiting
 * on it.
 */
#include "apps/desktop/app/app_state.hpp"

#include <system_error>
#include <utility>

#include "apps/desktop/app/log.hpp"

namespace kivo {

UiJobGuard::UiJobGuard(std::shared_ptr<AppHandle> app) {
    if (!app) return;
    auto state = app->state();
    if (!state) return;
    state->window.ui_jobs.fetch_add(1);
    // Kept only after the count was raised, so the destructor lowers just what this guard counted.
    app_ = std::move(app);
}

UiJobGuard::~UiJobGuard() {
    if (app_) release_ui_job(*app_);
}

std::optional<std::string> take_pending_ui(WindowState& window) {
    std::optional<std::string> action;
    {
        auto pending = window.pending_ui.lock();
        // Changed under the lock the waiters test it with, so no waiter can miss it between its
        // test and its sleep.
        pending->page_ready = true;
        action = std::exchange(pending->action, std::nullopt);
    }
    window.page_ready_set.notify_all();
    return action;
}

bool wait_for_page_ready(WindowState& window, std::chrono::steady_clock::duration limit) {
    auto pending = window.pending_ui.lock();
    return window.page_ready_set.wait_for(pending.unique_lock(), limit, [&] { return pending->page_ready; });
}

void release_ui_job(AppHandle& app) {
    auto state = app.state();
    if (!state) return;
    // fetch_sub gives the count before the subtraction: 2 means another job still runs, 1 means
    // this was the last.
    if (state->window.ui_jobs.fetch_sub(1) != 1) return;
    if (app.main_window() != AppHandle::WindowPresence::Hidden) return;
    log_target("kivo_lib::window")->info("UI jobs finished while hidden; releasing the window");
    app.release_main_window();
}

void allow_asset_dir(AppHandle& app, const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto allowed = app.allow_asset_scope(folder);
    if (!allowed.ok())
        log_target("kivo_lib")
            ->warn("could not allow {} in the asset scope: {}", folder.string(), allowed.error().message());
}

void allow_library_media(AppHandle& app, const std::filesystem::path& library_dir) {
    for (const char* kind : {"clips", "recordings", "imports", "thumbs"}) allow_asset_dir(app, library_dir / kind);
}

}  // namespace kivo
