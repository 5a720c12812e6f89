// What error.cpp keeps to itself and its tests.
#pragma once

#include "core/base/error.hpp"

namespace kivo {

std::string append_hint(std::string_view message, std::optional<std::string_view> hint);

}  // namespace kivo
