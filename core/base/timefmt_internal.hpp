// What timefmt.cpp keeps to itself and its tests.
#pragma once

#include "core/base/timefmt.hpp"

namespace kivo {

// Reads an RFC 3339 stamp (any offset, optional fraction); none when it is not one.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace kivo
