/*
 * Carries a user's action from a tray id or another caller to the engine or to one of the
 * program's hooks. The starter picks the thread: window actions go straight into the runner, the
 * others reach it on a detached thread. The runner deals with the window actions first, then
 * fetches the shared state, then treats quitting apart from the engine actions, whose results are
 * reduced to a plain status. A failed status goes to the log, the notification hook and the pages.
 */
#include "apps/desktop/app/actions.hpp"

#include <thread>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/event_names.hpp"
#include "apps/desktop/app/log.hpp"
#include "core/forms/json_forms.hpp"

namespace kivo {

std::string_view action_name(Action action) {
    switch (action) {
        case Action::StartCapture: return "StartCapture";
        case Action::ToggleCapture: return "ToggleCapture";
        case Action::SaveClip: return "SaveClip";
        case Action::ToggleRecording: return "ToggleRecording";
        case Action::ReviewBuffer: return "ReviewBuffer";
        case Action::ShowWindow: return "ShowWindow";
        case Action::Quit: break;
    }
    // Quit leaves the switch by break, so a value outside the enum also gets a name; with no
    // default label, a compiler can warn when a new enumerator is left out.
    return "Quit";
}

namespace {

// An engine answer as a status.
template <typename T>
Status outcome(const Result<T>& answer) {
    // Only success or the error matters to the caller, so the value of a successful answer is
    // dropped.
    return answer.ok() ? ok_status() : Status(answer.error());
}

// The engine's part of an engine action; the others are no engine action and succeed.
Status perform(Engine& engine, Action action) {
    switch (action) {
        case Action::StartCapture: return outcome(engine.start());
        case Action::ToggleCapture: return outcome(engine.toggle_capture());
        case Action::SaveClip: return outcome(engine.save_clip());
        case Action::ToggleRecording: return outcome(engine.toggle_recording());
        case Action::ReviewBuffer:
        case Action::ShowWindow:
        case Action::Quit: break;
    }
    return ok_status();
}

}  // namespace

void run_action(AppHandle& app, Action action, const ActionHooks& hooks) {
    // Both window actions come before the state is fetched, so they work even when none is
    // registered yet.
    if (action == Action::ShowWindow) {
        if (hooks.show_window) hooks.show_window();
        return;
    }
    if (action == Action::ReviewBuffer) {
        if (hooks.open_review) hooks.open_review();
        return;
    }
    auto state = app.state();
    if (!state) return;
    if (action == Action::Quit) {
        // Set before the engine is stopped, so code that reads the flag during the stop already
        // sees that the program is quitting.
        state->quitting = true;
        // The result is dropped: a failed stop still goes on to the exit hook.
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

void start_action(std::shared_ptr<AppHandle> app, Action action, ActionHooks hooks) {
    if (action == Action::ShowWindow || action == Action::ReviewBuffer) {
        run_action(*app, action, hooks);
        return;
    }
    try {
        // The lambda owns the handle and the hooks because this function may return before the
        // thread runs. Both are moved before the thread is created, so the catch below must not
        // use them.
        std::thread([app = std::move(app), action, hooks = std::move(hooks)] {
            run_action(*app, action, hooks);
        }).detach();
    } catch (const std::system_error& error) {
        log_target("kivo_lib::actions")->warn("could not start {}: {}", action_name(action), error.what());
    }
}

std::optional<Action> tray_menu_action(std::string_view id) {
    if (id == "open") return Action::ShowWindow;
    if (id == "quit") return Action::Quit;
    if (id == "capture") return Action::ToggleCapture;
    if (id == "save-clip") return Action::SaveClip;
    if (id == "recording") return Action::ToggleRecording;
    if (id == "review-buffer") return Action::ReviewBuffer;
    return std::nullopt;
}

Status emit_engine_event(AppHandle& app, const EngineEvent& event) {
    std::string json;
    if (!engine_event_to_json(event, json).ok()) return AppError::invalid("the event could not be written");
    return app.emit(events::kEngine, json);
}

}  // namespace kivo
