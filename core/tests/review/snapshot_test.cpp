// Review snapshots of a running capture of a private X screen with the real FFmpeg, in memory and
// on disk: the copy, its layout file, audio rows, filmstrip and per-display videos, the refusals,
// pruning, and the clean-up after a failure.
#include "core/review/snapshot.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/library/media.hpp"
#include "core/review/layout.hpp"
#include "core/review/layout_internal.hpp"
#include "core/tests/engine/engine_test_support.hpp"
#include "testing/region_backend.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using namespace std::chrono_literals;
using kivo::testing::capture_settings;
using kivo::testing::eventually;
using kivo::testing::names_in;
using kivo::testing::ScopedEnv;

namespace {

std::string probe_streams(const fs::path& file) {
    auto run = run_to_completion(Command(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,width", "-of", "csv=p=0", file.string()}));
    return run ? run->out : run.error().message();
}

class Snapshots : public kivo::testing::EngineOnXvfb {
protected:
    Snapshots() : EngineOnXvfb("kivo-snapshots") {}

    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb is needed: " << xvfb_.error();
        EngineOnXvfb::SetUp();
    }

    // One or more regions of the screen with tone audio for system sound and the microphone.
    std::shared_ptr<Engine> start(BufferStorage storage, unsigned regions = 1) {
        Settings settings = capture_settings(60, storage);
        settings.systemAudio = true;
        settings.microphone = "default";
        if (regions > 1) {
            for (unsigned i = 1; i <= regions; ++i) settings.displayIds.push_back(std::to_string(i));
            settings.multiDisplayOutput = MultiDisplayOutput::Separate;
        }
        auto engine = make(settings, std::make_shared<RegionBackend>(RegionBackend::side_by_side(320, 240, regions)));
        auto started = engine->start();
        EXPECT_TRUE(started) << started.error();
        return engine;
    }

    static bool buffered(Engine& engine, double seconds) {
        return eventually([&] { return engine.status().buffered_seconds >= seconds; }, 30s, 100ms);
    }

    static Result<ReviewSnapshot> snapshot(Engine& engine, std::uint32_t limit = kSnapshotLimitSeconds,
                                           std::optional<fs::path> ffprobe = std::nullopt) {
        auto session = engine.current_pipeline();
        if (!session) return AppError::not_capturing();
        const ToolsStatus tools = engine.tools();
        return take_snapshot(*session, *tools.ffmpeg, ffprobe.value_or(*tools.ffprobe), engine.review_dir(), limit);
    }

    static bool pinned(Engine& engine) {
        auto session = engine.current_pipeline();
        return session && !pinned_indices(*session->shared()).empty();
    }
};

class SnapshotModes : public Snapshots, public ::testing::WithParamInterface<BufferStorage> {};

}  // namespace

TEST_P(SnapshotModes, CopiesTheBufferWithItsMediaWhileCaptureGoesOn) {
    auto engine = start(GetParam());
    ASSERT_TRUE(buffered(*engine, 6.0));

    auto taken = snapshot(*engine);
    ASSERT_TRUE(taken) << taken.error();
    const ReviewSnapshot& s = *taken;
    const fs::path review = engine->review_dir();
    EXPECT_EQ(s.path, review / (s.id + ".mp4"));
    EXPECT_TRUE(check_snapshot_id(s.id));
    EXPECT_GE(s.duration_seconds, 4.0);
    // Capture goes on while the snapshot is taken, so the copy may hold more than was buffered
    // when it was asked for; never more than the buffer held when it was cut.
    EXPECT_GE(s.buffered_seconds + 0.5, s.duration_seconds);
    EXPECT_EQ(s.limit_seconds, 600u);
    EXPECT_TRUE(std::regex_match(s.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << s.created_at;
    auto probe = probe_media(engine->tools().ffprobe->string(), s.path);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_NEAR(probe->duration_seconds, s.duration_seconds, 1e-6);
    EXPECT_TRUE(probe->has_audio);

    // One display: one picture, no per-display videos.
    EXPECT_TRUE(s.displays.empty());
    EXPECT_TRUE(s.previews.empty());
    EXPECT_EQ(load_layout(layout_path(review, s.id)), (Layout{{{"1", "Region 1"}}, false, {}}));

    ASSERT_GE(s.filmstrip.size(), 1u);
    EXPECT_LE(s.filmstrip.size(), 14u);
    EXPECT_EQ(probe_streams(s.filmstrip.front()), "video,160\n");

    ASSERT_EQ(s.audio.size(), 2u);
    EXPECT_EQ(s.audio[0].label, "System audio");
    EXPECT_EQ(s.audio[0].kind, "mix");
    EXPECT_EQ(s.audio[1].label, "Microphone");
    EXPECT_EQ(s.audio[1].kind, "microphone");
    for (const auto& track : s.audio) {
        EXPECT_FALSE(track.silent) << track.label;
        EXPECT_EQ(probe_streams(track.path), "audio\n");
        ASSERT_TRUE(track.waveform);
        EXPECT_TRUE(fs::is_regular_file(*track.waveform));
    }
    for (const auto& name : names_in(review)) EXPECT_EQ(name.rfind(s.id, 0), 0u) << name;

    // Capture goes on and nothing stays pinned.
    auto session = engine->current_pipeline();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->error());
    EXPECT_FALSE(pinned(*engine));
    ASSERT_TRUE(engine->stop());
    EXPECT_FALSE(fs::exists(review));  // a stop without a kept snapshot removes the folder
}

INSTANTIATE_TEST_SUITE_P(Storage, SnapshotModes, ::testing::Values(BufferStorage::Memory, BufferStorage::Disk),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

TEST_F(Snapshots, ShortBuffersLimitsAndPruning) {
    auto engine = start(BufferStorage::Memory);
    ASSERT_TRUE(buffered(*engine, 4.0));
    auto session = engine->current_pipeline();
    ASSERT_TRUE(session);

    // A replay length of 0 leaves only the newest segment, under the 2 s a snapshot needs.
    session->shared()->buffer_seconds->store(0);
    auto too_short = snapshot(*engine);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().kind(), AppError::Kind::BufferTooShort);
    EXPECT_TRUE(
        std::regex_match(too_short.error().message(), std::regex(R"(The replay buffer only holds 1\.\d s so far\.)")))
        << too_short.error().message();
    EXPECT_TRUE(names_in(engine->review_dir()).empty());
    session->shared()->buffer_seconds->store(60);

    // A limit of 3 s copies only the newest segments covering it.
    auto first = snapshot(*engine, 3);
    ASSERT_TRUE(first) << first.error();
    EXPECT_GE(first->duration_seconds, 2.5);
    EXPECT_LE(first->duration_seconds, 4.5);
    EXPECT_EQ(first->limit_seconds, 3u);

    auto second = snapshot(*engine, 3);
    ASSERT_TRUE(second) << second.error();
    auto third = snapshot(*engine, 3);
    ASSERT_TRUE(third) << third.error();
    for (const auto& name : names_in(engine->review_dir()))
        EXPECT_TRUE(name.rfind(second->id, 0) == 0 || name.rfind(third->id, 0) == 0) << name;
    EXPECT_TRUE(fs::exists(second->path));
    EXPECT_FALSE(fs::exists(first->path));
    EXPECT_FALSE(pinned(*engine));
    ASSERT_TRUE(engine->stop());
}

TEST_F(Snapshots, AFailingProbeLeavesNoFileOfTheSnapshot) {
    auto engine = start(BufferStorage::Disk);
    ASSERT_TRUE(buffered(*engine, 3.0));
    const fs::path fake = dir_ / "ffprobe-fails";
    ASSERT_TRUE(write_atomic(fake, "#!/bin/sh\necho 'probe broke' >&2\nexit 1\n"));
    fs::permissions(fake, fs::perms::owner_all);

    auto failed = snapshot(*engine, kSnapshotLimitSeconds, fake);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "probe broke");
    EXPECT_TRUE(names_in(engine->review_dir()).empty());
    EXPECT_FALSE(pinned(*engine));
    ASSERT_TRUE(engine->stop());
}

TEST_F(Snapshots, StoppingAndFailedSessionsAreRefused) {
    auto engine = start(BufferStorage::Memory);
    ASSERT_TRUE(buffered(*engine, 2.0));
    auto session = engine->current_pipeline();
    const ToolsStatus tools = engine->tools();
    ASSERT_TRUE(engine->stop());
    auto stopped = take_snapshot(*session, *tools.ffmpeg, *tools.ffprobe, engine->review_dir(), 600);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), AppError::Kind::NotCapturing);
    session.reset();

    ScopedEnv crash("KIVO_CRASH_AFTER", "1.5");
    ASSERT_TRUE(engine->start());
    {
        auto slot = engine->status();
        EXPECT_TRUE(slot.capturing);
    }
    // The failed session is held on to, as a snapshot that started before the failure would.
    std::shared_ptr<Pipeline> failing = engine->current_pipeline();
    ASSERT_TRUE(failing);
    ASSERT_TRUE(eventually([&] { return failing->error().has_value(); }, 20s, 100ms));
    auto failed = take_snapshot(*failing, *tools.ffmpeg, *tools.ffprobe, engine->review_dir(), 600);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Ffmpeg);
    EXPECT_EQ(failed.error().message(), *failing->error());
    // The engine handles the failure on a thread of its own: one restart, which fails the same
    // way, then it gives up. The test ends after that, not while the thread is still at work.
    failing.reset();
    EXPECT_TRUE(eventually([&] { return events_.count("captureStopped") == 1 && events_.last_is_status(); }, 60s));
}

