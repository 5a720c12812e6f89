// Collects what one log target writes, for tests that check log lines and their order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace kivo::testing {

class LogCapture {
public:
    // Registers (or takes over) the logger of `target`.
    explicit LogCapture(const std::string& target) {
        sink_ = std::make_shared<Sink>();
        if (auto existing = spdlog::get(target)) spdlog::drop(target);
        auto logger = std::make_shared<spdlog::logger>(target, sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    // "warn: text" lines, in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    void clear() {
        std::lock_guard lock(sink_->lines_mutex);
        sink_->lines.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace kivo::testing
