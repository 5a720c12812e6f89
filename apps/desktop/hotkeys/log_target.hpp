// Log lines under a named target ("kivo_lib::hotkeys"): through the logger the program registered
// under that name, else through the sinks of the default logger with the target as the name.
#pragma once

#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace kivo {

template <class... Args>
void log_to(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args&&... args) {
    if (const auto registered = spdlog::get(std::string(target))) {
        registered->log(level, format, std::forward<Args>(args)...);
        return;
    }
    const auto base = spdlog::default_logger();
    if (!base) return;
    spdlog::logger logger(std::string(target), base->sinks().begin(), base->sinks().end());
    logger.set_level(base->level());
    logger.log(level, format, std::forward<Args>(args)...);
}

}  // namespace kivo
