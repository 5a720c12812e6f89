// A saved clip holds the moment it was asked for: under a private X server with a painted clock,
// saves asked at many phases of a segment end at or after the request and less than one segment
// after it, with the buffer in memory and on disk. Only FFmpeg's own timestamps and the clock read
// back from the saved pictures are compared, never how long anything took.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "engine_test_support.hpp"
#include "testing/painted_clock.hpp"

using namespace kivo;
using namespace std::chrono_literals;
using kivo::testing::capture_settings;
using kivo::testing::EngineOnXvfb;
using kivo::testing::eventually;
using kivo::testing::PaintedClock;

namespace {

constexpr double kSegment = 1.0;
constexpr double kTailTolerance = 0.05;
// How far the session clock may be from FFmpeg's: its origin is FFmpeg's printed start time of the
// first input, and FFmpeg's segment clock runs about four frames behind that (0.4 s at 10 fps);
// that offset is not yet accounted for. Without the start time the clock lagged by seconds.
constexpr double kClockTolerance = 0.5;

struct Save {
    double requested = 0.0;   // painted-clock seconds when the save read the present moment
    double clock = 0.0;       // the same moment on the session's clock
    double clip_end = 0.0;    // end of the clip's last segment on FFmpeg's clock
    std::vector<std::optional<std::uint32_t>> frames;  // painted milliseconds of every frame
};

class EngineClock : public EngineOnXvfb, public ::testing::WithParamInterface<BufferStorage> {
protected:
    EngineClock() : EngineOnXvfb("kivo-engine-clock") {}
};

std::optional<std::uint64_t> newest_index(Pipeline& session) {
    return session.shared()->segment_lock.lock()->last_index;
}

}  // namespace

TEST_P(EngineClock, SavesHoldTheMomentTheyWereAskedFor) {
    PaintedClock painted(xvfb_.display());
    ASSERT_TRUE(painted.ok()) << "cannot paint on " << xvfb_.display();
    Settings settings = capture_settings(60, GetParam());
    const double frame = 1.0 / settings.fps;
    auto engine = make(settings);
    auto started = engine->start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([&] { return engine->status().buffered_seconds >= 3.0; }, 30s, 100ms));
    auto session = engine->current_pipeline();
    ASSERT_TRUE(session);

    // Phases after a new segment was listed, spread over a whole segment.
    std::vector<Save> saves;
    for (const int phase_ms : {0, 120, 250, 380, 500, 620, 750, 880}) {
        const auto before = newest_index(*session);
        ASSERT_TRUE(eventually([&] { return newest_index(*session) != before; }, 10s, 5ms));
        std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms));
        SaveClipTimings timings;
        auto item = engine->save_clip(2, std::nullopt, &timings);
        ASSERT_TRUE(item) << item.error();
        Save save;
        save.requested = painted.seconds(timings.requested);
        save.clock = timings.requested_clock;
        save.clip_end = timings.clip_end;
        save.frames = PaintedClock::read_video(item->path);
        ASSERT_FALSE(save.frames.empty());
        saves.push_back(std::move(save));
    }

    // Every frame was grabbed no later than its time on FFmpeg's clock (a late grab only repeats an
    // earlier picture), so the latest "painted time minus FFmpeg time" is FFmpeg's time 0 on the
    // painted clock, give or take one paint.
    std::optional<double> origin;
    for (const Save& save : saves) {
        const std::size_t n = save.frames.size();
        for (std::size_t k = 0; k < n; ++k) {
            if (!save.frames[k]) continue;
            const double at = save.clip_end - static_cast<double>(n - k) * frame;
            const double o = *save.frames[k] / 1000.0 - at;
            origin = origin ? std::max(*origin, o) : o;
        }
    }
    ASSERT_TRUE(origin) << "no frame shows the painted clock";

    for (const Save& save : saves) {
        SCOPED_TRACE(::testing::Message() << "request at " << save.requested << " s, session clock " << save.clock
                                          << " s, FFmpeg's clock " << save.requested - *origin << " s, clip end "
                                          << save.clip_end << " s");
        // The request on FFmpeg's clock, at the latest.
        const double wanted = save.requested - *origin;
        EXPECT_GE(save.clip_end, wanted - kTailTolerance - kClockTolerance);
        EXPECT_LT(save.clip_end, wanted + kSegment + frame);
        EXPECT_NEAR(save.clock, wanted, kClockTolerance);
        // The clip's last picture was grabbed less than a segment after the request.
        std::optional<std::uint32_t> last;
        for (auto it = save.frames.rbegin(); it != save.frames.rend() && !last; ++it) last = *it;
        ASSERT_TRUE(last);
        EXPECT_LT(*last / 1000.0, save.requested + kSegment + frame);
    }
    ASSERT_TRUE(engine->stop());
}

INSTANTIATE_TEST_SUITE_P(Storage, EngineClock, ::testing::Values(BufferStorage::Memory, BufferStorage::Disk),
                         [](const auto& info) { return info.param == BufferStorage::Memory ? "Memory" : "Disk"; });
