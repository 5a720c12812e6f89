/*
 * Starts a D-Bus daemon, waits for the address line it prints and points this process's
 * environment at it until the object is destroyed. The environment is shared by the whole process,
 * so nested buses must end in reverse order for the right address to come back.
 */
#include "testing/session_bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace kivo::testing {

Result<ReadyChild> spawn_until_line(Command command, int seconds) {
    command.out = Stdio::Pipe;
    KIVO_ASSIGN_OR_RETURN(auto child, Child::spawn(command));
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int fd = child->stdout_pipe().get();
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 200 ms brings the loop back to the deadline check even when the
        // child stays silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) <= 0) break;
        if (c == '\n') return ReadyChild{std::move(child), line};
        line.push_back(c);
    }
    return AppError::invalid(command.program + " did not report that it is ready");
}

SessionBus::SessionBus() {
    // Left empty when the variable was not set, so the destructor can tell "unset it" from
    // "restore an empty value".
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address_ = old;
    auto started = spawn_until_line(Command("dbus-daemon", {"--session", "--nofork", "--print-address=1"}));
    if (!started.ok()) {
        error_ = started.error().message();
        return;
    }
    child_ = std::move(started->child);
    address_ = started->line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
    if (child_) {
        child_->signal(SIGTERM);
        if (!child_->wait_for(std::chrono::seconds(5))) child_->kill();
    }
    if (old_address_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace kivo::testing
