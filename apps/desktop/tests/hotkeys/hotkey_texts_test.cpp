// Shortcut texts without a display: the grammar, the refusals with their exact messages, one
// hotkey for two actions, and the short forms the tray shows.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/hotkeys/hotkeys.hpp"
#include "apps/desktop/hotkeys/shortcut.hpp"
#include "apps/desktop/shell/tray_labels.hpp"
#include "core/settings/app_settings_internal.hpp"

namespace kivo {
namespace {

// Checks the text side of the hotkeys, which needs no X server. A text is parsed into a key and
// modifiers; validate_shortcut adds the rules for a usable hotkey and words the refusal;
// parse_bindings applies that to the four settings texts and also refuses a combination used
// twice. Two shortcuts are the same when their ids are, whatever the spelling, while messages keep
// the user's own text. The tray tests follow the same texts into menu labels, where a kept state
// joins shortcuts and status. The helper below gives a result's message for failure reports.
std::string refusal(const Result<ParsedShortcut>& result) {
    return result.ok() ? std::string("(accepted)") : result.error().message();
}

TEST(ShortcutGrammar, EveryKeyNameAndShortFormParsesToItsKeyInAnyCase) {
    std::set<std::uint32_t> keysyms_seen;
    for (std::size_t i = 0; i < shortcut_keys().size(); ++i) {
        const KeyInfo& key = shortcut_keys()[i];
        std::vector<std::string> names{std::string(key.code)};
        for (const auto alias : key.aliases) names.emplace_back(alias);
        for (std::string name : names) {
            // Variant 0 is the name as listed, 1 lower case, 2 upper case: KeyA is tried as KeyA,
            // keya and KEYA. Aliases go through the same spellings.
            for (int variant = 0; variant < 3; ++variant) {
                std::string spelled = name;
                for (char& c : spelled) {
                    if (variant == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                    if (variant == 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                }
                const auto alone = parse_shortcut(spelled);
                ASSERT_TRUE(alone.has_value()) << spelled;
                // key is an index into shortcut_keys(), so this also shows that a name is not
                // claimed by another entry of the table.
                EXPECT_EQ(alone->key, i) << spelled;
                EXPECT_EQ(alone->modifiers, 0) << spelled;
                const auto with_ctrl = parse_shortcut("Ctrl+" + spelled);
                ASSERT_TRUE(with_ctrl.has_value()) << spelled;
                EXPECT_EQ(with_ctrl->key, i) << spelled;
            }
        }
        EXPECT_NE(key.keysym, 0u) << key.code;
        keysyms_seen.insert(key.keysym);
    }
    // Only play and play/pause share their X key.
    EXPECT_EQ(keysyms_seen.size(), shortcut_keys().size() - 1);
    EXPECT_EQ(shortcut_keys().size(), 26u + 10u + 24u + 10u + 7u + 11u + 4u + 16u + 9u);
}

TEST(ShortcutGrammar, KeysMapToXKeysymsByTheirCodes) {
    const struct {
        const char* text;
        std::uint32_t keysym;
    } cases[] = {
        {"Digit1", 0x31},
        {"KeyA", 0x61},
        {"NumpadAdd", 0xffab},
        {"Numpad5", 0xffb5},
        {"MediaPlayPause", 0x1008ff14},
        {"MediaTrackPrev", 0x1008ff16},
        {"PageDown", 0xff56},
        {"Quote", 0x27},
        {"PrintScreen", 0xff61},
        {"F24", 0xffd5},
        {"Enter", 0xff0d},
        {"NumpadEnter", 0xff8d},
    };
    // X gives letters and digits the code of their character, so KeyA is 0x61, the small a. Keypad
    // keys have keysyms apart from the main block: Enter is 0xff0d and NumpadEnter 0xff8d, so they
    // are two different hotkeys.
    for (const auto& c : cases) {
        const auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->key_info().keysym, c.keysym) << c.text;
    }
}

TEST(ShortcutGrammar, SameHotkeyWhateverTheSpelling) {
    // The rows cover order, case, blanks around the plus, aliases and a repeated modifier, which
    // counts once. CmdOrCtrl means Ctrl here, while Cmd alone means Super.
    const std::vector<std::vector<std::string>> groups = {
        {"ctrl+1", "Control+Digit1", "Ctrl+1", "CmdOrCtrl+digit1", "commandorcontrol + 1", "Ctrl+Ctrl+1"},
        {"Alt+Shift+F9", "alt+shift+f9", "Shift+Alt+F9", "  Alt + Shift + F9  ", "Option+Shift+F9"},
        {"Super+Numpad5", "Cmd+Num5", "command+NUMPAD5"},
        {"Alt+NumpadAdd", "Alt+NumPlus", "alt+numadd", "Alt+NumpadPlus"},
    };
    std::set<std::uint32_t> group_ids;
    for (const auto& group : groups) {
        const auto first = parse_shortcut(group.front());
        ASSERT_TRUE(first.has_value()) << group.front();
        for (const auto& text : group) {
            const auto parsed = parse_shortcut(text);
            ASSERT_TRUE(parsed.has_value()) << text;
            EXPECT_EQ(parsed->id(), first->id()) << text;
        }
        group_ids.insert(first->id());
    }
    // Equal ids within a group would also come from an id that is the same for everything; four
    // groups giving four ids rule that out.
    EXPECT_EQ(group_ids.size(), groups.size());
    // Different modifiers or keys are different hotkeys.
    EXPECT_NE(parse_shortcut("Alt+F9")->id(), parse_shortcut("Alt+Shift+F9")->id());
    EXPECT_NE(parse_shortcut("Alt+F9")->id(), parse_shortcut("Alt+F10")->id());
    // text() rebuilds the text from the parsed parts, with its own order and spelling, so it does
    // not return what was typed.
    EXPECT_EQ(parse_shortcut("shift+alt+f9")->text(), "Alt+Shift+F9");
}

TEST(ShortcutGrammar, InvalidTexts) {
    // A valid text is modifiers first and then one key. So a lone modifier, an empty part, two
    // keys or a modifier after the key (A+Ctrl) is refused. Win and Meta are no modifier names,
    // although the tray shows Super as Win, so a tray text with Win cannot be typed back as a
    // setting.
    for (const char* text : {"", "   ", "Ctrl", "Ctrl+", "Ctrl++", "+A", "Ctrl+Foo", "Ctrl+A+B", "A+Ctrl", "Meta+A",
                             "Win+A", "Ctrl+Meta", "Ctrl+ +A", "F25", "Key", "Digit10", "Ctrl+Alt", "Numpad"}) {
        EXPECT_FALSE(parse_shortcut(text).has_value()) << '"' << text << '"';
    }
}

TEST(ValidateShortcut, AcceptedAndRefusedTextsWithTheirMessages) {
    // A text that parses stands in the message as typed and without quotes (Control+KeyS); one
    // that does not parse is quoted. Shift alone does not make a plain key usable, but F-keys need
    // no modifier unless they are reserved, as F1 and f12 are. Esc is accepted for Escape, but Del
    // is not for Delete, which is why Ctrl+Alt+Del fails as invalid and does not reach the
    // reserved Ctrl+Alt+Delete.
    const struct {
        HotkeyAction action;
        const char* text;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {HotkeyAction::SaveClip, "Alt+Shift+F9", nullptr},
        {HotkeyAction::SaveClip, "F9", nullptr},
        {HotkeyAction::SaveClip, "Shift+F9", nullptr},
        {HotkeyAction::SaveClip, "Ctrl+Shift+C", nullptr},
        {HotkeyAction::SaveClip, "Super+A", nullptr},
        {HotkeyAction::SaveClip, "Alt+PrintScreen", nullptr},
        {HotkeyAction::SaveClip, "Shift+Alt+Tab2",
         "Cannot use \"Shift+Alt+Tab2\" for Save clip: it is not a valid key combination."},
        {HotkeyAction::SaveClip, "A",
         "Cannot use A for Save clip: add Ctrl, Alt or Super (only F-keys work without them)."},
        {HotkeyAction::ToggleRecording, "Shift+A",
         "Cannot use Shift+A for Start/stop recording: add Ctrl, Alt or Super (only F-keys work without them)."},
        {HotkeyAction::SaveClip, "PrintScreen",
         "Cannot use PrintScreen for Save clip: add Ctrl, Alt or Super (only F-keys work without them)."},
        {HotkeyAction::SaveClip, "F1", "Cannot use F1 for Save clip: almost every app uses it for help."},
        {HotkeyAction::ToggleCapture, "Alt+F4",
         "Cannot use Alt+F4 for Start/stop capture: the system uses it for closing the active window."},
        {HotkeyAction::ReviewBuffer, "ctrl+c", "Cannot use ctrl+c for Zuradi: almost every app uses it for copy."},
        {HotkeyAction::SaveClip, "Control+KeyS",
         "Cannot use Control+KeyS for Save clip: almost every app uses it for save."},
        {HotkeyAction::SaveClip, "f12", "Cannot use f12 for Save clip: almost every app uses it for developer tools."},
        {HotkeyAction::SaveClip, "Shift+Alt+Tab",
         "Cannot use Shift+Alt+Tab for Save clip: the system uses it for switching windows."},
        {HotkeyAction::SaveClip, "Ctrl+Alt+Del",
         "Cannot use \"Ctrl+Alt+Del\" for Save clip: it is not a valid key combination."},
        {HotkeyAction::SaveClip, "Ctrl+Alt+Delete",
         "Cannot use Ctrl+Alt+Delete for Save clip: the system uses it for the security screen."},
        {HotkeyAction::SaveClip, "Ctrl+Shift+Esc",
         "Cannot use Ctrl+Shift+Esc for Save clip: the system uses it for the Task Manager."},
        {HotkeyAction::SaveClip, "Ctrl+Escape",
         "Cannot use Ctrl+Escape for Save clip: the system uses it for the Start menu."},
        {HotkeyAction::SaveClip, "Super+Shift+S",
         "Cannot use Super+Shift+S for Save clip: the system uses it for the screenshot tool."},
        {HotkeyAction::SaveClip, "Cmd+L",
         "Cannot use Cmd+L for Save clip: the system uses it for locking the computer."},
        {HotkeyAction::SaveClip, "Ctrl+Foo",
         "Cannot use \"Ctrl+Foo\" for Save clip: it is not a valid key combination."},
        {HotkeyAction::SaveClip, "Ctrl+", "Cannot use \"Ctrl+\" for Save clip: it is not a valid key combination."},
        {HotkeyAction::SaveClip, "Ctrl++", "Cannot use \"Ctrl++\" for Save clip: it is not a valid key combination."},
        {HotkeyAction::SaveClip, "Ctrl+A+B",
         "Cannot use \"Ctrl+A+B\" for Save clip: it is not a valid key combination."},
        {HotkeyAction::SaveClip, "A+Ctrl", "Cannot use \"A+Ctrl\" for Save clip: it is not a valid key combination."},
        {HotkeyAction::SaveClip, "Meta+F9", "Cannot use \"Meta+F9\" for Save clip: it is not a valid key combination."},
    };
    for (const auto& c : cases) {
        const auto result = validate_shortcut(c.action, c.text);
        if (c.message == nullptr) {
            EXPECT_TRUE(result.ok()) << c.text << ": " << refusal(result);
        } else {
            ASSERT_FALSE(result.ok()) << c.text;
            EXPECT_EQ(result.error().kind(), AppError::Kind::Invalid);
            EXPECT_EQ(result.error().message(), c.message);
        }
    }
    // Extra or missing modifiers make no reserved match.
    EXPECT_TRUE(validate_shortcut(HotkeyAction::SaveClip, "Ctrl+Alt+C").ok());
    EXPECT_TRUE(validate_shortcut(HotkeyAction::SaveClip, "Alt+Shift+F4").ok());
    // Pins the size of the reserved list, so adding or removing an entry needs a change here as
    // well.
    EXPECT_EQ(reserved_shortcuts().size(), 23u);
}

TEST(ParseBindings, OrderEmptiesAndDuplicates) {
    // Outer blanks are cut and inner ones stay, hence the spaced text expected below. Empty or
    // blank entries mean no hotkey and are skipped, so positions in the result do not match the
    // fields: index 1 is toggleCapture, the third field.
    Hotkeys hotkeys{" Alt + Shift + F9 ", "", "Alt+Shift+F8", "  "};
    auto parsed = parse_bindings(hotkeys);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].text, "Alt + Shift + F9");
    EXPECT_EQ((*parsed)[0].action, HotkeyAction::SaveClip);
    EXPECT_EQ((*parsed)[1].action, HotkeyAction::ToggleCapture);

