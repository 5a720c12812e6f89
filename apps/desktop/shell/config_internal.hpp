// What config.cpp keeps to itself and its tests.
#pragma once

#include <span>

#include "apps/desktop/shell/config.hpp"

namespace kivo::shell {

// The shell commands the page calls, each with the window that may call it.
std::span<const AllowedCommand> allowed_shell_commands();

}  // namespace kivo::shell
