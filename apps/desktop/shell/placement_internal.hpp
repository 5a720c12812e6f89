// What placement.cpp keeps to itself and its tests.
#pragma once

#include <string>

#include "apps/desktop/shell/placement.hpp"

namespace kivo::shell {

// The file text: two-space indent, keys in order, no line feed after the closing brace.
std::string geometry_to_json(const Geometry& geometry);

}  // namespace kivo::shell