    // The later action is refused, naming the earlier one.
    auto duplicate = parse_bindings(Hotkeys{"Alt+F9", "", "alt+f9", ""});
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error().message(),
              "Cannot use alt+f9 for Start/stop capture: it is already assigned to Save clip.");

    // The first invalid text in action order ends it.
    auto invalid = parse_bindings(Hotkeys{"Alt+F9", "Ctrl+Foo", "F1", ""});
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message(),
              "Cannot use \"Ctrl+Foo\" for Start/stop recording: it is not a valid key combination.");

    EXPECT_TRUE(parse_bindings(Hotkeys{"", "", "", ""})->empty());
    EXPECT_EQ(parse_bindings(default_hotkeys())->size(), 4u);
}

TEST(RegistrationFailure, ReasonFollowsTheServiceText) {
    const HotkeyBinding binding{"Alt+Shift+F8", *parse_shortcut("Alt+Shift+F8"), HotkeyAction::ToggleCapture};
    // A service text that says the combination is already registered, here in mixed case, gives
    // the plain sentence about another application. The other text is passed on in brackets, so
    // its reason is not lost.
    EXPECT_EQ(registration_failure_message(binding, "Combination ALREADY Registered by X"),
              "Cannot use Alt+Shift+F8 for Start/stop capture: it is already in use by another application.");
    EXPECT_EQ(registration_failure_message(binding, "no key gives F13"),
              "Cannot use Alt+Shift+F8 for Start/stop capture: the system refused to register it (no key gives F13).");
}

