// The application settings with their hotkeys, and the page's check of a hotkey while the user
// records it.
#include <set>

#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/hotkeys/hotkeys.hpp"

namespace kivo::commands {

namespace {

// Where registrations go when the program runs without a desktop shortcut service (the headless
// harness without a display): nothing can conflict, so a registration is only remembered.
class RecordedShortcuts final : public ShortcutService {
public:
    std::optional<std::string> register_shortcut(const ParsedShortcut& shortcut) override {
        std::lock_guard guard(mutex_);
        ids_.insert(shortcut.id());
        return std::nullopt;
    }
    std::optional<std::string> unregister_shortcut(const ParsedShortcut& shortcut) override {
        std::lock_guard guard(mutex_);
        ids_.erase(shortcut.id());
        return std::nullopt;
    }
    std::optional<std::string> unregister_all() override {
        std::lock_guard guard(mutex_);
        ids_.clear();
        return std::nullopt;
    }
    bool is_registered(const ParsedShortcut& shortcut) const override {
        std::lock_guard guard(mutex_);
        return ids_.contains(shortcut.id());
    }

private:
    mutable std::mutex mutex_;
    std::set<std::uint32_t> ids_;
};

HotkeyRegistry& registry_of(AppHandle& app) {
    if (HotkeyRegistry* registry = app.hotkeys()) return *registry;
    static HotkeyRegistry* recorded = new HotkeyRegistry(std::make_shared<RecordedShortcuts>());
    return *recorded;
}

void answer_reply(const Responder& responder, const CommandReply& reply) {
    if (reply.ok)
        responder.ok_json(reply.json);
    else
        responder.error_object(nlohmann::json::parse(reply.json));
}

}  // namespace

void update_app_settings(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call.name, call.payload);
    KIVO_ARG(next, args.required("settings",
                                 [](const nlohmann::json& value) { return app_settings_from_json_value(value); }));
    if (auto checked = check_ui_preferences(next); !checked.ok()) return call.responder.error(checked.error());
    if (auto parsed = parse_bindings(next.hotkeys); !parsed.ok()) return call.responder.error(parsed.error());

    HotkeyRegistry& registry = registry_of(*call.app);
    auto current = state->settings.lock();  // held until the new record is in place
    if (next.launchAtLogin)
        return call.responder.error(
            AppError::unsupported("Starting with the computer is only available on Windows for now."));

    std::optional<Bindings> previous;
    if (!(next.hotkeys == current->hotkeys)) {
        previous = registry.current_bindings();
        if (auto applied = apply_bindings(registry, next.hotkeys); !applied.ok())
            return call.responder.error(applied.error());
    }
    if (auto saved = save_app_settings(next, state->app_settings_path); !saved.ok()) {
        // Put back exactly what was registered before, not a re-parse of the stored texts.
        if (previous) restore_bindings(registry, *previous);
        return call.responder.error(saved.error());
    }
    *current = next.clone();
    answer_reply(call.responder, respond_app_settings(next));
}

void check_hotkey(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call.name, call.payload);
    KIVO_ARG(accelerator, args.required("accelerator", read_text_arg));
    KIVO_ARG(action, args.required("action", read_text_arg));
    const Hotkeys stored = state->settings.lock()->hotkeys;
    auto check = kivo::check_hotkey(registry_of(*call.app), stored, accelerator, action);
    if (!check.ok()) return call.responder.error(check.error());
    call.responder.ok_json(check->to_json().dump());
}

}  // namespace kivo::commands
