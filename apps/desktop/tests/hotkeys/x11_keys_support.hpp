// For tests of the global hotkeys: a private X server, real key presses through xdotool (XTEST),
// another X client that holds combinations, and turning the GLib main loop until something happened.
#pragma once

#include <X11/Xlib.h>
// Xlib's own Status macro would hide ours.
#undef Status
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "testing/env.hpp"
#include "testing/xvfb.hpp"

namespace kivo::testing {

// Runs xdotool with the arguments against the current $DISPLAY; fails the test when it fails.
inline void xdotool(std::vector<std::string> args) {
    auto run = run_to_completion(Command("xdotool", std::move(args)));
    ASSERT_TRUE(run.ok()) << "xdotool: " << run.error().message();
}

// Turns the default main context until `done` answers true; false when it never did within the
// limit (a safety net for a broken build, not a measurement).
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(tick);
    return reached;
}

// Turns the default main context for a while (holding a key down meanwhile, say).
inline void pump_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() >= end; }, std::chrono::seconds(60));
}

// Another application's connection that grabs key combinations on the root window.
class OtherXClient {
public:
    explicit OtherXClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~OtherXClient() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // Grabs keysym with modifier mask (no lock variants); answers whether the server accepted it.
    bool grab(KeySym keysym, unsigned int mask) {
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        failed_ = false;
        XErrorHandler previous = XSetErrorHandler(&OtherXClient::on_error);
        XGrabKey(display_, code, mask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !failed_;
    }
    void ungrab(KeySym keysym, unsigned int mask) {
        XUngrabKey(display_, XKeysymToKeycode(display_, keysym), mask, DefaultRootWindow(display_));
        XSync(display_, False);
    }

private:
    static int on_error(Display*, XErrorEvent*) {
        failed_ = true;
        return 0;
    }
    static inline bool failed_ = false;
    Display* display_;
};

// A private X server made the current $DISPLAY for one test.
class PrivateDisplay {
public:
    PrivateDisplay() : env_("DISPLAY", xvfb_.ok() ? std::optional<std::string>(xvfb_.display()) : std::nullopt) {}
    bool ok() const { return xvfb_.ok(); }
    const std::string& error() const { return xvfb_.error(); }
    const std::string& name() const { return xvfb_.display(); }

private:
    Xvfb xvfb_;
    ScopedEnv env_;
};

}  // namespace kivo::testing