TEST(HotkeyActions, NamesAndLabels) {
    EXPECT_EQ(hotkey_action_from_name("saveClip"), HotkeyAction::SaveClip);
    EXPECT_EQ(hotkey_action_from_name("reviewBuffer"), HotkeyAction::ReviewBuffer);
    EXPECT_FALSE(hotkey_action_from_name("SaveClip").has_value());
    EXPECT_EQ(hotkey_action_label(HotkeyAction::ToggleRecording), "Start/stop recording");
    // The reason key is there in both forms, as null when the check is ok, so a reader of the JSON
    // can count on it.
    EXPECT_EQ((HotkeyCheck{}.to_json()), (nlohmann::json{{"ok", true}, {"reason", nullptr}}));
    EXPECT_EQ((HotkeyCheck{false, "x"}.to_json()), (nlohmann::json{{"ok", false}, {"reason", "x"}}));
}

TEST(TrayLabels, DisplayForms) {
    const std::vector<HotkeyAction> all(kHotkeyActions.begin(), kHotkeyActions.end());
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"shift+ctrl+pagedown", "Ctrl+Shift+PgDn"},
        {"Super+Numpad5", "Win+Num 5"},
        {"Alt+Shift+F9", "Alt+Shift+F9"},
        {"shift+alt+f9", "Alt+Shift+F9"},
        {"ctrl+keya", "Ctrl+A"},
        {"Control+Digit1", "Ctrl+1"},
        {"Alt+PrintScreen", "Alt+PrtScn"},
        {"super+shift+s", "Shift+Win+S"},
        {"Alt+Escape", "Alt+Esc"},
        {"Alt+NumpadAdd", "Alt+Num ADD"},
        {"Ctrl+ArrowUp", "Ctrl+ArrowUp"},
        {"alt+home", "Alt+Home"},
        {"Alt+Num0", "Alt+Num0"},
        {"Alt+Insert", "Alt+Ins"},
        {"Alt+Delete", "Alt+Del"},
        {"Alt+Space", "Alt+Space"},
        {"Ctrl+Alt+PageUp", "Ctrl+Alt+PgUp"},
    };
    // The display form has the modifiers in the order Ctrl, Alt, Shift, Win: super+shift+s becomes
    // Shift+Win+S. The key's name depends on the stored spelling: Numpad5 becomes Num 5, but Num0
    // stays Num0, so two spellings of one hotkey can look different in the tray.
    for (const auto& c : cases) {
        const Hotkeys hotkeys{c.text, "", "", ""};
        EXPECT_EQ(shortcut_display_text(hotkeys, all, HotkeyAction::SaveClip), std::optional<std::string>(c.shown))
            << c.text;
    }
    // Empty, or not among the bound actions: nothing.
    EXPECT_FALSE(shortcut_display_text(Hotkeys{"  ", "", "", ""}, all, HotkeyAction::SaveClip).has_value());
    // The text is there, but saveClip is not among the bound actions: a label must not offer a key
    // that does nothing.
    EXPECT_FALSE(shortcut_display_text(default_hotkeys(), {HotkeyAction::ToggleCapture}, HotkeyAction::SaveClip));
}

