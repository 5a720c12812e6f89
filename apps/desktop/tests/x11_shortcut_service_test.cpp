// The X11 global-shortcut service against a private X server, with real key presses (XTEST).
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "apps/desktop/hotkeys/x11_shortcuts.hpp"
#include "apps/desktop/tests/x11_keys_support.hpp"

namespace kivo {
namespace {

using testing::OtherXClient;
using testing::PrivateDisplay;
using testing::pump_for;
using testing::pump_until;
using testing::xdotool;

// These tests register shortcuts, send keys with xdotool and turn the main loop until the handler
// has recorded the events in seen_, which the assertions then count. Registration has to come
// before the keys, and nothing is recorded unless the loop is turned. Where a test expects
// silence, a marker shortcut sent last shows that the earlier keys have been dealt with. Other X
// clients stand in for programs competing for the same combinations.
struct Seen {
    std::uint32_t id;
    ShortcutEvent event;
    std::thread::id thread;
};

// seen_ has no lock: the handler is expected to run on the thread that turns the loop, and the
// recorded thread ids let tests check that.
class X11ShortcutServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests can use
        // service_ without checking it.
        ASSERT_TRUE(display_.ok()) << display_.error();
        auto opened = X11ShortcutService::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        service_ = *opened;
        service_->set_handler([this](const ParsedShortcut& shortcut, ShortcutEvent event) {
            seen_.push_back({shortcut.id(), event, std::this_thread::get_id()});
        });
    }

    // The result is dereferenced unchecked, so the text must be one that parses.
    static ParsedShortcut shortcut(const char* text) { return *parse_shortcut(text); }

    // Compares ids and not spellings, so "Ctrl+Alt+K" also counts events of a shortcut registered
    // as "Ctrl+Alt+KeyK".
    std::size_t count(const char* text, ShortcutEvent event) const {
        std::size_t n = 0;
        for (const auto& s : seen_) n += s.id == shortcut(text).id() && s.event == event;
        return n;
    }
    // Presses the marker combination and turns the loop until it arrived: every key sent before it
    // has then been handled too.
    void settle() {
        // The test must have registered this marker first. Waiting for its release means both
        // marker events are in seen_ afterwards, and comparing with the earlier count lets
        // settle() be used more than once.
        const std::size_t before = count("Ctrl+Super+KeyM", ShortcutEvent::Released);
        xdotool({"key", "ctrl+super+m"});
        ASSERT_TRUE(pump_until([&] { return count("Ctrl+Super+KeyM", ShortcutEvent::Released) > before; }));
    }

    PrivateDisplay display_;
    // Declared after display_, so this reference is dropped before the private display goes away.
    std::shared_ptr<X11ShortcutService> service_;
    std::vector<Seen> seen_;
};

TEST_F(X11ShortcutServiceTest, PressesAndReleasesReachTheHandlerOnTheMainLoopThread) {
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    ASSERT_EQ(service_->register_shortcut(shortcut("Ctrl+Super+KeyM")), std::nullopt);
    // Order and letter case of the parts do not matter to the identity of a shortcut.
    EXPECT_TRUE(service_->is_registered(shortcut("shift+alt+f9")));

    xdotool({"key", "alt+shift+F9"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Released) == 1; }));
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].event, ShortcutEvent::Pressed);
    EXPECT_EQ(seen_[0].thread, std::this_thread::get_id());

    // Other modifiers, the bare key and a key of no grab are not ours.
    xdotool({"key", "alt+F9", "F9", "ctrl+alt+shift+F9", "alt+shift+F10"});
    // An absence cannot be waited for directly. Without the marker, an unwanted event could still
    // be on its way when the counts are read.
    settle();
    EXPECT_EQ(count("Alt+Shift+F9", ShortcutEvent::Pressed), 1u);
    EXPECT_EQ(seen_.size(), 4u);  // the marker's press and release
}

TEST_F(X11ShortcutServiceTest, LockKeysDoNotHideTheCombination) {
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    ASSERT_EQ(service_->register_shortcut(shortcut("Ctrl+Super+KeyM")), std::nullopt);
    // An X key grab matches the modifier state exactly, lock keys included. Each lock press
    // toggles, so the three rounds run with Num Lock alone, both locks, and Caps Lock alone; the
    // last key turns Caps Lock off again.
    xdotool({"key", "Num_Lock", "alt+shift+F9"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Pressed) == 1; }));
    xdotool({"key", "Caps_Lock", "alt+shift+F9"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Pressed) == 2; }));
    xdotool({"key", "Num_Lock", "alt+shift+F9", "Caps_Lock"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Pressed) == 3; }));
}