TEST_F(Snapshots, SeparateDisplaysGetTheirOwnVideos) {
    auto engine = start(BufferStorage::Memory, 2);
    ASSERT_TRUE(buffered(*engine, 3.0));
    auto taken = snapshot(*engine);
    ASSERT_TRUE(taken) << taken.error();
    const fs::path review = engine->review_dir();
    EXPECT_EQ(taken->displays, (std::vector<std::string>{"Region 1", "Region 2"}));
    ASSERT_EQ(taken->previews.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const SnapshotPreview& preview = taken->previews[i];
        EXPECT_EQ(preview.display, std::to_string(i + 1));
        EXPECT_EQ(preview.name, "Region " + std::to_string(i + 1));
        EXPECT_EQ(preview.path, review / (taken->id + "-view-" + std::to_string(i) + ".mp4"));
        EXPECT_EQ(probe_streams(preview.path), "video,160\naudio\naudio\n");
    }
    const Layout layout = load_layout(layout_path(review, taken->id));
    EXPECT_TRUE(layout.separate);
    EXPECT_EQ(layout.displays, (std::vector<CapturedDisplay>{{"1", "Region 1"}, {"2", "Region 2"}}));
    EXPECT_TRUE(layout.tiles.empty());
    ASSERT_TRUE(engine->stop());
}
