#include "apps/desktop/program/setup_hooks.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/app/setup.hpp"
#include "apps/desktop/commands/dispatcher.hpp"
#include "apps/desktop/hotkeys/hotkey_startup.hpp"
#include "apps/desktop/migrate/migrate.hpp"
#include "apps/desktop/program/action_hooks.hpp"
#include "apps/desktop/program/event_pump.hpp"
#include "apps/desktop/program/main_window.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/page_files.hpp"
#include "apps/desktop/shell/placement.hpp"
#include "apps/desktop/shell/tray.hpp"
#include "core/forms/json_forms.hpp"

namespace kivo {

// ---- hooks -------------------------------------------------------------------------------------

bool launched_with_autostart(std::span<const std::string> args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--autostart") return true;
    return false;
}

void on_run_event(shell::Shell&, const std::shared_ptr<AppState>& state, shell::RunEvent& event) {
    using Kind = shell::RunEvent::Kind;
    if (event.kind == Kind::ExitRequested) {
        if (event.code) return;
        if (!state) return;
        if (state->quitting) return;
        event.prevent_exit();
        return;
    }
    if (event.kind == Kind::Exit && state) {
        shell::save_window_placement(state->window, true);
        // Asked of the engine itself, not of the flag the pump keeps (it lags behind a start). The
        // stop waits for a start still in progress and then stops it; with nothing running it
        // answers NotCapturing, which is dropped like any other answer here.
        if (state->engine) (void)state->engine->stop(std::nullopt);
    }
}

void capture_on_launch(std::shared_ptr<ShellAppHandle> app, std::shared_ptr<Engine> engine, bool start,
                       bool page_shown) {
    // FFmpeg's runs are kept off the page's start (they would take the processor from its first
    // drawing): they wait for the page to be ready, which it tells as it asks for its pending
    // action. The limit is only for a page that never gets there.
    const auto wait_for_page = [&] {
        if (!page_shown) return;
        if (auto state = app->state()) wait_for_page_ready(state->window, kPageReadyLimit);
    };
    // Only the log line below needs the report: it comes from the report kept on disk when FFmpeg
    // has not changed, else from FFmpeg's runs. A capture start needs it at once.
    if (!start) wait_for_page();
    ToolsStatus tools = engine->tools();
    std::string path = tools.ffmpeg ? fmt::format("Some(\"{}\")", tools.ffmpeg->string()) : "None";
    log_target("kivo_lib")
        ->info("ffmpeg: {} ({}), {} encoders", path, tools.version.value_or("not found"), tools.encoders.size());
    if (start) {
        if (!tools.ffmpeg) {
            if (auto shell = app->shell()) {
                (void)shell->notify("Kivo", "Capture did not start: FFmpeg is needed. Open Kivo to install it.");
                show_main_window(*shell, app->state());
            }
        } else {
            start_action(app, Action::StartCapture, shell_action_hooks(app));
        }
        wait_for_page();
    }
    // A report taken from disk is checked by FFmpeg's runs in the background (a replaced codec
    // library does not change the executable's stamp).
    // The page asks once its first frame is painted; the window shows that frame a moment later,
    // drawn by this process: FFmpeg's runs wait for that too.
    if (page_shown) std::this_thread::sleep_for(kCheckAfterPage);
    shell::start_mark("FFmpeg's check begins");
    engine->confirm_tools();
}

namespace {

// The set-up that the page's first frame does not need: the keyring, the tray, the notes, the
// hotkeys and the launch thread.
Status finish_setup(shell::Shell& shell, const std::shared_ptr<ShellAppHandle>& app,
                    const std::vector<std::string>& notes, bool start_capture, bool page_shown) {
    auto log = log_target("kivo_lib");
    std::shared_ptr<AppState> state = app->state();
    if (!state) return AppError::invalid("no state");

    // Keyring look-ups (one per upload target) after the window is up.
    migrate_target_secrets(state->engine->settings().targets);
    shell::start_mark("secrets moved");

    // Without a tray the program goes on: a second launch and the hotkeys still show the window.
    std::weak_ptr<ShellAppHandle> tray_app = app;
    build_tray(
        shell,
        [tray_app](std::string_view id) {
            if (auto alive = tray_app.lock()) on_tray_menu_event(alive, id);
        },
        [tray_app](const TrayIconEvent& event) {
            if (auto alive = tray_app.lock()) on_tray_icon_event(alive, event);
        });
    shell::start_mark("tray built");

    for (const auto& note : notes) {
        log->warn("{}", note);
        (void)shell.notify("Kivo settings", note);
    }

    // The hotkey handler runs on the main loop; its hooks hold the handle weakly (the handle owns the
    // hotkeys).
    app->set_hotkeys(start_global_hotkeys(app, shell_action_hooks(app)));
    if (HotkeyRegistry* registry = app->hotkeys()) {
        registry->set_listener(update_tray_shortcuts);
        const Hotkeys hotkeys = state->settings.lock()->hotkeys;
        register_hotkeys_at_startup(*app, *registry, hotkeys);
    }
    shell::start_mark("hotkeys registered");

    try {
        std::thread(capture_on_launch, app, state->engine, start_capture, page_shown).detach();
    } catch (const std::system_error&) {
        return AppError::invalid("failed to spawn thread");
    }
    return ok_status();
}

}  // namespace

Status setup_app(shell::Shell& shell, const std::shared_ptr<ShellAppHandle>& app, std::span<const std::string> args) {
    shell::start_mark("set-up begins");
    auto log = log_target("kivo_lib");
    auto dirs = resolve_app_dirs();
    if (!dirs) return AppError::invalid("unknown path");

    migrate_folders_at_startup(dirs->config_dir, dirs->cache_dir);

    StateSetupOptions options;
    options.dirs = *dirs;
    options.read_geometry = [](std::string_view bytes) { return shell::read_geometry(bytes); };
    options.app = app.get();
    KIVO_ASSIGN_OR_RETURN(StateSetup setup, setup_state(options));
    shell::start_mark("state set up");
    std::shared_ptr<AppState> state = setup.state;
    app->set_state(state);

    try {
        std::thread(event_pump, std::move(setup.events), app).detach();
    } catch (const std::system_error&) {
        return AppError::invalid("spawn event pump");
    }

    // The window first: its page starts loading in WebKit's own processes while the rest is set up.
    bool start_in_tray = state->settings.lock()->startInTray;
    bool start_capture = state->settings.lock()->startCaptureOnLaunch;
    const bool page_shown = !(launched_with_autostart(args) && start_in_tray);
    if (!page_shown)
        log->info("started with Windows: staying in the tray");
    else
        show_main_window(shell, state);
    shell::start_mark("window shown");

    // The rest waits for the next turn of the main loop: GDK sends the window to the X server as
    // the loop turns, so the window manager maps it while the tray and the hotkeys are set up. The
    // page cannot ask anything before then (its process has yet to start); its commands are
    // answered on this loop, after this step.
    std::weak_ptr<shell::Shell> weak_shell = shell.weak_from_this();
    shell.run_on_main([weak_shell, app, notes = std::move(setup.notes), start_capture, page_shown] {
        auto alive = weak_shell.lock();
        if (!alive) return;
        if (Status finished = finish_setup(*alive, app, notes, start_capture, page_shown); !finished.ok())
            shell::end_failed_setup(finished.error());
    });
    return ok_status();
}

}  // namespace kivo
