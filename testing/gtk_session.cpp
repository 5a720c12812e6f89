/*
 * Builds the surroundings of a window test in a fixed order: X server, DISPLAY, session bus,
 * WebKit switches, then optionally openbox. The first step that fails leaves its reason in error_
 * and ends the set-up, and ok() just asks whether that text is empty. DISPLAY and the switches are
 * set for the whole process and stay set after the session ends, so processes started later
 * inherit them.
 */
#include "testing/gtk_session.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

namespace kivo::testing {

void set_webkit_test_environment() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
}

bool wait_for_window_manager(const std::string& display) {
    for (int i = 0; i < 100; ++i) {
        // The property appears once a window manager has announced itself, and xprop then prints
        // its window id. With quick probes, 100 rounds last about 10 seconds; a hanging probe is
        // given 5 seconds.
        auto probe = run_to_completion(Command("xprop", {"-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"}),
                                       std::chrono::seconds(5));
        if (probe.ok() && probe->out.find("window id") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

GtkSession::GtkSession(int width, int height, bool with_window_manager) {
    xvfb_ = std::make_unique<Xvfb>(width, height);
    if (!xvfb_->ok()) {
        error_ = xvfb_->error();
        return;
    }
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    bus_ = std::make_unique<SessionBus>();
    if (!bus_->ok()) {
        error_ = "no session bus: " + bus_->error();
        return;
    }
    set_webkit_test_environment();
    if (with_window_manager) {
        Command openbox("openbox", {"--sm-disable"});
        openbox.out = Stdio::Null;
        openbox.err = Stdio::Null;
        auto started = Child::spawn(openbox);
        if (!started.ok()) {
            error_ = "openbox could not be started: " + started.error().message();
            return;
        }
        // Stored before the wait, so the destructor also stops an openbox that never took the
        // screen.
        window_manager_ = std::move(*started);
        if (!wait_for_window_manager(xvfb_->display())) error_ = "openbox did not take the screen";
    }
}

// The body runs before the members are destroyed, so openbox is stopped while its X server is
// still up. If it has not ended 5 seconds after SIGTERM, it is killed.
GtkSession::~GtkSession() {
    if (window_manager_) {
        window_manager_->signal(SIGTERM);
        if (!window_manager_->wait_for(std::chrono::seconds(5))) window_manager_->kill();
    }
}

}  // namespace kivo::testing
