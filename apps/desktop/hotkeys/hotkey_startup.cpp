#include "apps/desktop/hotkeys/hotkey_startup.hpp"

#include <thread>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/log.hpp"
#include "apps/desktop/hotkeys/x11_shortcuts.hpp"
#include "core/engine/json_forms.hpp"

namespace kivo {

namespace {

// The names the failure line gives the actions.
std::string_view action_log_name(HotkeyAction action) {
    switch (action) {
        case HotkeyAction::SaveClip: return "SaveClip";
        case HotkeyAction::ToggleRecording: return "ToggleRecording";
        case HotkeyAction::ToggleCapture: return "ToggleCapture";
        case HotkeyAction::ReviewBuffer: break;
    }
    return "ReviewBuffer";
}

Status perform(Engine& engine, HotkeyAction action) {
    switch (action) {
        case HotkeyAction::SaveClip: {
            auto saved = engine.save_clip();
            if (!saved.ok()) return saved.error();
            return ok_status();
        }
        case HotkeyAction::ToggleCapture: {
            auto done = engine.status().capturing ? engine.stop() : engine.start();
            if (!done.ok()) return done.error();
            return ok_status();
        }
        case HotkeyAction::ToggleRecording: {
            if (engine.status().recording) {
                auto stopped = engine.stop_recording();
                if (!stopped.ok()) return stopped.error();
            } else {
                auto started = engine.start_recording();
                if (!started.ok()) return started.error();
            }
            return ok_status();
        }
        case HotkeyAction::ReviewBuffer: break;
    }
    return ok_status();
}

}  // namespace

void emit_warning_event(AppHandle& app, const std::string& message) {
    std::string json;
    if (!engine_event_to_json(EngineEvent{EngineEvent::Warning{message}}, json).ok()) return;
    (void)app.emit("plova://event", json);
}

std::vector<std::string> register_hotkeys_at_startup(AppHandle& app, HotkeyRegistry& registry, const Hotkeys& hotkeys) {
    auto messages = register_hotkeys(registry, hotkeys);
    for (const auto& message : messages) {
        log_target("kivo_lib")->warn("{}", message);
        emit_warning_event(app, message);
    }
    return messages;
}

void run_hotkey_action(AppHandle& app, HotkeyAction action, const NotifyFn& notify) {
    if (action == HotkeyAction::ReviewBuffer) return;
    const auto state = app.state();
    if (!state || !state->engine) return;
    const Status done = perform(*state->engine, action);
    if (done.ok()) return;
    const std::string message = done.error().message();
    log_target("kivo_lib::actions")->warn("{} failed: {}", action_log_name(action), message);
    if (notify) notify("Kivo", message);
    emit_warning_event(app, message);
}

HotkeyDispatch hotkey_dispatch(std::shared_ptr<AppHandle> app, NotifyFn notify, std::function<void()> open_review) {
    HotkeyDispatch dispatch;
    dispatch.spawn_action = [app, notify](HotkeyAction action) {
        try {
            std::thread([app, notify, action] { run_hotkey_action(*app, action, notify); }).detach();
        } catch (const std::system_error& error) {
            log_target("kivo_lib::actions")->warn("could not start {}: {}", action_log_name(action),
                   error.what());
        }
    };
    dispatch.open_review = std::move(open_review);
    return dispatch;
}

std::unique_ptr<HotkeyRegistry> start_global_hotkeys(const std::shared_ptr<AppHandle>& app, NotifyFn notify,
                                                     std::function<void()> open_review) {
    auto opened = X11ShortcutService::open();
    if (!opened.ok()) {
        log_target("kivo_lib::hotkeys")->warn("global hotkeys are off: {}", opened.error().message());
        return nullptr;
    }
    std::shared_ptr<X11ShortcutService> service = *opened;
    auto registry = std::make_unique<HotkeyRegistry>(service);
    const HotkeyRegistry* registered = registry.get();
    std::weak_ptr<AppHandle> weak = app;
    service->set_handler([registered, weak, notify = std::move(notify), open_review = std::move(open_review)](
                             const ParsedShortcut& shortcut, ShortcutEvent event) {
        if (auto alive = weak.lock()) on_hotkey(registered, shortcut, event, hotkey_dispatch(alive, notify, open_review));
    });
    return registry;
}

}  // namespace kivo
