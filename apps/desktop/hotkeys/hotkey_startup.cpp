/*
 * Connects the X11 shortcut service to the hotkey registry and the program's actions. A pressed
 * shortcut goes from the service's handler to on_hotkey, which looks it up in the registry and
 * uses a dispatch built for that event to start the action. Starting the hotkeys only joins these
 * parts; registering shortcuts is a separate, later call, whose refusals become warnings.
 */
#include "apps/desktop/hotkeys/hotkey_startup.hpp"

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/hotkeys/x11_shortcuts.hpp"

namespace kivo {

Action hotkey_user_action(HotkeyAction action) {
    switch (action) {
        case HotkeyAction::SaveClip: return Action::SaveClip;
        case HotkeyAction::ToggleRecording: return Action::ToggleRecording;
        case HotkeyAction::ToggleCapture: return Action::ToggleCapture;
        case HotkeyAction::ReviewBuffer: break;
    }
    return Action::ReviewBuffer;
}

std::vector<std::string> register_hotkeys_at_startup(AppHandle& app, HotkeyRegistry& registry, const Hotkeys& hotkeys) {
    auto messages = register_hotkeys(registry, hotkeys);
    for (const auto& message : messages) {
        log_target("kivo_lib")->warn("{}", message);
        (void)emit_engine_event(app, EngineEvent{EngineEvent::Warning{message}});
    }
    return messages;
}

HotkeyDispatch hotkey_dispatch(std::shared_ptr<AppHandle> app, ActionHooks hooks) {
    HotkeyDispatch dispatch;
    // Copied before hooks is moved into the lambda below; the other order would read a moved-from
    // object.
    dispatch.open_review = hooks.open_review;
    dispatch.spawn_action = [app = std::move(app), hooks = std::move(hooks)](HotkeyAction action) {
        start_action(app, hotkey_user_action(action), hooks);
    };
    return dispatch;
}

std::unique_ptr<HotkeyRegistry> start_global_hotkeys(const std::shared_ptr<AppHandle>& app, ActionHooks hooks) {
    auto opened = X11ShortcutService::open();
    if (!opened.ok()) {
        log_target("kivo_lib::hotkeys")->warn("global hotkeys are off: {}", opened.error().message());
        return nullptr;
    }
    std::shared_ptr<X11ShortcutService> service = *opened;
    auto registry = std::make_unique<HotkeyRegistry>(service);
    const HotkeyRegistry* registered = registry.get();
    std::weak_ptr<AppHandle> weak = app;
    // The registry owns the service and the service keeps this handler, so a shared pointer back
    // would form a cycle. The registry is held as a plain pointer instead, which has to stay valid
    // while events arrive.
    service->set_handler(
        [registered, weak, hooks = std::move(hooks)](const ParsedShortcut& shortcut, ShortcutEvent event) {
            if (auto alive = weak.lock()) on_hotkey(registered, shortcut, event, hotkey_dispatch(alive, hooks));
        });
    return registry;
}

}  // namespace kivo
