// A saved clip holds the moment it was asked for: under a private X server with a painted clock,
// saves asked at many phases of a segment end at or after the request and less than one segment
// after it, with the buffer in memory and on disk (two sessions capturing the same screen at once),
// early in the sessions and again after minutes of capture. Only FFmpeg's own timestamps and the
// clock read back from the saved pictures are compared, never how long anything took.
//
// KIVO_CLOCK_LATE_SECONDS sets how long the sessions run before the late saves (default 120).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/engine/engine.hpp"
#include "engine_test_support.hpp"
#include "testing/painted_clock.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using namespace std::chrono_literals;
using kivo::testing::capture_settings;
using kivo::testing::engine_config;
using kivo::testing::EngineOnXvfb;
using kivo::testing::Events;
using kivo::testing::eventually;
using kivo::testing::PaintedClock;
using kivo::testing::TempDir;

namespace {

constexpr double kSegment = 1.0;
// How far the clock derived from the pictures may put FFmpeg's time 0 after the session's own: the
// painter's period and the time a paint takes to land.
constexpr double kPaintSlack = 0.03;
constexpr int kPhasesMs[] = {0, 170, 340, 500, 670, 840};
// On a busy machine FFmpeg stamps a grab a little after the frame's due time, so a segment can end
// that much after a whole number of frames: the bounds measured in frames allow for it.
constexpr double kLateStamp = 0.01;

struct Save {
    int phase_ms = 0;
    double requested = 0.0;                            // painted-clock seconds when the save read the present moment
    double clock = 0.0;                                // the same moment on the session's clock
    double clip_end = 0.0;                             // end of the clip's last segment on FFmpeg's clock
    std::vector<std::optional<std::uint32_t>> frames;  // painted milliseconds of every frame
};

struct Series {
    std::vector<Save> saves;
    std::string error;  // the first failure, when the series could not be taken
};

double late_seconds() {
    if (const char* text = std::getenv("KIVO_CLOCK_LATE_SECONDS"))
        if (const auto value = parse_double(text); value && *value > 0.0) return *value;
    return 120.0;
}

std::optional<std::uint64_t> newest_index(Pipeline& session) { return session.newest_segment_index(); }

// Saves a 2 s clip at each phase after a newly listed segment.
Series save_at_phases(Engine& engine, const PaintedClock& painted) {
    Series series;
    auto session = engine.current_pipeline();
    if (!session) return {{}, "not capturing"};
    for (const int phase_ms : kPhasesMs) {
        const auto before = newest_index(*session);
        if (!eventually([&] { return newest_index(*session) != before; }, 10s, std::chrono::milliseconds(2)))
            return {std::move(series.saves), "no new segment"};
        std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms));
        SaveClipTimings timings;
        auto item = engine.save_clip(2, std::nullopt, &timings);
        if (!item) return {std::move(series.saves), error_message(item.error())};
        Save save;
        save.phase_ms = phase_ms;
        save.requested = painted.seconds(timings.requested);
        save.clock = timings.requested_clock;
        save.clip_end = timings.clip_end;
        save.frames = PaintedClock::read_video(item->path);
        if (save.frames.empty()) return {std::move(series.saves), "no frames in " + item->path.string()};
        series.saves.push_back(std::move(save));
    }
    return series;
}

