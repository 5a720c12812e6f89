#include "apps/desktop/app/actions.hpp"

#include <thread>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/log.hpp"
#include "apps/desktop/program/event_pump.hpp"
#include "apps/desktop/program/hide_to_tray.hpp"
#include "apps/desktop/program/run.hpp"
#include "apps/desktop/shell/tray.hpp"

namespace kivo {

std::string_view action_name(Action action) {
    switch (action) {
        case Action::StartCapture: return "StartCapture";
        case Action::ToggleCapture: return "ToggleCapture";
        case Action::SaveClip: return "SaveClip";
        case Action::ToggleRecording: return "ToggleRecording";
        case Action::Quit: break;
    }
    return "Quit";
}

namespace {

Status perform(Engine& engine, Action action) {
    switch (action) {
        case Action::StartCapture: {
            auto started = engine.start();
            return started.ok() ? ok_status() : Status(started.error());
        }
        case Action::ToggleCapture: {
            auto done = engine.status().capturing ? engine.stop(std::nullopt) : engine.start();
            return done.ok() ? ok_status() : Status(done.error());
        }
        case Action::SaveClip: {
            auto saved = engine.save_clip();
            return saved.ok() ? ok_status() : Status(saved.error());
        }
        case Action::ToggleRecording: {
            if (engine.status().recording) {
                auto stopped = engine.stop_recording();
                return stopped.ok() ? ok_status() : Status(stopped.error());
            }
            auto started = engine.start_recording();
            return started.ok() ? ok_status() : Status(started.error());
        }
        case Action::Quit: break;
    }
    return ok_status();
}

}  // namespace

void run_action(AppHandle& app, Action action, const ActionHooks& hooks) {
    auto state = app.state();
    if (!state) return;
    if (action == Action::Quit) {
        state->quitting = true;
        if (state->engine && state->engine->status().capturing) (void)state->engine->stop(std::nullopt);
        state->capturing = false;
        if (hooks.exit) hooks.exit(0);
        return;
    }
    if (!state->engine) return;
    Status done = perform(*state->engine, action);
    if (done.ok()) return;
    std::string message = done.error().message();
    log_target("kivo_lib::actions")->warn("{} failed: {}", action_name(action), message);
    if (hooks.notify) hooks.notify("Kivo", message);
    (void)emit_engine_event(app, EngineEvent{EngineEvent::Warning{message}});
}

ActionHooks shell_action_hooks(const std::shared_ptr<ShellAppHandle>& app) {
    ActionHooks hooks;
    std::weak_ptr<ShellAppHandle> weak = app;
    hooks.notify = [weak](const std::string& title, const std::string& body) {
        if (auto alive = weak.lock())
            if (auto shell = alive->shell()) (void)shell->notify(title, body);
    };
    hooks.exit = [weak](int code) {
        if (auto alive = weak.lock())
            if (auto shell = alive->shell()) shell->exit(code);
    };
    return hooks;
}

void spawn_action(std::shared_ptr<ShellAppHandle> app, Action action) {
    try {
        std::thread([app, action] { run_action(*app, action, shell_action_hooks(app)); }).detach();
    } catch (const std::system_error& error) {
        log_target("kivo_lib::actions")->warn("could not start {}: {}", action_name(action), error.what());
    }
}

void on_tray_icon_event(const std::shared_ptr<ShellAppHandle>& app, const TrayIconEvent& event) {
    if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left ||
        event.state != TrayIconEvent::ButtonState::Up)
        return;
    if (auto shell = app->shell()) show_main_window(*shell, app->state());
}

void on_tray_menu_event(const std::shared_ptr<ShellAppHandle>& app, std::string_view id) {
    if (id == "open") {
        if (auto shell = app->shell()) show_main_window(*shell, app->state());
    } else if (id == "quit") {
        spawn_action(app, Action::Quit);
    } else if (id == "capture") {
        spawn_action(app, Action::ToggleCapture);
    } else if (id == "save-clip") {
        spawn_action(app, Action::SaveClip);
    } else if (id == "recording") {
        spawn_action(app, Action::ToggleRecording);
    } else if (id == "review-buffer") {
        deliver_ui_action(app);
    }
}

}  // namespace kivo
