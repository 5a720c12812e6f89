// Log targets: each module logs under its own name ("kivo_lib", "kivo_lib::commands", ...): through
// the logger the program registered under that name, else through the default logger's sinks with
// the target as the logger's name.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace kivo {

inline std::shared_ptr<spdlog::logger> log_target(const std::string& name) {
    if (auto logger = spdlog::get(name)) return logger;
    const auto base = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    logger->set_level(base->level());
    return logger;
}

}  // namespace kivo
