// A test's own connection to one of the program's loopback servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/base/process.hpp"

namespace kivo::testing {

// Connects to 127.0.0.1:port; an empty descriptor when that fails. Reads wait at most
// `receive_limit` (only against a hanging test).
UniqueFd connect_loopback(std::uint16_t port, std::chrono::seconds receive_limit = std::chrono::seconds(20));

// Everything the server sends until it closes the connection (or the receive limit passes).
std::string read_to_end(int fd);

}  // namespace kivo::testing
