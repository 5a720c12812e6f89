// What ulid.cpp keeps to itself and its tests.
#pragma once

#include "core/base/ulid.hpp"

namespace kivo {

// A new ULID: time-ordered, and strictly increasing within one process.
Ulid new_ulid();

// Parses 26 Crockford base-32 characters in either letter case; none for anything else.
std::optional<Ulid> parse_ulid(std::string_view text);

}  // namespace kivo
