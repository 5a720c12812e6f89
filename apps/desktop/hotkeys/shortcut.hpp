// Shortcut texts ("Alt+Shift+F9"): the grammar, the keys it names and the numeric identity of a
// parsed shortcut.
//
// A text without "+" is a key name alone. Otherwise it is cut at every "+", each piece trimmed;
// modifier words come first, then exactly one key, then nothing. Words and key names are compared
// without regard to ASCII case. Key names are the W3C KeyboardEvent codes (KeyA, Digit1, NumpadAdd,
// MediaPlayPause, ...) with their short forms (A, 1, NumAdd, ...); "Meta" and "Win" are no words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo {

// Modifier bits of a shortcut.
enum Modifier : std::uint8_t {
    kModCtrl = 1,
    kModAlt = 2,
    kModShift = 4,
    kModSuper = 8,
};
using Modifiers = std::uint8_t;

// One key of the grammar: its W3C code name, its short forms and the X keysym it stands for
// (the unshifted symbol of a US layout, or the XF86 media symbol).
struct KeyInfo {
    std::string_view code;
    std::span<const std::string_view> aliases;
    std::uint32_t keysym = 0;
};

// Every key of the grammar, in a fixed order; a key is its index here.
std::span<const KeyInfo> shortcut_keys();

struct ParsedShortcut {
    Modifiers modifiers = 0;
    std::uint16_t key = 0;  // index into shortcut_keys()

    // Equal hotkeys have equal ids, different hotkeys different ids.
    std::uint32_t id() const { return (static_cast<std::uint32_t>(modifiers) << 16) | (key + 1u); }
    const KeyInfo& key_info() const { return shortcut_keys()[key]; }
    bool is_function_key() const;  // F1 to F24
    // Canonical form: modifiers in the order Ctrl, Alt, Shift, Super, then the key's code name.
    std::string text() const;

    bool operator==(const ParsedShortcut&) const = default;
};

// The key of a name (any case, code or short form).
std::optional<std::uint16_t> find_shortcut_key(std::string_view name);
// The modifier of a modifier word (any case), none for other pieces.
std::optional<Modifier> find_modifier_word(std::string_view word);

// Parses a shortcut text by the grammar above; none when it is not a valid text. The text is
// trimmed first; an empty text is not valid.
std::optional<ParsedShortcut> parse_shortcut(std::string_view text);

}  // namespace kivo