TEST_F(X11ShortcutServiceTest, AKeyHeldDownIsOnePress) {
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    xdotool({"keydown", "alt+shift+F9"});
    // Long enough for X auto-repeat to start, which reports a held key as further key events. Any
    // that were passed on would push the counts past one.
    pump_for(std::chrono::milliseconds(2000));
    xdotool({"keyup", "alt+shift+F9"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Released) == 1; }));
    EXPECT_EQ(count("Alt+Shift+F9", ShortcutEvent::Pressed), 1u);
}

TEST_F(X11ShortcutServiceTest, ReleasingStopsDeliveryAndFreesTheCombination) {
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    ASSERT_EQ(service_->register_shortcut(shortcut("Ctrl+Alt+KeyK")), std::nullopt);
    ASSERT_EQ(service_->register_shortcut(shortcut("Ctrl+Super+KeyM")), std::nullopt);
    ASSERT_EQ(service_->unregister_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    EXPECT_NE(service_->unregister_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);  // not registered any more
    // The second combination is still registered, so its arrival shows that only the released one
    // fell silent.
    xdotool({"key", "alt+shift+F9", "ctrl+alt+k"});
    settle();
    EXPECT_EQ(count("Alt+Shift+F9", ShortcutEvent::Pressed), 0u);
    EXPECT_EQ(count("Ctrl+Alt+K", ShortcutEvent::Pressed), 1u);

    // Another client can take what we released, and everything after releasing all.
    OtherXClient other(display_.name());
    ASSERT_TRUE(other.ok());
    // X lets one client at a time grab a combination, so success here proves that the service let
    // go of it.
    EXPECT_TRUE(other.grab(XK_F9, Mod1Mask | ShiftMask));
    ASSERT_EQ(service_->unregister_all(), std::nullopt);
    EXPECT_FALSE(service_->is_registered(shortcut("Ctrl+Alt+K")));
    EXPECT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask));
}

TEST_F(X11ShortcutServiceTest, RefusalsAreErrorTextsNeverTheEndOfTheProgram) {
    OtherXClient other(display_.name());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.grab(XK_F8, Mod1Mask | ShiftMask));
    // X reports a conflicting grab as an asynchronous BadAccess error, and Xlib's default handler
    // for it ends the process. Getting a text back means the service dealt with the error itself.
    const auto taken = service_->register_shortcut(shortcut("Alt+Shift+F8"));
    ASSERT_TRUE(taken.has_value());
    EXPECT_NE(taken->find("already registered"), std::string::npos) << *taken;
    EXPECT_FALSE(service_->is_registered(shortcut("Alt+Shift+F8")));
    // None of its lock variants stays grabbed by us: once the other client lets go, a third can take them.
    other.ungrab(XK_F8, Mod1Mask | ShiftMask);
    OtherXClient third(display_.name());
    // A registration refused for one variant must undo the grabs that succeeded for others. The
    // loop tries the plain combination, then Caps Lock, then Mod2, which usually carries Num Lock.
    for (unsigned int lock : {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask)})
        EXPECT_TRUE(third.grab(XK_F8, Mod1Mask | ShiftMask | lock)) << lock;

    // A key the keyboard map does not have parses but cannot be registered.
    const auto missing = service_->register_shortcut(shortcut("Alt+F13"));
    ASSERT_TRUE(missing.has_value());
    // The reason has to differ from a conflict, since no other client holds this key.
    EXPECT_EQ(missing->find("already registered"), std::string::npos);

    // The service still works afterwards.
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    xdotool({"key", "alt+shift+F9"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Pressed) == 1; }));
}

TEST_F(X11ShortcutServiceTest, RegistrationFromAnotherThreadStillDeliversOnTheMainLoop) {
    // Starts as an error, so the test cannot pass unless the worker stored a result.
    std::optional<std::string> error{"not run"};
    std::thread worker([&] { error = service_->register_shortcut(shortcut("Super+NumpadAdd")); });
    // Joining blocks this thread without turning the loop, so registration must finish without the
    // loop's help. It also makes `error` readable here without a lock.
    worker.join();
    ASSERT_EQ(error, std::nullopt);
    xdotool({"key", "super+KP_Add"});
    ASSERT_TRUE(pump_until([&] { return count("Super+NumpadAdd", ShortcutEvent::Pressed) == 1; }));
    EXPECT_EQ(seen_.front().thread, std::this_thread::get_id());
}

TEST(X11ShortcutServiceOpen, WithoutADisplayItFails) {
    // Relies on no X server running under this display number. It needs no private display, hence
    // a plain TEST outside the fixture.
    auto opened = X11ShortcutService::open(":4093");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), AppError::Kind::Unsupported);
}

}  // namespace
}  // namespace kivo
