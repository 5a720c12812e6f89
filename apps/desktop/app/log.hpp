// Log targets: each module logs under its own name ("kivo_lib", "kivo_lib::commands", ...).
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kivo {

// The logger the program registered under the target's name; else one made on first use with the
// default logger's sinks, level and flush level and registered, so that later lines reuse it.
std::shared_ptr<spdlog::logger> log_target(std::string_view name);

}  // namespace kivo