// The checks, for the saves of one session.
void check_saves(const std::vector<Save>& saves, const PaintedClock& painted, double frame) {
    ASSERT_FALSE(saves.empty());
    // A frame is grabbed right after FFmpeg stamps it, and before the paint that followed the one it
    // shows was done; so FFmpeg's time 0 lies, on the painted clock, before every frame's "paint
    // done after it minus its FFmpeg time". The smallest of these is close to time 0.
    std::optional<double> latest_origin;
    for (const Save& save : saves) {
        const std::size_t n = save.frames.size();
        for (std::size_t k = 0; k < n; ++k) {
            // A picture repeated in a later frame (FFmpeg filling a late grab's place) tells nothing.
            if (!save.frames[k] || (k > 0 && save.frames[k - 1] == save.frames[k])) continue;
            const auto until = painted.shown_until(*save.frames[k]);
            if (!until) continue;
            const double at = save.clip_end - static_cast<double>(n - k) * frame;
            latest_origin = latest_origin ? std::min(*latest_origin, *until - at) : *until - at;
        }
    }
    ASSERT_TRUE(latest_origin) << "no frame shows the painted clock";

    for (const Save& save : saves) {
        SCOPED_TRACE(::testing::Message() << "save " << save.phase_ms << " ms after a new segment: request at "
                                          << save.requested << " s, session clock " << save.clock << " s, clip end "
                                          << save.clip_end << " s (FFmpeg's clock)");
        // The session's clock does not run behind FFmpeg's: a lagging clock ends clips early.
        EXPECT_GE(save.clock, save.requested - *latest_origin - kPaintSlack);
        // On FFmpeg's clock the clip ends at or after the request, and less than a segment after it.
        EXPECT_GE(save.clip_end, save.clock - kMomentTolerance);
        EXPECT_LT(save.clip_end, save.clock + kSegment + frame + kLateStamp);

        // From the pictures alone: the clip's last picture was grabbed no earlier than a frame before
        // the request (it shows the moment asked for) and less than a segment after it.
        std::optional<std::uint32_t> last;
        for (auto it = save.frames.rbegin(); it != save.frames.rend() && !last; ++it) last = *it;
        ASSERT_TRUE(last) << "the last pictures are unreadable";
        const auto last_until = painted.shown_until(*last);
        ASSERT_TRUE(last_until) << "the painted clock never showed " << *last << " ms";
        EXPECT_GE(*last_until, save.requested - frame - kLateStamp) << "the last picture shows " << *last << " ms";
        EXPECT_LT(*last / 1000.0, save.requested + kSegment + frame + kLateStamp)
            << "the last picture shows " << *last << " ms";
    }
}

class EngineClock : public EngineOnXvfb {
protected:
    EngineClock() : EngineOnXvfb("kivo-engine-clock") {}
};

}  // namespace

TEST_F(EngineClock, SavesHoldTheMomentTheyWereAskedForEarlyAndLateInMemoryAndOnDisk) {
    PaintedClock painted(xvfb_.display());
    ASSERT_TRUE(painted.ok()) << "cannot paint on " << xvfb_.display();
    const Settings memory_settings = capture_settings(60, BufferStorage::Memory);
    const double frame = 1.0 / memory_settings.fps;
    auto memory = make(memory_settings);
    TempDir disk_dir("kivo-engine-clock-disk");
    Events disk_events;
    auto disk = Engine::create(engine_config(disk_dir.path(), disk_events, capture_settings(60, BufferStorage::Disk)));
    ASSERT_TRUE(memory->start());
    ASSERT_TRUE(disk->start());
    ASSERT_TRUE(memory->current_pipeline()->in_memory());
    ASSERT_FALSE(disk->current_pipeline()->in_memory());

    auto both = [&](const char* when) {
        SCOPED_TRACE(when);
        auto on_disk = std::async(std::launch::async, [&] { return save_at_phases(*disk, painted); });
        const Series in_memory = save_at_phases(*memory, painted);
        const Series from_disk = on_disk.get();
        {
            SCOPED_TRACE("memory");
            ASSERT_TRUE(in_memory.error.empty()) << in_memory.error;
            check_saves(in_memory.saves, painted, frame);
        }
        {
            SCOPED_TRACE("disk");
            ASSERT_TRUE(from_disk.error.empty()) << from_disk.error;
            check_saves(from_disk.saves, painted, frame);
        }
    };

    ASSERT_TRUE(eventually(
        [&] { return memory->status().buffered_seconds >= 3.0 && disk->status().buffered_seconds >= 3.0; }, 30s));
    both("early");

    const double late = late_seconds();
    for (const auto& engine : {memory, disk}) {
        auto session = engine->current_pipeline();
        ASSERT_TRUE(session);
        ASSERT_TRUE(eventually([&] { return capture_clock(*session->shared()) >= late; },
                               std::chrono::seconds(static_cast<long>(late) + 60), 1s));
    }
    both("late");

    ASSERT_TRUE(memory->stop());
    ASSERT_TRUE(disk->stop());
}
