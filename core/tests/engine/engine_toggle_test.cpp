// The engine's toggles on a private Xvfb screen with the real FFmpeg: capture and a recording
// switched on and off by the one call, and toggles from several threads at once, which the engine
// decides one after the other (never two starts that both saw capture stopped).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/engine/engine.hpp"
#include "engine_test_support.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using kivo::testing::capture_settings;
using kivo::testing::EngineOnXvfb;
using kivo::testing::eventually;
using kivo::testing::start_on_a_loaded_machine;

namespace {

class EngineToggle : public EngineOnXvfb {
protected:
    EngineToggle() : EngineOnXvfb("kivo-engine-toggle") {}

    // Waits until the running recording has written its second one-second part.
    static bool recorded_two_parts(Engine& engine) {
        auto session = engine.current_pipeline();
        if (!session) return false;
        return eventually([&] { return fs::exists(session->session_dir() / "parts" / "part_0002.ts"); });
    }
};

}  // namespace

TEST_F(EngineToggle, CaptureAndRecordingSwitchOnAndOff) {
    auto engine = make(capture_settings(30, BufferStorage::Memory));
    engine->set_part_seconds(1);

    // Idle: the capture toggle starts capture.
    auto on = start_on_a_loaded_machine([&] { return engine->toggle_capture(); });
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->capturing);
    EXPECT_FALSE(on->recording);

    // Capturing: the recording toggle starts a recording, then finishes it into the library while
    // capture goes on.
    auto recording = engine->toggle_recording();
    ASSERT_TRUE(recording) << recording.error();
    EXPECT_TRUE(recording->capturing);
    EXPECT_TRUE(recording->recording);
    ASSERT_TRUE(recorded_two_parts(*engine));
    events_.clear();
    auto finished = engine->toggle_recording();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_TRUE(finished->capturing);
    EXPECT_FALSE(finished->recording);
    EXPECT_EQ(events_.recordings().size(), 1u);
    EXPECT_TRUE(events_.last_is_status());

    // Capturing: the capture toggle stops it.
    auto off = engine->toggle_capture();
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(off->capturing);
    EXPECT_FALSE(engine->status().capturing);

    // Idle: the recording toggle starts capture with the recording; the capture toggle then stops
    // both and the recording is saved.
    auto both = start_on_a_loaded_machine([&] { return engine->toggle_recording(); });
    ASSERT_TRUE(both) << both.error();
    EXPECT_TRUE(both->capturing);
    EXPECT_TRUE(both->recording);
    ASSERT_TRUE(recorded_two_parts(*engine));
    events_.clear();
    auto stopped = engine->toggle_capture();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->capturing);
    EXPECT_FALSE(stopped->recording);
    EXPECT_EQ(events_.count("recordingSaved"), 1u);
    EXPECT_EQ(engine->stop().error().kind(), AppError::Kind::NotCapturing);
}

// Four toggles released at once: each is decided against what the one before it left, so every one
// succeeds (a start that saw capture stopped never meets a start that came first), the starts and
// stops alternate, and the engine ends where it began. A start may miss FFmpeg's first picture on a
// loaded machine; such a toggle changes nothing and the others still alternate around it.
TEST_F(EngineToggle, TogglesFromManyThreadsAtOnceAreDecidedOneAfterTheOther) {
    auto engine = make(capture_settings(30, BufferStorage::Memory));
    constexpr std::size_t kThreads = 4;
    std::vector<Result<EngineStatus>> answers(kThreads, AppError::invalid("not run"));
    {
        std::latch go(kThreads);
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                answers[i] = engine->toggle_capture();
            });
    }
    std::size_t starts = 0, stops = 0;
    for (const auto& answer : answers) {
        if (!answer) {
            EXPECT_TRUE(answer.error().message().starts_with("FFmpeg produced no video within"))
                << answer.error().message();
            continue;
        }
        ++(answer->capturing ? starts : stops);
    }
    EXPECT_GE(starts, 1u);
    EXPECT_TRUE(starts == stops || starts == stops + 1) << starts << " starts, " << stops << " stops";
    EXPECT_EQ(engine->status().capturing, starts > stops);
}
