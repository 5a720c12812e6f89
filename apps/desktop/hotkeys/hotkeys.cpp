/*
 * Checks the shortcut texts from the settings, registers them with the shortcut service and looks
 * up the action when one is pressed. A text is trimmed, parsed and held against the modifier rule
 * and the reserved table before the service is asked. What the service accepted is kept in the
 * registry's map by shortcut id, which the press handler reads, and the listener is told after
 * that map has been replaced. Start-up registers what it can and collects messages, while applying
 * new settings stops at the first refusal and tries to put the earlier shortcuts back.
 */
#include "apps/desktop/hotkeys/hotkeys.hpp"

#include <fmt/format.h>

#include "apps/desktop/app/log.hpp"
#include "core/base/text.hpp"

namespace kivo {

namespace {

constexpr std::string_view kLogTarget = "kivo_lib::hotkeys";
// These reasons are put between a colon and a full stop by hotkey_refusal, so they start in lower
// case and end without one.
constexpr std::string_view kNotValid = "it is not a valid key combination";
constexpr std::string_view kModifierRule = "add Ctrl, Alt or Super (only F-keys work without them)";

// A row matches only its exact set of modifiers: Ctrl with KeyC is refused while Ctrl+Shift with
// KeyC passes, and Alt+Shift with Tab needs a row of its own beside Alt with Tab.
constexpr ReservedShortcut kReserved[] = {
    {kModCtrl, "KeyC", ReservedKind::CommonApplication, "copy"},
    {kModCtrl, "KeyV", ReservedKind::CommonApplication, "paste"},
    {kModCtrl, "KeyX", ReservedKind::CommonApplication, "cut"},
    {kModCtrl, "KeyZ", ReservedKind::CommonApplication, "undo"},
    {kModCtrl, "KeyA", ReservedKind::CommonApplication, "select all"},
    {kModCtrl, "KeyS", ReservedKind::CommonApplication, "save"},
    {0, "F1", ReservedKind::CommonApplication, "help"},
    {0, "F5", ReservedKind::CommonApplication, "refresh"},
    {0, "F11", ReservedKind::CommonApplication, "full screen"},
    {0, "F12", ReservedKind::CommonApplication, "developer tools"},
    {0, "PrintScreen", ReservedKind::System, "screenshots"},
    {kModAlt, "F4", ReservedKind::System, "closing the active window"},
    {kModAlt, "Tab", ReservedKind::System, "switching windows"},
    {kModAlt | kModShift, "Tab", ReservedKind::System, "switching windows"},
    {kModCtrl | kModAlt, "Delete", ReservedKind::System, "the security screen"},
    {kModCtrl | kModShift, "Escape", ReservedKind::System, "the Task Manager"},
    {kModCtrl, "Escape", ReservedKind::System, "the Start menu"},
    {kModSuper, "KeyL", ReservedKind::System, "locking the computer"},
    {kModSuper, "KeyD", ReservedKind::System, "showing the desktop"},
    {kModSuper, "KeyE", ReservedKind::System, "opening the file manager"},
    {kModSuper, "KeyR", ReservedKind::System, "the Run dialog"},
    {kModSuper, "Tab", ReservedKind::System, "task view"},
    {kModSuper | kModShift, "KeyS", ReservedKind::System, "the screenshot tool"},
};

std::string assigned_reason(HotkeyAction other) {
    return fmt::format("it is already assigned to {}", hotkey_action_label(other));
}

std::vector<HotkeyAction> bound_actions(const Bindings& map) {
    std::vector<HotkeyAction> out;
    // The outer loop sets the order of the answer, so it follows kHotkeyActions and not the
    // shortcut ids of the map; the break keeps an action from being listed again for a second
    // binding.
    for (const auto action : kHotkeyActions)
        for (const auto& [id, binding] : map)
            if (binding.action == action) {
                out.push_back(action);
                break;
            }
    return out;
}

// The texts of a map's bindings, empty for the actions it does not hold.
Hotkeys texts_of(const Bindings& map) {
    Hotkeys hotkeys{"", "", "", ""};
    for (const auto& [id, binding] : map) hotkey_text(hotkeys, binding.action) = binding.text;
    return hotkeys;
}

// Registers the previous shortcuts again into a fresh map; one that fails is logged and left out.
Bindings register_again(ShortcutService& service, const Bindings& previous) {
    Bindings restored;
    for (const auto& [id, binding] : previous) {
        if (const auto error = service.register_shortcut(binding.shortcut)) {
            log_target(kLogTarget)->warn("Could not restore hotkey {}: {}", binding.text, *error);
            continue;
        }
        restored.emplace(id, binding);
    }
    return restored;
}

}  // namespace

std::string_view hotkey_action_name(HotkeyAction action) {
    switch (action) {
        case HotkeyAction::SaveClip: return "saveClip";
        case HotkeyAction::ToggleRecording: return "toggleRecording";
        case HotkeyAction::ToggleCapture: return "toggleCapture";
        case HotkeyAction::ReviewBuffer: return "reviewBuffer";
    }
    return "";
}

std::string_view hotkey_action_label(HotkeyAction action) {
    switch (action) {
        case HotkeyAction::SaveClip: return "Save clip";
        case HotkeyAction::ToggleRecording: return "Start/stop recording";
        case HotkeyAction::ToggleCapture: return "Start/stop capture";
        case HotkeyAction::ReviewBuffer: return "Zuradi";
    }
    return "";
}

std::optional<HotkeyAction> hotkey_action_from_name(std::string_view name) {
    for (const auto action : kHotkeyActions)
        if (hotkey_action_name(action) == name) return action;
    return std::nullopt;
}

const std::string& hotkey_text(const Hotkeys& hotkeys, HotkeyAction action) {
    switch (action) {
        case HotkeyAction::SaveClip: return hotkeys.saveClip;
        case HotkeyAction::ToggleRecording: return hotkeys.toggleRecording;
        case HotkeyAction::ToggleCapture: return hotkeys.toggleCapture;
        case HotkeyAction::ReviewBuffer: break;
    }
    return hotkeys.reviewBuffer;
}

// The cast to const picks the other overload, and taking const away from its answer is allowed
// because the object came in as non-const.
std::string& hotkey_text(Hotkeys& hotkeys, HotkeyAction action) {
    return const_cast<std::string&>(hotkey_text(static_cast<const Hotkeys&>(hotkeys), action));
}

nlohmann::json HotkeyCheck::to_json() const {
    return nlohmann::json{{"ok", ok}, {"reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}};
}

std::span<const ReservedShortcut> reserved_shortcuts() { return kReserved; }

// For example "Ctrl+C", SaveClip and "almost every app uses it for copy" give: Cannot use Ctrl+C
// for Save clip: almost every app uses it for copy.
std::string hotkey_refusal(std::string_view text, HotkeyAction action, std::string_view reason) {
    return fmt::format("Cannot use {} for {}: {}.", text, hotkey_action_label(action), reason);
}

Result<ParsedShortcut> validate_shortcut(HotkeyAction action, std::string_view text) {
    const auto parsed = parse_shortcut(text);
    if (!parsed) return AppError::invalid(hotkey_refusal(fmt::format("\"{}\"", text), action, kNotValid));
    const Modifiers strong = kModCtrl | kModAlt | kModSuper;
    // Shift alone does not count as a modifier here, so Shift with a letter is refused, while a
    // function key passes with none at all. Passing this is not enough: plain F5 is still caught
    // by the reserved table.
    if ((parsed->modifiers & strong) == 0 && !parsed->is_function_key())
        return AppError::invalid(hotkey_refusal(text, action, kModifierRule));
    for (const auto& row : kReserved) {
        if (row.modifiers != parsed->modifiers || row.key != parsed->key_info().code) continue;
        const std::string reason = row.kind == ReservedKind::CommonApplication
                                       ? fmt::format("almost every app uses it for {}", row.purpose)
                                       : fmt::format("the system uses it for {}", row.purpose);
        return AppError::invalid(hotkey_refusal(text, action, reason));
    }
    return *parsed;
}

// Stops at the first bad text, unlike register_hotkeys, so a caller gets either the complete list
// or one error. Blank texts mean no shortcut and are left out.
Result<std::vector<HotkeyBinding>> parse_bindings(const Hotkeys& hotkeys) {
    std::vector<HotkeyBinding> out;
    for (const auto action : kHotkeyActions) {
        const std::string_view text = trim_unicode(hotkey_text(hotkeys, action));
        if (text.empty()) continue;
        KIVO_ASSIGN_OR_RETURN(const ParsedShortcut shortcut, validate_shortcut(action, text));
        // Compared by id, so two spellings that parse to the same shortcut still clash. The action
        // that comes first in kHotkeyActions keeps it and the later one is refused.
        for (const auto& earlier : out)
            if (earlier.shortcut.id() == shortcut.id())
                return AppError::invalid(hotkey_refusal(text, action, assigned_reason(earlier.action)));
        out.push_back({std::string(text), shortcut, action});
    }
    return out;
}

std::string registration_failure_message(const HotkeyBinding& binding, std::string_view error_text) {
    // The service gives its error as text, so a shortcut held elsewhere is told apart by these
    // words, in upper or lower case. Other texts are shown in parentheses.
    const std::string reason = ascii_lower(error_text).find("already registered") != std::string::npos
                                   ? std::string("it is already in use by another application")
                                   : fmt::format("the system refused to register it ({})", error_text);
    return hotkey_refusal(binding.text, binding.action, reason);
}

HotkeyRegistry::HotkeyRegistry(std::shared_ptr<ShortcutService> service) : service_(std::move(service)) {}

Bindings HotkeyRegistry::current_bindings() const { return *bindings_.lock(); }

void HotkeyRegistry::set_listener(BoundShortcutsListener listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

void HotkeyRegistry::notify_bound(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound) const {
    BoundShortcutsListener listener;
    {
        std::lock_guard lock(listener_mutex_);
        // The listener is called on a copy after the lock is gone, so it may set another listener
        // without waiting on itself.
        listener = listener_;
    }
    if (listener) listener(hotkeys, bound);
}

// One refused shortcut adds a message and the loop goes on, so the others still get registered.
// Nothing is released first, so this expects a service that holds no shortcuts yet.
std::vector<std::string> register_hotkeys(HotkeyRegistry& registry, const Hotkeys& hotkeys) {
    std::vector<std::string> messages;
    Bindings fresh;
    for (const auto action : kHotkeyActions) {
        const std::string_view text = trim_unicode(hotkey_text(hotkeys, action));
        if (text.empty()) continue;
        auto shortcut = validate_shortcut(action, text);
        if (!shortcut) {
            messages.push_back(shortcut.error().message());
            continue;
        }
        if (const auto held = fresh.find(shortcut->id()); held != fresh.end()) {
            messages.push_back(hotkey_refusal(text, action, assigned_reason(held->second.action)));
            continue;
        }
        HotkeyBinding binding{std::string(text), *shortcut, action};
        if (const auto error = registry.service().register_shortcut(binding.shortcut)) {
            messages.push_back(registration_failure_message(binding, *error));
            continue;
        }
        fresh.emplace(binding.shortcut.id(), std::move(binding));
    }
    // Worked out before fresh is moved into the registry. The lock in the next statement ends with
    // that statement, so the listener can read the bindings when it is told.
    const auto bound = bound_actions(fresh);
    *registry.bindings().lock() = std::move(fresh);
    registry.notify_bound(hotkeys, bound);
    return messages;
}

Status apply_bindings(HotkeyRegistry& registry, const Hotkeys& hotkeys) {
    // Parsed before the service is touched: a bad text returns here with the current hotkeys still
    // in force.
    KIVO_ASSIGN_OR_RETURN(const auto wanted, parse_bindings(hotkeys));
    const Bindings previous = registry.current_bindings();
    ShortcutService& service = registry.service();
    if (const auto error = service.unregister_all())
        return AppError::invalid(fmt::format("Could not release the current hotkeys: {}", *error));
    Bindings fresh;
    for (const auto& binding : wanted) {
        // If the third of three shortcuts is refused, the two just registered are released, the
        // previous ones are registered again and the map is set to those that came back, so that
        // it names no shortcut that failed to return.
        if (const auto error = service.register_shortcut(binding.shortcut)) {
            const std::string message = registration_failure_message(binding, *error);
            (void)service.unregister_all();
            Bindings restored = register_again(service, previous);
            *registry.bindings().lock() = std::move(restored);
            return AppError::invalid(message);
        }
        fresh.emplace(binding.shortcut.id(), binding);
    }
    const auto bound = bound_actions(fresh);
    *registry.bindings().lock() = std::move(fresh);
    registry.notify_bound(hotkeys, bound);
    return ok_status();
}

// Goes on even when releasing fails, so that as many shortcuts as possible return. The listener
// gets texts made from what was restored, so a shortcut that could not be registered shows as
// empty.
void restore_bindings(HotkeyRegistry& registry, const Bindings& previous) {
    ShortcutService& service = registry.service();
    if (const auto error = service.unregister_all())
        log_target(kLogTarget)->warn("Could not release the current hotkeys: {}", *error);
    Bindings restored = register_again(service, previous);
    const Hotkeys texts = texts_of(restored);
    const auto bound = bound_actions(restored);
    *registry.bindings().lock() = std::move(restored);
    registry.notify_bound(texts, bound);
}

Result<HotkeyCheck> check_hotkey(HotkeyRegistry& registry, const Hotkeys& stored, std::string_view accelerator,
                                 std::string_view action_name) {
    const auto action = hotkey_action_from_name(action_name);
    if (!action)
        return AppError::invalid(fmt::format(
            "Unknown hotkey action \"{}\" (expected saveClip, toggleRecording, toggleCapture or reviewBuffer).",
            action_name));
    const std::string_view text = trim_unicode(accelerator);
    if (text.empty()) return HotkeyCheck{};
    auto shortcut = validate_shortcut(*action, text);
    if (!shortcut) return HotkeyCheck{false, shortcut.error().message()};
    bool is_current = false;
    // The loop runs on after finding the action's own shortcut, because another action may have
    // the same one stored, and that clash has to win.
    for (const auto other : kHotkeyActions) {
        const auto parsed = parse_shortcut(hotkey_text(stored, other));
        if (!parsed || parsed->id() != shortcut->id()) continue;
        if (other == *action)
            is_current = true;
        else
            return HotkeyCheck{false, hotkey_refusal(text, *action, assigned_reason(other))};
    }
    if (is_current) return HotkeyCheck{};
    // A shortcut the registry already holds is not probed: the probe would clash with our own
    // registration, or its release would take a live hotkey away.
    if (registry.bindings().lock()->contains(shortcut->id())) return HotkeyCheck{};
    ShortcutService& service = registry.service();
    if (const auto error = service.register_shortcut(*shortcut))
        return HotkeyCheck{false, registration_failure_message({std::string(text), *shortcut, *action}, *error)};
    if (const auto error = service.unregister_shortcut(*shortcut))
        log_target(kLogTarget)->warn("Could not release probed hotkey {}: {}", text, *error);
    return HotkeyCheck{};
}

void on_hotkey(const HotkeyRegistry* registry, const ParsedShortcut& shortcut, ShortcutEvent event,
               const HotkeyDispatch& dispatch) {
    if (event != ShortcutEvent::Pressed || registry == nullptr) return;
    // Copied out so that the map is unlocked before a hook runs, as a hook may end up changing the
    // bindings. An id that is not in the map, such as one being probed, starts nothing.
    std::optional<HotkeyAction> action;
    {
        const auto map = registry->bindings().lock();
        if (const auto found = map->find(shortcut.id()); found != map->end()) action = found->second.action;
    }
    if (!action) return;
    if (*action == HotkeyAction::ReviewBuffer) {
        if (dispatch.open_review) dispatch.open_review();
    } else if (dispatch.spawn_action) {
        dispatch.spawn_action(*action);
    }
}

}  // namespace kivo
