/*
 * Runs an X server as a child and learns its display number from a pipe the server writes to. The
 * display string is filled only once a number has arrived, so it also serves as the success flag,
 * with the error text set otherwise.
 */
#include "testing/xvfb.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace kivo::testing {

Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) {
        error_ = "pipe failed";
        return;
    }
    // The write end must survive exec: it is the one pipe end left without close-on-exec.
    Command command("Xvfb",
                    {"-displayfd", std::to_string(fds[1]), "-screen", "0", fmt::format("{}x{}x24", width, height),
                     "+extension", "RANDR", "-nolisten", "tcp", "-noreset"});
    command.out = Stdio::Null;
    command.err = Stdio::Null;
    auto child = Child::spawn(command);
    ::close(fds[1]);
    if (!child) {
        ::close(fds[0]);
        error_ = "Xvfb could not be started: " + child.error().message();
        return;
    }
    child_ = std::move(*child);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        const ssize_t n = ::read(fds[0], &c, 1);
        // End of file means the server has gone; it can be seen here because the parent closed its
        // own copy of the write end after spawning.
        if (n <= 0) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        child_.reset();
        return;
    }
    // A reported "99" becomes ":99", the form clients expect in DISPLAY.
    display_ = ":" + number;
}

bool x_server_required() {
    const char* require = std::getenv("KIVO_REQUIRE_X");
    const char* ci = std::getenv("CI");
    // Both values are compared as exact text, so KIVO_REQUIRE_X=0 or CI=1 does not demand a
    // server.
    return (require && std::string_view(require) == "1") || (ci && std::string_view(ci) == "true");
}

Xvfb::~Xvfb() {
    if (child_) {
        child_->signal(SIGTERM);
        // A server that ignores SIGTERM for five seconds is killed.
        if (!child_->wait_for(std::chrono::seconds(5))) child_->kill();
    }
}

}  // namespace kivo::testing
