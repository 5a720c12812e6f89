// Log targets: each module logs under its own name ("kivo_lib", "kivo_lib::commands", ...). A target
// the program has not set up logs through the default logger.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace kivo {

inline std::shared_ptr<spdlog::logger> log_target(const std::string& name) {
    if (auto logger = spdlog::get(name)) return logger;
    return spdlog::default_logger();
}

}  // namespace kivo
