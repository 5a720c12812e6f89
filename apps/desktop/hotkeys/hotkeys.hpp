// The four global hotkeys: which texts are refused and why, the map of registered shortcuts, their
// registration at start-up, their change with roll-back, the check the page runs while the user
// records a combination, and the handler of a pressed shortcut.
//
// Lock order: the application settings (held by the caller), then `Bindings`, then the tray's
// labels. The `Bindings` lock is never held while the service is called.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/hotkeys/shortcut.hpp"
#include "apps/desktop/hotkeys/shortcut_service.hpp"
#include "core/base/guarded.hpp"
#include "core/base/result.hpp"
#include "core/settings/app_settings.hpp"

namespace kivo {

enum class HotkeyAction { SaveClip, ToggleRecording, ToggleCapture, ReviewBuffer };

// The actions in the order of every loop over them.
inline constexpr std::array<HotkeyAction, 4> kHotkeyActions = {HotkeyAction::SaveClip, HotkeyAction::ToggleRecording,
                                                               HotkeyAction::ToggleCapture, HotkeyAction::ReviewBuffer};

// "saveClip", "toggleRecording", "toggleCapture", "reviewBuffer".
std::string_view hotkey_action_name(HotkeyAction action);
// "Save clip", "Start/stop recording", "Start/stop capture", "Zuradi".
std::string_view hotkey_action_label(HotkeyAction action);
// Exact (case-sensitive) JSON name.
std::optional<HotkeyAction> hotkey_action_from_name(std::string_view name);
const std::string& hotkey_text(const Hotkeys& hotkeys, HotkeyAction action);
std::string& hotkey_text(Hotkeys& hotkeys, HotkeyAction action);

struct HotkeyBinding {
    std::string text;  // trimmed
    ParsedShortcut shortcut;
    HotkeyAction action = HotkeyAction::SaveClip;

    bool operator==(const HotkeyBinding&) const = default;
};

// The shortcuts Kivo holds registered, by id. Replaced whole, never edited in place.
using Bindings = std::map<std::uint32_t, HotkeyBinding>;

struct HotkeyCheck {
    bool ok = true;
    std::optional<std::string> reason;  // none whenever ok

    nlohmann::json to_json() const;
    bool operator==(const HotkeyCheck&) const = default;
};

enum class ReservedKind { CommonApplication, System };

struct ReservedShortcut {
    Modifiers modifiers = 0;
    std::string_view key;  // code name
    ReservedKind kind = ReservedKind::CommonApplication;
    std::string_view purpose;
};

// The combinations refused on this platform, in the order they are tried.
std::span<const ReservedShortcut> reserved_shortcuts();

// "Cannot use {text} for {label}: {reason}."
std::string hotkey_refusal(std::string_view text, HotkeyAction action, std::string_view reason);

// Parses and checks one trimmed text for an action; refusals are Invalid with the message above.
Result<ParsedShortcut> validate_shortcut(HotkeyAction action, std::string_view text);

// The non-empty texts validated in action order, refusing one hotkey used for two actions.
Result<std::vector<HotkeyBinding>> parse_bindings(const Hotkeys& hotkeys);

std::string registration_failure_message(const HotkeyBinding& binding, std::string_view error_text);

// Who is told which hotkeys are really registered: the tray, with the texts and the bound actions.
using BoundShortcutsListener = std::function<void(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound)>;

// The hotkey part of the application: the service, the registered map and its listener.
class HotkeyRegistry {
public:
    explicit HotkeyRegistry(std::shared_ptr<ShortcutService> service);

    ShortcutService& service() const { return *service_; }
    Guarded<Bindings>& bindings() { return bindings_; }
    const Guarded<Bindings>& bindings() const { return bindings_; }
    // A copy of the registered map.
    Bindings current_bindings() const;
    // The tray's relabel; set once it exists (before the hotkeys are registered).
    void set_listener(BoundShortcutsListener listener);
    void notify_bound(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound) const;

private:
    std::shared_ptr<ShortcutService> service_;
    Guarded<Bindings> bindings_;
    mutable std::mutex listener_mutex_;
    BoundShortcutsListener listener_;
};

// Start-up registration: every binding that can be registered is; answers one message per binding
// that could not be (invalid, duplicate or refused by the service).
std::vector<std::string> register_hotkeys(HotkeyRegistry& registry, const Hotkeys& hotkeys);

// Replaces the registered hotkeys by the given ones. On a refusal by the service the previous map
// is registered again and the refusal answered (Invalid); the tray is then left unchanged.
Status apply_bindings(HotkeyRegistry& registry, const Hotkeys& hotkeys);

// Puts back a map taken with `current_bindings` before an `apply_bindings` whose result cannot be
// kept (its settings could not be saved): releases everything, registers the previous shortcuts
// (one that fails is logged and left out), replaces the map and relabels the tray from it. The
// previous map is used, not stored texts: a stored text that never registered would fail again.
void restore_bindings(HotkeyRegistry& registry, const Bindings& previous);

// The page's check of a combination while the user records it. `stored` is a copy of the four
// stored texts, taken by the caller under the application-settings lock and released before.
// Fails (Invalid) only for an unknown action name.
Result<HotkeyCheck> check_hotkey(HotkeyRegistry& registry, const Hotkeys& stored, std::string_view accelerator,
                                 std::string_view action);

// What a pressed hotkey starts: the three engine actions run on threads of their own (the user
// actions' spawn), Zuradi is handed to the page on the calling thread.
struct HotkeyDispatch {
    std::function<void(HotkeyAction)> spawn_action;  // saveClip, toggleRecording, toggleCapture
    std::function<void()> open_review;               // reviewBuffer
};

// The service's handler: a press of a registered shortcut starts its action; releases, unknown ids
// and a registry that does not exist yet do nothing.
void on_hotkey(const HotkeyRegistry* registry, const ParsedShortcut& shortcut, ShortcutEvent event,
               const HotkeyDispatch& dispatch);

}  // namespace kivo
