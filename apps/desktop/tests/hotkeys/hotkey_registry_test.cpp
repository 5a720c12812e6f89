// The four hotkeys through the real X11 service: start-up registration beside another client's
// grab, changes with roll-back, the restore after a failed save, the page's check, and the handler
// that turns a press into a user action.
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/hotkeys/hotkeys.hpp"
#include "apps/desktop/hotkeys/x11_shortcuts.hpp"
#include "apps/desktop/shell/tray_labels.hpp"
#include "apps/desktop/tests/hotkeys/x11_keys_support.hpp"
#include "core/settings/app_settings_internal.hpp"
#include "testing/log_capture.hpp"

#include <X11/keysym.h>

namespace kivo {
namespace {

using testing::OtherXClient;
using testing::PrivateDisplay;
using testing::pump_until;
using testing::xdotool;

// Runs the hotkey registry against a real X server, with other_ as the rival application that
// holds combinations. A press goes from xdotool through the service's handler, which counts it, to
// on_hotkey, and ends as an entry in actions_ or a count in reviews_. A change of the registered
// set goes to the listener, which rebuilds the tray labels. The tests compare the registry's map,
// the labels and what a press really does. The service delivers while the main loop is pumped, so
// a press must be awaited before its effects are read.
class HotkeyRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ok()) << display_.error();
        ASSERT_TRUE(other_.ok());
        auto opened = X11ShortcutService::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        service_ = *opened;
        registry_ = std::make_unique<HotkeyRegistry>(service_);
        registry_->set_listener([this](const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound) {
            ++relabels_;
            labels_ = relabel_tray_shortcuts(tray_, hotkeys, bound);
        });
        const HotkeyDispatch dispatch{[this](HotkeyAction action) { actions_.push_back(action); },
                                      [this] { ++reviews_; }};
        // events_ is raised before the lookup and for releases too, so it counts what the service
        // delivered, whether or not an action follows. dispatch is a local of SetUp and has to be
        // captured by value.
        service_->set_handler([this, dispatch](const ParsedShortcut& shortcut, ShortcutEvent event) {
            ++events_;
            on_hotkey(registry_.get(), shortcut, event, dispatch);
        });
    }

    // Presses the keys and turns the main loop until the service delivered `events` handler calls
    // (by default a press and a release for each key). Put a registered key last: once its events
    // are in, the keys before it have been handled.
    void press(const std::vector<std::string>& keys, int events = -1) {
        if (events < 0) events = 2 * static_cast<int>(keys.size());
        const int before = events_;
        std::vector<std::string> args{"key"};
        args.insert(args.end(), keys.begin(), keys.end());
        xdotool(args);
        // A failed ASSERT leaves press() but not the test that called it.
        ASSERT_TRUE(pump_until([&] { return events_ >= before + events; })) << "events: " << events_ - before;
    }

    // other_ needs the display's name, so display_ has to be declared, and thus built, before it.
    PrivateDisplay display_;
    OtherXClient other_{display_.name()};
    std::shared_ptr<X11ShortcutService> service_;
    std::unique_ptr<HotkeyRegistry> registry_;
    Guarded<TrayLabelState> tray_;
    TrayLabels labels_;
    int relabels_ = 0;
    int events_ = 0;
    int reviews_ = 0;
    std::vector<HotkeyAction> actions_;
    testing::LogCapture log_{"kivo_lib::hotkeys"};
};

