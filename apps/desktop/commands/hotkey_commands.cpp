// The page's check of a hotkey while the user records it, and the registry the hotkeys of the
// application settings are applied to.
#include <set>

#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/commands/hotkey_registry.hpp"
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

}  // namespace

HotkeyRegistry& hotkey_registry_of(AppHandle& app) {
    if (HotkeyRegistry* registry = app.hotkeys()) return *registry;
    static HotkeyRegistry* recorded = new HotkeyRegistry(std::make_shared<RecordedShortcuts>());
    return *recorded;
}
void check_hotkey(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(accelerator, args.required<std::string>("accelerator"));
    KIVO_ARG(action, args.required<std::string>("action"));
    const Hotkeys stored = state->settings.lock()->hotkeys;
    auto check = kivo::check_hotkey(hotkey_registry_of(*call.app), stored, accelerator, action);
    if (!check.ok()) return call.responder.error(check.error());
    call.responder.ok_json(check->to_json().dump());
}

}  // namespace kivo::commands
