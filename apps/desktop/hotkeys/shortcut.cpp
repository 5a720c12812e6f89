/*
 * Turns shortcut texts into a modifier mask plus a key index and back, over one key table built on
 * first use. `generated()` owns the strings of the regular rows, `build_keys` lays those rows and
 * the named keys out in a fixed order, and `key_table()` keeps the result. `parse_shortcut` cuts a
 * text at its plus signs and asks `find_modifier_word`, then `find_shortcut_key`, about each
 * piece; `text()` writes the canonical form from the same table. The order of the table matters: a
 * row's position is the key's number in a shortcut's id and decides `is_function_key`.
 */
#include "apps/desktop/hotkeys/shortcut.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/base/text.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace kivo {

namespace {

// Names and short forms of the generated rows (letters, digits, F-keys, numpad digits) live here
// so the table can hold views of them.
struct GeneratedNames {
    std::array<std::string, 26> letter_codes, letters;
    std::array<std::string, 10> digit_codes, digits, numpad_codes, numpad_short;
    std::array<std::string, 24> function_keys;
    // These are views into the strings of this same object, so it must stay where it was built: a
    // copy would carry views that still point into the old one.
    std::array<std::array<std::string_view, 1>, 26> letter_alias;
    std::array<std::array<std::string_view, 1>, 10> digit_alias, numpad_alias;

