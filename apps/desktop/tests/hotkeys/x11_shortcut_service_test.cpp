// The X11 global-shortcut service against a private X server, with real key presses (XTEST).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/hotkeys/x11_shortcuts.hpp"
#include "apps/desktop/tests/hotkeys/x11_keys_support.hpp"

#include <X11/keysym.h>

namespace kivo {
namespace {

using testing::OtherXClient;
using testing::PrivateDisplay;
using testing::pump_for;
using testing::pump_until;
using testing::xdotool;

struct Seen {
    std::uint32_t id;
    ShortcutEvent event;
    std::thread::id thread;
};

class X11ShortcutServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ok()) << display_.error();
        auto opened = X11ShortcutService::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        service_ = *opened;
        service_->set_handler([this](const ParsedShortcut& shortcut, ShortcutEvent event) {
            seen_.push_back({shortcut.id(), event, std::this_thread::get_id()});
        });
    }

    static ParsedShortcut shortcut(const char* text) { return *parse_shortcut(text); }

    std::size_t count(const char* text, ShortcutEvent event) const {
        std::size_t n = 0;
        for (const auto& s : seen_) n += s.id == shortcut(text).id() && s.event == event;
        return n;
    }
    // Presses the marker combination and turns the loop until it arrived: every key sent before it
    // has then been handled too.
    void settle() {
        const std::size_t before = count("Ctrl+Super+KeyM", ShortcutEvent::Released);
        xdotool({"key", "ctrl+super+m"});
        ASSERT_TRUE(pump_until([&] { return count("Ctrl+Super+KeyM", ShortcutEvent::Released) > before; }));
    }

    PrivateDisplay display_;
    std::shared_ptr<X11ShortcutService> service_;
    std::vector<Seen> seen_;
};

TEST_F(X11ShortcutServiceTest, PressesAndReleasesReachTheHandlerOnTheMainLoopThread) {
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    ASSERT_EQ(service_->register_shortcut(shortcut("Ctrl+Super+KeyM")), std::nullopt);
    EXPECT_TRUE(service_->is_registered(shortcut("shift+alt+f9")));

    xdotool({"key", "alt+shift+F9"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Released) == 1; }));
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].event, ShortcutEvent::Pressed);
    EXPECT_EQ(seen_[0].thread, std::this_thread::get_id());

    // Other modifiers, the bare key and a key of no grab are not ours.
    xdotool({"key", "alt+F9", "F9", "ctrl+alt+shift+F9", "alt+shift+F10"});
    settle();
    EXPECT_EQ(count("Alt+Shift+F9", ShortcutEvent::Pressed), 1u);
    EXPECT_EQ(seen_.size(), 4u);  // the marker's press and release
}

TEST_F(X11ShortcutServiceTest, LockKeysDoNotHideTheCombination) {
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    ASSERT_EQ(service_->register_shortcut(shortcut("Ctrl+Super+KeyM")), std::nullopt);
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
    xdotool({"key", "alt+shift+F9", "ctrl+alt+k"});
    settle();
    EXPECT_EQ(count("Alt+Shift+F9", ShortcutEvent::Pressed), 0u);
    EXPECT_EQ(count("Ctrl+Alt+K", ShortcutEvent::Pressed), 1u);

    // Another client can take what we released, and everything after releasing all.
    OtherXClient other(display_.name());
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other.grab(XK_F9, Mod1Mask | ShiftMask));
    ASSERT_EQ(service_->unregister_all(), std::nullopt);
    EXPECT_FALSE(service_->is_registered(shortcut("Ctrl+Alt+K")));
    EXPECT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask));
}

TEST_F(X11ShortcutServiceTest, RefusalsAreErrorTextsNeverTheEndOfTheProgram) {
    OtherXClient other(display_.name());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.grab(XK_F8, Mod1Mask | ShiftMask));
    const auto taken = service_->register_shortcut(shortcut("Alt+Shift+F8"));
    ASSERT_TRUE(taken.has_value());
    EXPECT_NE(taken->find("already registered"), std::string::npos) << *taken;
    EXPECT_FALSE(service_->is_registered(shortcut("Alt+Shift+F8")));
    // None of its lock variants stays grabbed by us: once the other client lets go, a third can take them.
    other.ungrab(XK_F8, Mod1Mask | ShiftMask);
    OtherXClient third(display_.name());
    for (unsigned int lock : {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask)})
        EXPECT_TRUE(third.grab(XK_F8, Mod1Mask | ShiftMask | lock)) << lock;

    // A key the keyboard map does not have parses but cannot be registered.
    const auto missing = service_->register_shortcut(shortcut("Alt+F13"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->find("already registered"), std::string::npos);

    // The service still works afterwards.
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    xdotool({"key", "alt+shift+F9"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Pressed) == 1; }));
}

