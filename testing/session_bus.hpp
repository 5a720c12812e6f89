// A private D-Bus session bus for one test program: "dbus-daemon --session" started as a child,
// its address put into DBUS_SESSION_BUS_ADDRESS while the object lives.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/process.hpp"

namespace kivo::testing {

class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<Child> child_;
    std::string address_;
    std::string error_;
    std::optional<std::string> old_address_;
};

// Starts a child and waits until it writes a line to its standard output (a server telling it is
// ready); answers the child and that line.
struct ReadyChild {
    std::unique_ptr<Child> child;
    std::string line;
};
Result<ReadyChild> spawn_until_line(Command command, int seconds = 20);

}  // namespace kivo::testing