    // Each string gets its final value before a view of it is taken, as a later assignment could
    // leave the view dangling. For i = 1 the second loop gives "Digit1" with "1" and "Numpad1"
    // with "Num1".
    GeneratedNames() {
        for (int i = 0; i < 26; ++i) {
            letters[i] = std::string(1, static_cast<char>('A' + i));
            letter_codes[i] = "Key" + letters[i];
            letter_alias[i] = {letters[i]};
        }
        for (int i = 0; i < 10; ++i) {
            digits[i] = std::string(1, static_cast<char>('0' + i));
            digit_codes[i] = "Digit" + digits[i];
            digit_alias[i] = {digits[i]};
            numpad_codes[i] = "Numpad" + digits[i];
            numpad_short[i] = "Num" + digits[i];
            numpad_alias[i] = {numpad_short[i]};
        }
        for (int i = 0; i < 24; ++i) function_keys[i] = "F" + std::to_string(i + 1);
    }
};

// Finished while `key_table()` is still building its vector, so at exit it is destroyed after that
// vector and the table's views do not outlive their strings.
const GeneratedNames& generated() {
    static const GeneratedNames names;
    return names;
}

// The span does not own the list: pass an array that lives as long as the table, not a temporary.
template <std::size_t N>
std::span<const std::string_view> aliases(const std::array<std::string_view, N>& list) {
    return std::span<const std::string_view>(list.data(), list.size());
}

// The short forms of the named keys.
constexpr std::array<std::string_view, 3> kNumAdd = {"NumAdd", "NumpadPlus", "NumPlus"};
constexpr std::array<std::string_view, 1> kNumSubtract = {"NumSubtract"};
constexpr std::array<std::string_view, 1> kNumMultiply = {"NumMultiply"};
constexpr std::array<std::string_view, 1> kNumDivide = {"NumDivide"};
constexpr std::array<std::string_view, 1> kNumDecimal = {"NumDecimal"};
constexpr std::array<std::string_view, 1> kNumEnter = {"NumEnter"};
constexpr std::array<std::string_view, 1> kNumEqual = {"NumEqual"};
constexpr std::array<std::string_view, 1> kBackquote = {"`"};
constexpr std::array<std::string_view, 1> kBackslash = {"\\"};
constexpr std::array<std::string_view, 1> kBracketLeft = {"["};
constexpr std::array<std::string_view, 1> kBracketRight = {"]"};
constexpr std::array<std::string_view, 1> kComma = {","};
// "+" has no short form: the parser cuts at every plus sign, so it could not arrive as a piece.
constexpr std::array<std::string_view, 1> kEqual = {"="};
constexpr std::array<std::string_view, 1> kMinus = {"-"};
constexpr std::array<std::string_view, 1> kPeriod = {"."};
constexpr std::array<std::string_view, 1> kQuote = {"'"};
constexpr std::array<std::string_view, 1> kSemicolon = {";"};
constexpr std::array<std::string_view, 1> kSlash = {"/"};
constexpr std::array<std::string_view, 1> kUp = {"Up"};
constexpr std::array<std::string_view, 1> kDown = {"Down"};
constexpr std::array<std::string_view, 1> kLeft = {"Left"};
constexpr std::array<std::string_view, 1> kRight = {"Right"};
constexpr std::array<std::string_view, 1> kEsc = {"Esc"};
constexpr std::array<std::string_view, 1> kPauseBreak = {"PauseBreak"};
constexpr std::array<std::string_view, 1> kVolumeUp = {"VolumeUp"};
constexpr std::array<std::string_view, 1> kVolumeDown = {"VolumeDown"};
constexpr std::array<std::string_view, 1> kVolumeMute = {"VolumeMute"};
constexpr std::array<std::string_view, 1> kTrackPrev = {"MediaTrackPrev"};

// Positions are letters 0 to 25, digits 26 to 35, F-keys 36 to 59, numpad digits 60 to 69, then
// the named keys. A row inserted before the end of the F-keys would shift the range that
// `is_function_key` tests.
std::vector<KeyInfo> build_keys() {
    const auto& g = generated();
    std::vector<KeyInfo> keys;
    // Adding i works because X numbers these keysyms without gaps. The lower-case symbols are used
    // because Shift is carried by the modifier mask, not by the key.
    for (int i = 0; i < 26; ++i)
        keys.push_back({g.letter_codes[i], aliases(g.letter_alias[i]), static_cast<std::uint32_t>(XK_a + i)});
    for (int i = 0; i < 10; ++i)
        keys.push_back({g.digit_codes[i], aliases(g.digit_alias[i]), static_cast<std::uint32_t>(XK_0 + i)});
    for (int i = 0; i < 24; ++i) keys.push_back({g.function_keys[i], {}, static_cast<std::uint32_t>(XK_F1 + i)});
    for (int i = 0; i < 10; ++i)
        keys.push_back({g.numpad_codes[i], aliases(g.numpad_alias[i]), static_cast<std::uint32_t>(XK_KP_0 + i)});
    // Rows may share a keysym and still be different keys: MediaPlay and MediaPlayPause have
    // different ids, so it is the X11 service that refuses the second one under the same
    // modifiers, as both lead to one keycode.
    const KeyInfo named[] = {
        {"NumpadAdd", aliases(kNumAdd), XK_KP_Add},
        {"NumpadSubtract", aliases(kNumSubtract), XK_KP_Subtract},
        {"NumpadMultiply", aliases(kNumMultiply), XK_KP_Multiply},
        {"NumpadDivide", aliases(kNumDivide), XK_KP_Divide},
        {"NumpadDecimal", aliases(kNumDecimal), XK_KP_Decimal},
        {"NumpadEnter", aliases(kNumEnter), XK_KP_Enter},
        {"NumpadEqual", aliases(kNumEqual), XK_KP_Equal},
        {"Backquote", aliases(kBackquote), XK_grave},
        {"Backslash", aliases(kBackslash), XK_backslash},
        {"BracketLeft", aliases(kBracketLeft), XK_bracketleft},
        {"BracketRight", aliases(kBracketRight), XK_bracketright},
        {"Comma", aliases(kComma), XK_comma},
        {"Equal", aliases(kEqual), XK_equal},
        {"Minus", aliases(kMinus), XK_minus},
        {"Period", aliases(kPeriod), XK_period},
        {"Quote", aliases(kQuote), XK_apostrophe},
        {"Semicolon", aliases(kSemicolon), XK_semicolon},
        {"Slash", aliases(kSlash), XK_slash},
        {"ArrowUp", aliases(kUp), XK_Up},
        {"ArrowDown", aliases(kDown), XK_Down},
        {"ArrowLeft", aliases(kLeft), XK_Left},
        {"ArrowRight", aliases(kRight), XK_Right},
        {"Home", {}, XK_Home},
        {"End", {}, XK_End},
        {"PageUp", {}, XK_Prior},
        {"PageDown", {}, XK_Next},
        {"Insert", {}, XK_Insert},
        {"Delete", {}, XK_Delete},
        {"Backspace", {}, XK_BackSpace},
        {"Enter", {}, XK_Return},
        {"Tab", {}, XK_Tab},
        {"Space", {}, XK_space},
        {"Escape", aliases(kEsc), XK_Escape},
        {"CapsLock", {}, XK_Caps_Lock},
        {"NumLock", {}, XK_Num_Lock},
        {"ScrollLock", {}, XK_Scroll_Lock},
        {"PrintScreen", {}, XK_Print},
        {"Pause", aliases(kPauseBreak), XK_Pause},
        {"AudioVolumeUp", aliases(kVolumeUp), XF86XK_AudioRaiseVolume},
        {"AudioVolumeDown", aliases(kVolumeDown), XF86XK_AudioLowerVolume},
        {"AudioVolumeMute", aliases(kVolumeMute), XF86XK_AudioMute},
        {"MediaPlay", {}, XF86XK_AudioPlay},
        {"MediaPause", {}, XF86XK_AudioPause},
        // The play/pause key of keyboards sends XF86AudioPlay.
        {"MediaPlayPause", {}, XF86XK_AudioPlay},
        {"MediaStop", {}, XF86XK_AudioStop},
        {"MediaTrackNext", {}, XF86XK_AudioNext},
        {"MediaTrackPrevious", aliases(kTrackPrev), XF86XK_AudioPrev},
    };
    keys.insert(keys.end(), std::begin(named), std::end(named));
    return keys;
}

// Not changed once built, so indices and the span from `shortcut_keys()` stay valid while the
// program runs.
const std::vector<KeyInfo>& key_table() {
    static const std::vector<KeyInfo> keys = build_keys();
    return keys;
}

// Index of the first F-key and of the key after F24 in the table.
constexpr std::uint16_t kFirstFunctionKey = 36;
// Exclusive end: 26 letters + 10 digits = 36, and 24 F-keys more make 60. Both constants must
// follow the order in `build_keys`.
constexpr std::uint16_t kEndFunctionKey = 60;

}  // namespace

