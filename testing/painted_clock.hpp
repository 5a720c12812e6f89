// A clock painted on an X screen, for tests that check which moment a captured picture shows.
//
// A window in the top-left corner shows the time since the clock started, in milliseconds, as a
// grid of black and white blocks (24 bits and their complement, so a damaged reading is refused).
// It is repainted about every 10 ms. Every paint is logged with the instant before it was sent and
// the instant the X server had done it, so a picture grabbed while value v was shown was grabbed
// no earlier than v and before the next paint was done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

class PaintedClock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr int kBlock = 16;
    static constexpr int kColumns = 8;
    static constexpr int kRows = 6;
    static constexpr int kWidth = kBlock * kColumns;
    static constexpr int kHeight = kBlock * kRows;

    // Opens `display` and starts painting; check `ok()`.
    explicit PaintedClock(const std::string& display);
    ~PaintedClock();
    PaintedClock(const PaintedClock&) = delete;
    PaintedClock& operator=(const PaintedClock&) = delete;

    bool ok() const { return ok_; }
    Instant origin() const { return origin_; }
    double seconds(Instant at) const { return std::chrono::duration<double>(at - origin_).count(); }

    // The instant (as seconds of this clock) by which the paint after the one showing `value_ms`
    // was done: a picture showing `value_ms` was grabbed before it. None for an unknown value.
    std::optional<double> shown_until(std::uint32_t value_ms) const;

    // The value of every frame of a video, read from the clock's corner (none where unreadable).
    static std::vector<std::optional<std::uint32_t>> read_video(const std::filesystem::path& video);

private:
    void run();

    Instant origin_;
    bool ok_ = false;
    void* connection_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint32_t gc_ = 0;
    std::uint8_t depth_ = 24;
    std::atomic<bool> stop_{false};
    std::thread painter_;
    mutable std::mutex log_lock_;
    std::vector<std::pair<std::uint32_t, double>> log_;  // value, seconds by which it was done
};

}  // namespace kivo::testing
