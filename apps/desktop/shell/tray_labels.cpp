/*
 * Turns hotkey texts and capture flags into the label strings of the tray menu. A hotkey text is
 * split at its plus signs, its modifiers are put into a fixed order and its key is shortened; the
 * result follows the label after four spaces. The two relabel functions each replace one part of
 * the shared state, shortcuts or flags, and rebuild all labels from the whole under the same lock,
 * so neither loses what the other stored.
 */
#include "apps/desktop/shell/tray_labels.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace kivo {

const std::string_view kSavingRecordingLabel = "Saving the recording\u2026";

namespace {

// The empty text needs its own test, since all_of answers true for it.
bool all_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Matching ignores case, and the exact lengths keep longer words out of the first two rules.
// "KeyS" gives "S", "digit5" gives "5", "f11" gives "F11" and "numpad7" gives "Num 7"; a name no
// rule knows keeps its spelling with a capital first letter, so "tab" gives "Tab".
std::string key_display(std::string_view piece) {
    const std::string lower = ascii_lower(piece);
    if (lower.size() == 4 && lower.starts_with("key")) return upper_ascii(piece.substr(3));
    if (lower.size() == 6 && lower.starts_with("digit")) return upper_ascii(piece.substr(5));
    if (lower.size() > 1 && lower[0] == 'f' && all_ascii_digits(lower.substr(1))) return "F" + lower.substr(1);
    if (lower.starts_with("numpad")) return "Num " + upper_ascii(piece.substr(6));
    if (piece.size() == 1) return upper_ascii(piece);
    if (lower == "esc" || lower == "escape") return "Esc";
    if (lower == "del" || lower == "delete") return "Del";
    if (lower == "insert") return "Ins";
    if (lower == "pageup") return "PgUp";
    if (lower == "pagedown") return "PgDn";
    if (lower == "space") return "Space";
    if (lower == "printscreen") return "PrtScn";
    std::string out(piece);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::string with_shortcut(std::string label, const std::optional<std::string>& shortcut) {
    if (shortcut) label += "    " + *shortcut;
    return label;
}

}  // namespace

std::optional<std::string> shortcut_display_text(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound,
                                                 HotkeyAction action) {
    const std::string_view text = trim_unicode(hotkey_text(hotkeys, action));
    if (text.empty() || std::find(bound.begin(), bound.end(), action) == bound.end()) return std::nullopt;
    static constexpr std::string_view kRankNames[] = {"Ctrl", "Alt", "Shift", "Win"};
    // The number is both the index into kRankNames and the place in the output. "cmd" alone counts
    // as Win, while "cmdorctrl" counts as Ctrl.
    static constexpr std::pair<std::string_view, int> kWords[] = {
        {"ctrl", 0},         {"control", 0},       {"cmdorctrl", 0},
        {"cmdorcontrol", 0}, {"commandorctrl", 0}, {"commandorcontrol", 0},
        {"alt", 1},          {"option", 1},        {"shift", 2},
        {"super", 3},        {"meta", 3},          {"cmd", 3},
        {"command", 3},      {"win", 3},
    };
    // Flags rather than a list, so "ctrl+control+a" names Ctrl once: "Ctrl+A".
    bool ranks[4] = {false, false, false, false};
    std::optional<std::string> key;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t plus = text.find('+', start);
        const std::string_view piece =
            trim_unicode(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        // Empty pieces, as in "ctrl++a" or after a trailing plus, are skipped. Of several keys the
        // last one wins: "a+b" gives "B".
        if (!piece.empty()) {
            const std::string lower = ascii_lower(piece);
            const auto word = std::find_if(std::begin(kWords), std::end(kWords),
                                           [&](const auto& entry) { return entry.first == lower; });
            if (word != std::end(kWords))
                ranks[word->second] = true;
            else
                key = key_display(piece);
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    std::string out;
    for (int rank = 0; rank < 4; ++rank) {
        if (!ranks[rank]) continue;
        if (!out.empty()) out += '+';
        out += kRankNames[rank];
    }
    // Modifiers without a key are still shown: "shift+ctrl" gives "Ctrl+Shift".
    if (key) {
        if (!out.empty()) out += '+';
        out += *key;
    }
    return out;
}

TrayLabels tray_labels(const TrayLabelState& state) {
    // The shortcuts stand in the order of kHotkeyActions, the labels in that of the menu, hence
    // the indices 2, 0, 3, 1.
    const auto& s = state.shortcuts;
    return {
        with_shortcut(state.capturing ? "Stop capture" : "Start capture", s[2]),
        with_shortcut("Save clip", s[0]),
        with_shortcut("Zuradi", s[3]),
        // While the recording is saved the item tells so; it does nothing then, so it has no key.
        state.saving ? std::string(kSavingRecordingLabel)
                     : with_shortcut(state.recording ? "Stop recording" : "Start recording", s[1]),
    };
}

TrayLabels relabel_tray_shortcuts(Guarded<TrayLabelState>& state, const Hotkeys& hotkeys,
                                  const std::vector<HotkeyAction>& bound) {
    // The texts are worked out before the lock is taken, so it is held only to store them and
    // build the labels. The array has four places, so kHotkeyActions must not grow beyond that
    // without it.
    std::array<std::optional<std::string>, 4> texts;
    for (std::size_t i = 0; i < kHotkeyActions.size(); ++i)
        texts[i] = shortcut_display_text(hotkeys, bound, kHotkeyActions[i]);
    auto locked = state.lock();
    locked->shortcuts = std::move(texts);
    return tray_labels(*locked);
}

TrayLabels relabel_tray_status(Guarded<TrayLabelState>& state, bool capturing, bool recording, bool saving) {
    // The three flags change under one lock, so no label mixes two statuses; the shortcuts stored
    // earlier stay as they are.
    auto locked = state.lock();
    locked->capturing = capturing;
    locked->recording = recording;
    locked->saving = saving;
    return tray_labels(*locked);
}

}  // namespace kivo