std::span<const KeyInfo> shortcut_keys() { return key_table(); }

bool ParsedShortcut::is_function_key() const { return key >= kFirstFunctionKey && key < kEndFunctionKey; }

// Parsing the result gives the same shortcut again, whatever spelling it came from:
// "shift+control+1" becomes "Ctrl+Shift+Digit1". `key` must be a valid index; it is not checked
// here.
std::string ParsedShortcut::text() const {
    std::string out;
    if (modifiers & kModCtrl) out += "Ctrl+";
    if (modifiers & kModAlt) out += "Alt+";
    if (modifiers & kModShift) out += "Shift+";
    if (modifiers & kModSuper) out += "Super+";
    out += key_info().code;
    return out;
}

// The first matching row wins, so a name used twice would hide the later row. "1" gives 27 and
// "Num1" gives 61. Index 0 is KeyA, a real key, so callers must test the optional and not its
// value.
std::optional<std::uint16_t> find_shortcut_key(std::string_view name) {
    const auto& keys = key_table();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (iequals_ascii(keys[i].code, name)) return static_cast<std::uint16_t>(i);
        for (const auto alias : keys[i].aliases)
            if (iequals_ascii(alias, name)) return static_cast<std::uint16_t>(i);
    }
    return std::nullopt;
}

// "cmd" alone means Super, but the "cmdorctrl" family means Ctrl here.
std::optional<Modifier> find_modifier_word(std::string_view word) {
    static constexpr std::pair<std::string_view, Modifier> kWords[] = {
        {"ctrl", kModCtrl},         {"control", kModCtrl},       {"alt", kModAlt},
        {"option", kModAlt},        {"shift", kModShift},        {"super", kModSuper},
        {"cmd", kModSuper},         {"command", kModSuper},      {"cmdorctrl", kModCtrl},
        {"cmdorcontrol", kModCtrl}, {"commandorctrl", kModCtrl}, {"commandorcontrol", kModCtrl},
    };
    for (const auto& [name, modifier] : kWords)
        if (iequals_ascii(name, word)) return modifier;
    return std::nullopt;
}

std::optional<ParsedShortcut> parse_shortcut(std::string_view text) {
    text = trim_unicode(text);
    if (text.empty()) return std::nullopt;
    ParsedShortcut out;
    // A modifier word alone, such as "Ctrl", fails here because it names no key in the table.
    if (text.find('+') == std::string_view::npos) {
        const auto key = find_shortcut_key(text);
        if (!key) return std::nullopt;
        out.key = *key;
        return out;
    }
    bool have_key = false;
    std::size_t start = 0;
    // "Alt+Shift+F9" gives Alt (2), then Shift (2 | 4 = 6), then F9 at index 36 + 8 = 44; its id
    // is (6 << 16) | 45 = 393261.
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string_view piece =
            trim_unicode(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        // An empty piece refuses "+A", "Ctrl+" and "Ctrl++A"; `have_key` refuses whatever follows
        // the key, so "A+Ctrl" and "A+B" fail too.
        if (piece.empty() || have_key) return std::nullopt;
        if (const auto modifier = find_modifier_word(piece)) {
            // A repeated modifier sets the same bit again, so "Ctrl+Control+A" equals "Ctrl+A".
            out.modifiers |= *modifier;
        } else if (const auto key = find_shortcut_key(piece)) {
            out.key = *key;
            have_key = true;
        } else {
            return std::nullopt;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Reached without a key when the pieces were all modifiers, as in "Ctrl+Alt"; without this
    // test `out.key` would stay 0 and mean KeyA.
    if (!have_key) return std::nullopt;
    return out;
}

}  // namespace kivo