TEST_F(HotkeyRegistryTest, StartUpRegistersTheOthersWhenOneIsTaken) {
    ASSERT_TRUE(other_.grab(XK_F8, Mod1Mask | ShiftMask));
    const auto messages = register_hotkeys(*registry_, default_hotkeys());
    EXPECT_EQ(messages,
              std::vector<std::string>{
                  "Cannot use Alt+Shift+F8 for Start/stop capture: it is already in use by another application."});
    // The listener runs once for the whole set, not once per hotkey, and its list leaves out the
    // refused one: the capture label has no shortcut.
    EXPECT_EQ(relabels_, 1);
    EXPECT_EQ(labels_, (TrayLabels{"Start capture", "Save clip    Alt+Shift+F9", "Zuradi    Alt+Shift+F7",
                                   "Start recording    Alt+Shift+F10"}));
    EXPECT_EQ(registry_->current_bindings().size(), 3u);

    // Three keys, so six handler calls are awaited; F7 ends in reviews_ and not in actions_.
    press({"alt+shift+F9", "alt+shift+F10", "alt+shift+F7"});
    EXPECT_EQ(actions_, (std::vector<HotkeyAction>{HotkeyAction::SaveClip, HotkeyAction::ToggleRecording}));
    EXPECT_EQ(reviews_, 1);

    // The page's check of the taken combination for another action answers the reason and leaves
    // no grab of ours behind.
    Hotkeys stored = default_hotkeys();
    // With the stored text left in place the answer would be that Start/stop capture has the
    // combination. Emptying it makes the check go on to ask the X server.
    stored.toggleCapture = "";
    auto check = check_hotkey(*registry_, stored, "Alt+Shift+F8", "saveClip");
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(*check, (HotkeyCheck{false,
                                   "Cannot use Alt+Shift+F8 for Save clip: it is already in use by another "
                                   "application."}));
    other_.ungrab(XK_F8, Mod1Mask | ShiftMask);
    OtherXClient third(display_.name());
    // X lets one client at a time grab a combination, so a grab left by the probe would make this
    // one fail.
    EXPECT_TRUE(third.grab(XK_F8, Mod1Mask | ShiftMask));
}

TEST_F(HotkeyRegistryTest, StartUpMessagesForInvalidDuplicateAndUnknownKeys) {
    // The texts are in the order save, recording, capture, review. The last two are the same
    // combination once blanks and case are ignored, and the later action loses. A refusal does not
    // stop the rest: the third text is registered after two refused ones.
    const auto messages = register_hotkeys(*registry_, Hotkeys{"Ctrl+Foo", "Alt+F13", " Alt+F9 ", "alt+f9"});
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Cannot use \"Ctrl+Foo\" for Save clip: it is not a valid key combination.",
                  "Cannot use Alt+F13 for Start/stop recording: the system refused to register it (no key of the "
                  "current keyboard map gives F13).",
                  "Cannot use alt+f9 for Zuradi: it is already assigned to Start/stop capture.",
              }));
    EXPECT_EQ(labels_, (TrayLabels{"Start capture    Alt+F9", "Save clip", "Zuradi", "Start recording"}));
    press({"alt+F9"});
    EXPECT_EQ(actions_, std::vector<HotkeyAction>{HotkeyAction::ToggleCapture});
}

TEST_F(HotkeyRegistryTest, ChangingToATakenCombinationKeepsThePreviousFour) {
    ASSERT_TRUE(register_hotkeys(*registry_, default_hotkeys()).empty());
    const Bindings before = registry_->current_bindings();
    const TrayLabels labels_before = labels_;
    ASSERT_TRUE(other_.grab(XK_k, ControlMask | Mod1Mask));

    Hotkeys changed = default_hotkeys();
    changed.saveClip = "Ctrl+Alt+K";
    // This combination is free. It must still not take effect, because one refused entry rejects
    // the whole change.
    changed.reviewBuffer = "Alt+Shift+F6";
    const auto applied = apply_bindings(*registry_, changed);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().message(),
              "Cannot use Ctrl+Alt+K for Save clip: it is already in use by another application.");
    EXPECT_EQ(registry_->current_bindings(), before);
    // Still the one call from the registration at the start: a change that is rolled back does not
    // reach the listener.
    EXPECT_EQ(relabels_, 1);
    EXPECT_EQ(labels_, labels_before);
    // Map and labels could be right while the grabs are gone, so the four keys are pressed for
    // real.
    press({"alt+shift+F9", "alt+shift+F10", "alt+shift+F8", "alt+shift+F7"});
    EXPECT_EQ(actions_, (std::vector<HotkeyAction>{HotkeyAction::SaveClip, HotkeyAction::ToggleRecording,
                                                   HotkeyAction::ToggleCapture}));
    EXPECT_EQ(reviews_, 1);

    // An invalid or duplicate set is refused before anything is touched.
    changed.saveClip = "Alt+Shift+F8";
    EXPECT_EQ(apply_bindings(*registry_, changed).error().message(),
              "Cannot use Alt+Shift+F8 for Start/stop capture: it is already assigned to Save clip.");
    EXPECT_EQ(registry_->current_bindings(), before);
}