TEST(TrayLabels, LabelsKeepStateAndShortcuts) {
    // Both relabel functions work on this one state and return the four labels. A call changes its
    // own part and keeps the other: the status call below is given no hotkeys and yet answers Stop
    // capture with Alt+Shift+F8.
    Guarded<TrayLabelState> state;
    const std::vector<HotkeyAction> all(kHotkeyActions.begin(), kHotkeyActions.end());
    auto labels = relabel_tray_shortcuts(state, default_hotkeys(), all);
    EXPECT_EQ(labels, (TrayLabels{"Start capture    Alt+Shift+F8", "Save clip    Alt+Shift+F9",
                                  "Zuradi    Alt+Shift+F7", "Start recording    Alt+Shift+F10"}));
    labels = relabel_tray_status(state, true, true);
    EXPECT_EQ(labels[0], "Stop capture    Alt+Shift+F8");
    EXPECT_EQ(labels[3], "Stop recording    Alt+Shift+F10");
    // A hotkey that is not registered, or empty, shows no shortcut and no trailing gap.
    Hotkeys hotkeys = default_hotkeys();
    hotkeys.reviewBuffer = "";
    // ToggleCapture is missing from the bound list, so its label loses a shortcut that is still in
    // the settings; ReviewBuffer is bound but its text is empty. Either is enough to leave a label
    // bare.
    labels = relabel_tray_shortcuts(
        state, hotkeys, {HotkeyAction::SaveClip, HotkeyAction::ToggleRecording, HotkeyAction::ReviewBuffer});
    EXPECT_EQ(labels,
              (TrayLabels{"Stop capture", "Save clip    Alt+Shift+F9", "Zuradi", "Stop recording    Alt+Shift+F10"}));
    // While the recording is saved its item says so, without the key that would do nothing.
    labels = relabel_tray_status(state, true, true, true);
    EXPECT_EQ(labels[3], "Saving the recording\u2026");
    EXPECT_EQ(labels[0], "Stop capture");
    // Without the fourth argument the saving text goes, and Alt+Shift+F10 returns from the kept
    // state. The capture label stays bare, since the last shortcut call left it unbound.
    labels = relabel_tray_status(state, false, false);
    EXPECT_EQ(labels[0], "Start capture");
    EXPECT_EQ(labels[3], "Start recording    Alt+Shift+F10");
}

}  // namespace
}  // namespace kivo
