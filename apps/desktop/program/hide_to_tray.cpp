/*
 * Decides what becomes of window "main" when it is closed, minimised, moved or resized, and passes
 * the request to open Zuradi on to its page. Window events enter through on_main_window_event,
 * which either sends the window to the tray or records its placement. The geometry kept in the
 * shared state outlives a destroyed window, and show_main_window reads it to put the next one in
 * the same place. The pending_ui entry ties the request to the page's loading.
 */
#include "apps/desktop/program/hide_to_tray.hpp"

#include <gtk/gtk.h>

#include "apps/desktop/app/event_names.hpp"
#include "apps/desktop/app/log.hpp"
#include "apps/desktop/program/main_window.hpp"
#include "apps/desktop/program/shell_app_handle.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/placement.hpp"
#include "apps/desktop/shell/tray.hpp"

namespace kivo {

namespace {

constexpr std::string_view kWindowTarget = "kivo_lib::window";

}  // namespace

void release_main_window(shell::Shell& shell) {
    std::weak_ptr<shell::Shell> weak = shell.weak_from_this();
    // The destruction waits for a turn of the main loop, so a window event handler that leads here
    // returns before its window is destroyed. The job holds the shell weakly and does nothing once
    // the shell is gone.
    bool posted = shell.run_on_main([weak] {
        auto alive = weak.lock();
        if (!alive) return;
        // Looked up again when the job runs, because the window can go between posting and
        // running: of two releases posted in a row, the second only logs this warning.
        if (!alive->has_window("main")) {
            log_target(kWindowTarget)->warn("could not release the window: {}", "it is already gone");
            return;
        }
        alive->destroy_window("main");
    });
    if (!posted) log_target(kWindowTarget)->warn("could not release the window: {}", "the main loop has ended");
}

void hide_to_tray(shell::Shell& shell, const std::shared_ptr<AppState>& state) {
    auto log = log_target(kWindowTarget);
    shell::save_window_placement(state->window, true);
    // Destroying the window would take the page away from a job still running for it. A hidden
    // window keeps its page, and show_main_window later finds that window and shows it again
    // instead of building one.
    if (state->window.ui_jobs.load() > 0) {
        GtkWindow* window = shell.gtk_window("main");
        if (!window) {
            log->warn("could not hide the window: {}", "no window is labelled main");
            return;
        }
        gtk_widget_hide(GTK_WIDGET(window));
        log->info("window hidden to the tray (kept: a UI job is running)");
    } else {
        release_main_window(shell);
        log->info("window released to the tray");
    }
    // exchange returns the old value, so the first call gets false and notifies, and later calls
    // get true. The early return above leaves the flag alone, so the notice is still due next
    // time.
    if (!state->tray_notice_shown.exchange(true))
        (void)shell.notify("Kivo is still running",
                           "Kivo is in the tray. Click its icon to open it, or right-click it to quit.");
}

void record_window_placement(shell::Shell& shell, const std::shared_ptr<AppState>& state,
                             const shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    if (event.kind == Kind::StateChanged) {
        {
            // With no geometry recorded yet there is no position or size to attach the flag to, so
            // the record stays empty. The block ends the lock before the save, which is given the
            // same window state.
            auto geometry = state->window.geometry.lock();
            if (*geometry) (*geometry)->maximized = event.maximized;
        }
        shell::save_window_placement(state->window, false);
        return;
    }
    // The event's own position or size is not used: the window is asked each time, so the record
    // always holds both, in physical pixels, as the window has them now.
    if (shell.window_minimized("main") || !shell.window_visible("main")) return;
    // A window at 100,50 sized 1200x800 that is then maximised keeps those four numbers and only
    // gains the flag, so un-maximising after a restart has a size to go back to.
    if (shell.window_maximized("main")) {
        {
            auto geometry = state->window.geometry.lock();
            if (!*geometry) return;
            (*geometry)->maximized = true;
        }
        shell::save_window_placement(state->window, false);
        return;
    }
    const auto position = shell.window_outer_position("main");
    const auto size = shell.window_inner_size("main");
    // If either answer is missing the last full record stays, rather than one mixing old and new
    // values.
    if (!position || !size) return;
    *state->window.geometry.lock() =
        Geometry{position->first, position->second, static_cast<std::uint32_t>(size->first),
                 static_cast<std::uint32_t>(size->second), false};
    shell::save_window_placement(state->window, false);
}

void on_main_window_event(shell::Shell& shell, const std::shared_ptr<AppState>& state, shell::WindowEvent& event) {
    if (event.label != "main" || !state) return;
    bool close_to_tray = false, minimize_to_tray = false;
    {
        // Both settings are copied out so that the lock is not held during the window work below;
        // a changed setting counts from the next event.
        auto settings = state->settings.lock();
        close_to_tray = settings->closeToTray;
        minimize_to_tray = settings->minimizeToTray;
    }
    // Without a tray icon nothing could bring a hidden window back (a desktop without a
    // StatusNotifierWatcher): the window then behaves as any other, closing quits and minimising
    // only minimises. The tray's behaviour comes back as soon as a watcher takes the icon.
    const bool tray = tray_shown();
    using Kind = shell::WindowEvent::Kind;
    switch (event.kind) {
        case Kind::CloseRequested:
            // Once quitting is set the close goes through untouched. While it is false,
            // on_run_event holds back exit requests that carry no code, so the flag must be set on
            // the path that really quits.
            if (state->quitting) return;
            // A running capture counts like the setting: with closeToTray off, capturing on and a
            // tray icon shown, the window still goes to the tray and the capture goes on.
            if (close_to_tray || state->capturing) {
                if (tray) {
                    event.prevent_close();
                    hide_to_tray(shell, state);
                    return;
                }
                log_target(kWindowTarget)->info("no tray icon to keep Kivo in: closing the window quits");
            }
            // The window goes; the exit that follows stops a running capture, which keeps a
            // running recording, as Quit does.
            state->quitting = true;
            shell::save_window_placement(state->window, true);
            return;
        case Kind::Resized:
        case Kind::StateChanged:
            // A minimise arrives as a change of the window's state.
            if (minimize_to_tray && tray && shell.window_minimized("main")) {
                // Returns before recording, since hide_to_tray saves the placement already held.
                hide_to_tray(shell, state);
                return;
            }
            record_window_placement(shell, state, event);
            return;
        case Kind::Moved: record_window_placement(shell, state, event); return;
        default: return;
    }
}

void deliver_ui_action(const std::shared_ptr<ShellAppHandle>& app) {
    auto shell = app->shell();
    if (!shell) return;
    if (!shell->on_main_thread()) {
        std::weak_ptr<ShellAppHandle> weak = app;
        (void)shell->run_on_main([weak] {
            if (auto alive = weak.lock()) deliver_ui_action(alive);
        });
        return;
    }
    auto state = app->state();
    // Must come before page_ready is read: when it builds a new window it clears that flag, which
    // may still be true from a destroyed page. It also takes the pending_ui lock itself, so that
    // lock is taken only afterwards.
    show_main_window(*shell, state);
    if (!state) return;
    auto log = log_target(kWindowTarget);
    auto pending = state->window.pending_ui.lock();
    if (pending->page_ready) {
        log->info("UI action {}: {}", kUiActionReviewBuffer, "sent to the page");
        if (auto sent = shell->emit_to("main", events::kUiAction, "\"reviewBuffer\""); !sent.ok())
            log->warn("could not send the UI action: {}", sent.error().message());
    } else {
        // A single slot, not a queue: two requests before the page loads leave one action. The
        // lock is held from the check to this store, so page_ready cannot change in between.
        pending->action = std::string(kUiActionReviewBuffer);
        log->info("UI action {}: {}", kUiActionReviewBuffer, "kept until the page loads");
    }
}

}  // namespace kivo
