// The capture FFmpeg's output as the session keeps it: warnings and errors without their level tag,
// informational lines dropped, and the first input's start time read from them.
#include "core/buffer/ffmpeg_log.hpp"

#include <gtest/gtest.h>

using kivo::FfmpegLogFilter;

TEST(FfmpegLogFilter, KeepsWarningsAndErrorsAndReadsTheFirstStartTime) {
    FfmpegLogFilter filter;
    std::string kept;
    const std::string output =
        "[info] Input #0, x11grab, from ':5':\n"
        "[info]   Duration: N/A, start: 1712345678.250000, bitrate: 147456 kb/s\n"
        "[info] Input #1, f32le, from 'audio-1':\n"
        "[info]   Duration: N/A, start: 3.000000, bitrate: 3072 kb/s\n"
        "[segment @ 0x55] [info] Opening 'seg_00000000.ts' for writing\n"
        "[x11grab @ 0x56] [warning] Thread message queue blocking\n"
        "[error] Conversion failed!\n"
        "untagged line\n"
        "[fatal] cut short";
    // Fed in awkward pieces: lines are judged only once complete.
    for (std::size_t at = 0; at < output.size(); at += 7) kept += filter.feed(output.substr(at, 7));
    EXPECT_EQ(kept, "[x11grab @ 0x56] Thread message queue blocking\nConversion failed!\nuntagged line\n");
    EXPECT_EQ(filter.finish(), "cut short");
    ASSERT_TRUE(filter.first_input_start());
    EXPECT_DOUBLE_EQ(*filter.first_input_start(), 1712345678.25);
}

TEST(FfmpegLogFilter, WallClockTimesFarFromNowAreNotTaken) {
    EXPECT_FALSE(kivo::monotonic_from_wall_clock(0.0));  // a test source starting at 0
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto past = kivo::monotonic_from_wall_clock(now - 2.0);
    ASSERT_TRUE(past);
    EXPECT_LT(*past, std::chrono::steady_clock::now());
}
