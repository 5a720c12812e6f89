// Another local user's attack on our loopback servers, run as the nobody user (setpriv): it holds
// thousands of connections to a listener of its own, so the kernel's socket tables are long, and
// connects to our servers from many threads, sending a request on each and counting the answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/process.hpp"

namespace kivo::testing {

struct FloodOptions {
    int held_connections = 3000;  // pairs of sockets to the attacker's own listener
    int rounds = 150;             // connections per thread to our servers
    int threads = 16;
};

class ForeignFlood {
public:
    ForeignFlood(const std::vector<std::uint16_t>& ports, FloodOptions options);
    ~ForeignFlood();

    // Waits (at most two minutes) until the held connections are open and the threads start.
    bool wait_until_flooding();
    // What went wrong in starting it.
    const std::string& failure() const { return failure_; }
    // Whether the attacker is still at it.
    bool running();

    struct Outcome {
        int exit_code = -1;  // 0: no connection of its got a byte; 3: some did
        long attempts = 0;   // connections it made to our servers
        long answered = 0;
        std::string report;  // what it printed
    };
    // Waits for the attacker to end.
    Outcome finish();

private:
    std::unique_ptr<Child> child_;
    std::string failure_;
    std::string output_;
};

}  // namespace kivo::testing
