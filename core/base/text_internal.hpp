// What text.cpp keeps to itself and its tests.
#pragma once

#include "core/base/text.hpp"

namespace kivo {

// Parses the whole text as a number; none when any character is left over.
std::optional<long long> parse_int(std::string_view text);

}  // namespace kivo
