// Captures what is logged during one test: "[target][level] message" lines.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace kivo::testing {

// While an object lives, spdlog's default logger is replaced by one that writes to a string
// stream, so a test can search what was logged; the destructor puts the previous logger back, so
// nested captures must end in reverse order.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("[%n][%l] %v");
        auto logger = std::make_shared<spdlog::logger>("kivo_lib", sink);
        // Debug and trace messages fall below this level and are not captured.
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return out_.str(); }
    bool contains(const std::string& line) const { return out_.str().find(line) != std::string::npos; }
    void clear() { out_.str(""); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kivo::testing
