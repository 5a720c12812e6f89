// FFmpeg's standard error as the capture session reads it.
//
// The capture FFmpeg runs with "-loglevel level+info": every line carries its level, so the
// session can keep warnings and errors for its log (without the level tag, exactly as FFmpeg
// writes them at "-loglevel warning") and still read the one informational line it needs, the
// start time of the first input. That start time is the wall-clock instant of the first grabbed
// frame, which is time 0 on the segment list's clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

class FfmpegLogFilter {
public:
    // Takes the next bytes of FFmpeg's output and answers the part of it that belongs in the log.
    // Lines are judged once complete; a line still incomplete at `finish` is judged then.
    std::string feed(std::string_view bytes);
    std::string finish();

    // The first input's start time in seconds, as FFmpeg printed it, once that line was read.
    std::optional<double> first_input_start() const { return first_start_; }

private:
    std::string judge(std::string_view line);

    std::string pending_;
    std::optional<double> first_start_;
    bool start_seen_ = false;
};

// The monotonic instant of a wall-clock time given in seconds since the epoch, when that time lies
// within a minute of now (an input whose clock is not the wall clock, such as a test source
// starting at 0, gives none).
std::optional<std::chrono::steady_clock::time_point> monotonic_from_wall_clock(double seconds);

}  // namespace kivo
