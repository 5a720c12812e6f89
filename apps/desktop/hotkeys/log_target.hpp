// Log lines under a named target ("kivo_lib::hotkeys"): written through the sinks of the default
// logger, whatever they are at the time, with the target as the logger's name.
#pragma once

#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace kivo {

template <class... Args>
void log_to(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args&&... args) {
    const auto base = spdlog::default_logger();
    if (!base) return;
    spdlog::logger logger(std::string(target), base->sinks().begin(), base->sinks().end());
    logger.set_level(base->level());
    logger.log(level, format, std::forward<Args>(args)...);
}

}  // namespace kivo
