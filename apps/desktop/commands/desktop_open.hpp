// Handing a folder or a link to the desktop's opener.
#pragma once

#include <string>

#include "core/base/result.hpp"

namespace kivo::commands {

// Starts "xdg-open" with the one argument and the program's own standard streams, without waiting
// for it; a background thread reaps it. Io when it cannot be started.
Status open_with_desktop(const std::string& argument);

}  // namespace kivo::commands