TEST_F(HotkeyRegistryTest, ASuccessfulChangeAndItsRestoreAfterAFailedSave) {
    // saveClip's stored text never registered (another client holds it); the map is what counts.
    ASSERT_TRUE(other_.grab(XK_F9, Mod1Mask | ShiftMask));
    ASSERT_EQ(register_hotkeys(*registry_, default_hotkeys()).size(), 1u);
    // A copy of what is really registered: recording, capture and review, without saveClip. The
    // restores below go by this map and not by the settings texts.
    const Bindings previous = registry_->current_bindings();
    ASSERT_EQ(previous.size(), 3u);

    Hotkeys changed = default_hotkeys();
    changed.saveClip = "Super+F6";
    changed.toggleCapture = "";
    ASSERT_TRUE(apply_bindings(*registry_, changed).ok());
    EXPECT_EQ(labels_, (TrayLabels{"Start capture", "Save clip    Win+F6", "Zuradi    Alt+Shift+F7",
                                   "Start recording    Alt+Shift+F10"}));
    // Alt+Shift+F8 was released and gives no handler calls, so the two awaited ones belong to
    // Super+F6.
    press({"alt+shift+F8", "super+F6"}, 2);
    EXPECT_EQ(actions_, std::vector<HotkeyAction>{HotkeyAction::SaveClip});
    EXPECT_FALSE(service_->is_registered(*parse_shortcut("Alt+Shift+F8")));

    // Saving failed: the previous map comes back, the tray with it.
    restore_bindings(*registry_, previous);
    EXPECT_EQ(registry_->current_bindings(), previous);
    EXPECT_EQ(labels_, (TrayLabels{"Start capture    Alt+Shift+F8", "Save clip", "Zuradi    Alt+Shift+F7",
                                   "Start recording    Alt+Shift+F10"}));
    EXPECT_FALSE(service_->is_registered(*parse_shortcut("Super+F6")));
    actions_.clear();
    // Super+F6 is free again, so of the three keys the last one alone is delivered, with a press
    // and a release.
    press({"super+F6", "super+F6", "alt+shift+F8"}, 2);
    EXPECT_EQ(actions_, std::vector<HotkeyAction>{HotkeyAction::ToggleCapture});
    // The map has no save hotkey, so the restore does not try the Alt+Shift+F9 still held by
    // other_ and has nothing to warn about.
    EXPECT_TRUE(log_.lines().empty());

    // A previous shortcut that cannot come back is logged and left out.
    ASSERT_TRUE(apply_bindings(*registry_, changed).ok());
    OtherXClient third(display_.name());
    ASSERT_TRUE(third.grab(XK_F8, Mod1Mask | ShiftMask));
    restore_bindings(*registry_, previous);
    EXPECT_EQ(registry_->current_bindings().size(), 2u);
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning: Could not restore hotkey Alt+Shift+F8: ")) << lines[0];
}

