// The global-shortcut service as the hotkey code uses it: register, release one, release all.
// Each operation answers none on success, or the service's error text; a refusal because another
// client holds the combination contains "already registered".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "apps/desktop/hotkeys/shortcut.hpp"

namespace kivo {

enum class ShortcutEvent { Pressed, Released };

class ShortcutService {
public:
    // Called with the registered shortcut and whether its keys went down or up.
    using Handler = std::function<void(const ParsedShortcut&, ShortcutEvent)>;

    virtual ~ShortcutService() = default;
    virtual std::optional<std::string> register_shortcut(const ParsedShortcut& shortcut) = 0;
    virtual std::optional<std::string> unregister_shortcut(const ParsedShortcut& shortcut) = 0;
    virtual std::optional<std::string> unregister_all() = 0;
    virtual bool is_registered(const ParsedShortcut& shortcut) const = 0;
};

}  // namespace kivo
