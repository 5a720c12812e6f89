/*
 * Finds a logger by name, or builds one that shares the default logger's sinks and registers it
 * for the next caller.
 */
#include "apps/desktop/app/log.hpp"

#include <string>

namespace kivo {

std::shared_ptr<spdlog::logger> log_target(std::string_view name) {
    const std::string target(name);
    if (auto found = spdlog::get(target)) return found;
    const auto base = spdlog::default_logger();
    auto made = std::make_shared<spdlog::logger>(target, base->sinks().begin(), base->sinks().end());
    made->set_level(base->level());
    made->flush_on(base->flush_level());
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {  // another thread registered it first
        // The winner's logger is used, so threads racing on one name end up sharing it.
        if (auto found = spdlog::get(target)) return found;
    }
    return made;
}

}  // namespace kivo
