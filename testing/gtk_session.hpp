// What a test of the real window needs around it: a private X server with a window manager
// (openbox), a private session bus, WebKit's test-only environment switches, and GTK initialised
// on the test's main thread. Missing parts fail the test set-up; they are never skipped.
#pragma once

#include <memory>
#include <string>

#include "core/base/process.hpp"
#include "testing/session_bus.hpp"
#include "testing/xvfb.hpp"

namespace kivo::testing {

class GtkSession {
public:
    // width × height: the screen; with_window_manager starts openbox on it.
    GtkSession(int width, int height, bool with_window_manager);
    ~GtkSession();

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return xvfb_->display(); }

private:
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<Child> window_manager_;
    std::string error_;
};

// Sets WebKit's switches for running as root under Xvfb (tests only).
void set_webkit_test_environment();

// Waits until the window manager has taken the screen (a client can read _NET_SUPPORTING_WM_CHECK).
bool wait_for_window_manager(const std::string& display);

}  // namespace kivo::testing