TEST_F(HotkeyRegistryTest, ThePagesCheck) {
    ASSERT_TRUE(other_.grab(XK_k, ControlMask | Mod1Mask));
    Hotkeys stored = default_hotkeys();
    stored.saveClip = "Ctrl+Alt+K";  // stored, but held by the other client
    ASSERT_EQ(register_hotkeys(*registry_, stored).size(), 1u);

    const struct {
        const char* accelerator;
        const char* action;
        HotkeyCheck answer;
    } cases[] = {
        // Its own combination: answered without asking the service (a probe would be refused).
        {"ctrl+alt+k", "saveClip", {}},
        {"  ", "toggleCapture", {}},
        {"", "saveClip", {}},
        {"Alt+Shift+F8",
         "saveClip",
         {false, "Cannot use Alt+Shift+F8 for Save clip: it is already assigned to Start/stop capture."}},
        {"Ctrl+Alt+K",
         "reviewBuffer",
         {false, "Cannot use Ctrl+Alt+K for Zuradi: it is already assigned to Save clip."}},
        {"F1", "reviewBuffer", {false, "Cannot use F1 for Zuradi: almost every app uses it for help."}},
        {"Ctrl+Foo", "reviewBuffer", {false, "Cannot use \"Ctrl+Foo\" for Zuradi: it is not a valid key combination."}},
        {"Alt+F13",
         "reviewBuffer",
         {false,
          "Cannot use Alt+F13 for Zuradi: the system refused to register it (no key of the current keyboard "
          "map gives F13)."}},
        {" Super+F2 ", "reviewBuffer", {}},
    };
    // An empty answer in the table is the default HotkeyCheck: ok, no reason. The rows share the
    // same stored texts and registry, and a check keeps nothing registered, so a row does not
    // influence the next.
    for (const auto& c : cases) {
        auto answer = check_hotkey(*registry_, stored, c.accelerator, c.action);
        ASSERT_TRUE(answer.ok()) << c.accelerator;
        EXPECT_EQ(*answer, c.answer) << c.accelerator;
    }
    // A probe is released at once.
    EXPECT_FALSE(service_->is_registered(*parse_shortcut("Super+F2")));
    EXPECT_EQ(registry_->current_bindings().size(), 3u);

    // Held by Kivo under another stored text (the stored texts changed since): ok without a probe.
    Hotkeys elsewhere = stored;
    // Now Alt+Shift+F10 is in the registry but in none of the stored texts, so the duplicate rule
    // does not refuse it.
    elsewhere.toggleRecording = "Alt+Shift+F2";
    EXPECT_EQ(*check_hotkey(*registry_, elsewhere, "Alt+Shift+F10", "reviewBuffer"), HotkeyCheck{});

    // Action names must match exactly, unlike shortcut texts. An unknown one is an error of the
    // call itself and not a HotkeyCheck with a reason.
    const auto unknown = check_hotkey(*registry_, stored, "Alt+F2", "SaveClip");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind(), AppError::Kind::Invalid);
    EXPECT_EQ(
        unknown.error().message(),
        "Unknown hotkey action \"SaveClip\" (expected saveClip, toggleRecording, toggleCapture or reviewBuffer).");
}

TEST_F(HotkeyRegistryTest, ReleasesAndUnknownShortcutsDoNothing) {
    const HotkeyDispatch dispatch{[this](HotkeyAction action) { actions_.push_back(action); }, [this] { ++reviews_; }};
    const ParsedShortcut save = *parse_shortcut("Alt+Shift+F9");
    // These direct calls bypass the service's handler, so events_ is still zero for the count
    // below.
    on_hotkey(nullptr, save, ShortcutEvent::Pressed, dispatch);          // before the map exists
    on_hotkey(registry_.get(), save, ShortcutEvent::Pressed, dispatch);  // not registered
    ASSERT_TRUE(register_hotkeys(*registry_, default_hotkeys()).empty());
    on_hotkey(registry_.get(), save, ShortcutEvent::Released, dispatch);
    EXPECT_TRUE(actions_.empty());

    // Held for a while, then let go: one action.
    xdotool({"keydown", "alt+shift+F9"});
    testing::pump_for(std::chrono::milliseconds(1500));
    xdotool({"keyup", "alt+shift+F9"});
    // One press and one release came through in spite of key repeat during the 1.5 seconds.
    ASSERT_TRUE(pump_until([&] { return events_ == 2; }));
    EXPECT_EQ(actions_, std::vector<HotkeyAction>{HotkeyAction::SaveClip});
}

}  // namespace
}  // namespace kivo