TEST_F(X11ShortcutServiceTest, RegistrationFromAnotherThreadStillDeliversOnTheMainLoop) {
    std::optional<std::string> error{"not run"};
    std::thread worker([&] { error = service_->register_shortcut(shortcut("Super+NumpadAdd")); });
    worker.join();
    ASSERT_EQ(error, std::nullopt);
    xdotool({"key", "super+KP_Add"});
    ASSERT_TRUE(pump_until([&] { return count("Super+NumpadAdd", ShortcutEvent::Pressed) == 1; }));
    EXPECT_EQ(seen_.front().thread, std::this_thread::get_id());
}

namespace {

// In a child process of its own (Xlib's error handler is one per process): tries to grab F9 with
// Alt+Shift again and again, and writes a byte to `out` for every grab the server granted, that is
// for every moment in which the combination was free.
pid_t start_grab_prober(const std::string& display_name, int out) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) ::_exit(2);
    static bool refused;
    XSetErrorHandler([](Display*, XErrorEvent*) {
        refused = true;
        return 0;
    });
    const KeyCode f9 = XKeysymToKeycode(display, XK_F9);
    while (true) {
        refused = false;
        XGrabKey(display, f9, Mod1Mask | ShiftMask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        if (!refused) {
            XUngrabKey(display, f9, Mod1Mask | ShiftMask, DefaultRootWindow(display));
            XSync(display, False);
            if (::write(out, "!", 1) < 0) ::_exit(3);
        }
    }
}

// A keycode the keyboard map leaves without symbols, to change the map without touching real keys.
KeyCode spare_keycode(Display* display) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per);
    KeyCode found = 0;
    for (int code = high; code >= low && !found; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - low) * per + i] == NoSymbol;
        if (empty) found = static_cast<KeyCode>(code);
    }
    XFree(map);
    return found;
}

}  // namespace

// Every change of the keyboard map makes the service look up its keys again. Combinations the
// change leaves as they were stay grabbed all along: no other client can take them meanwhile, and
// a press meanwhile is not lost to the focused window.
TEST_F(X11ShortcutServiceTest, KeyboardMapChangesNeverLeaveACombinationFree) {
    ASSERT_EQ(service_->register_shortcut(shortcut("Alt+Shift+F9")), std::nullopt);
    ASSERT_EQ(service_->register_shortcut(shortcut("Ctrl+Super+KeyM")), std::nullopt);
    Display* other = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(other, nullptr);
    const KeyCode spare = spare_keycode(other);
    ASSERT_NE(spare, 0);

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const pid_t prober = start_grab_prober(display_.name(), pipe_ends[1]);
    ASSERT_GT(prober, 0);
    ::close(pipe_ends[1]);
    for (int round = 0; round < 40; ++round) {
        KeySym sym = round % 2 == 0 ? XK_F24 : NoSymbol;
        XChangeKeyboardMapping(other, spare, 1, &sym, 1);
        XSync(other, False);
        settle();  // the change arrived before the marker's press, so it has been handled
    }
    ::kill(prober, SIGKILL);
    ::waitpid(prober, nullptr, 0);
    char granted[64];
    const ssize_t free_moments = ::read(pipe_ends[0], granted, sizeof granted);
    ::close(pipe_ends[0]);
    EXPECT_EQ(free_moments, 0) << "another client took Alt+Shift+F9 while the map changed";

    // The combination still works, press and release.
    xdotool({"key", "alt+shift+F9"});
    ASSERT_TRUE(pump_until([&] { return count("Alt+Shift+F9", ShortcutEvent::Released) == 1; }));
    EXPECT_EQ(count("Alt+Shift+F9", ShortcutEvent::Pressed), 1u);
    XCloseDisplay(other);
}

TEST(X11ShortcutServiceOpen, WithoutADisplayItFails) {
    auto opened = X11ShortcutService::open(":4093");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), AppError::Kind::Unsupported);
}

}  // namespace
}  // namespace kivo
