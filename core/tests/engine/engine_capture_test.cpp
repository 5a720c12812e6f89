// The engine capturing a private Xvfb screen with the real FFmpeg: start, clip saves from the
// buffer in memory and on disk, refusals while running, stop; and two regions of one screen as
// two displays for separate and combined clips.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/buffer/capture_start.hpp"
#include "core/engine/engine.hpp"
#include "core/library/media.hpp"
#include "engine_test_support.hpp"
#include "testing/env.hpp"
#include "testing/region_backend.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using namespace std::chrono_literals;
using kivo::testing::capture_settings;
using kivo::testing::EngineOnXvfb;
using kivo::testing::eventually;
using kivo::testing::ScopedEnv;
using kivo::testing::slurp;
using kivo::testing::succeeded;
using kivo::testing::TempDir;

namespace {

class EngineCapture : public EngineOnXvfb {
protected:
    EngineCapture() : EngineOnXvfb("kivo-engine-capture") {}

    static Settings small(BufferStorage storage) { return capture_settings(60, storage); }

    // Waits until the buffer holds at least this much.
    static bool buffered(Engine& engine, double seconds) {
        return eventually([&] { return engine.status().buffered_seconds >= seconds; }, 20s, 100ms);
    }
    // The item's thumbnail is a 480-pixel-wide still in the library's thumbnail folder, and no
    // still made on the way is left beside it.
    static void expect_thumbnail(const LibraryItem& item) {
        ASSERT_TRUE(item.thumbnail) << item.id;
        EXPECT_EQ(*item.thumbnail, item.path.parent_path().parent_path() / "thumbs" / (item.id + ".jpg"));
        auto still = probe_media("ffprobe", *item.thumbnail);
        ASSERT_TRUE(still) << still.error();
        EXPECT_EQ(still->width, 480u);
        for (const auto& entry : fs::directory_iterator(item.thumbnail->parent_path()))
            EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp.jpg")) << entry.path();
    }
};

class EngineCaptureModes : public EngineCapture, public ::testing::WithParamInterface<BufferStorage> {};

}  // namespace

TEST_P(EngineCaptureModes, StartSaveRefuseStop) {
    auto engine = make(small(GetParam()));
    auto started = engine->start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->capturing);
    EXPECT_EQ(started->buffer_storage, GetParam() == BufferStorage::Memory ? "memory" : "disk");
    EXPECT_EQ(started->encoder, "libx264");
    EXPECT_EQ(started->displays.size(), 1u);
    const fs::path session_dir = engine->current_pipeline()->session_dir();

    auto again = engine->start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::AlreadyCapturing);

    // A restart-only change is refused while capturing; the file on disk stays as it was.
    ASSERT_TRUE(engine->apply_settings(engine->settings()));
    const std::string before = slurp(engine->settings_path());
    Settings faster = engine->settings();
    faster.fps = 30;
    auto refused = engine->apply_settings(faster);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string(kStopCaptureFirst));
    EXPECT_EQ(slurp(engine->settings_path()), before);
    EXPECT_EQ(engine->settings().fps, 10u);

    ASSERT_TRUE(buffered(*engine, 4.5));
    auto short_buffer = engine->save_clip(30);
    ASSERT_FALSE(short_buffer);
    EXPECT_EQ(short_buffer.error().kind(), AppError::Kind::BufferTooShort);
    EXPECT_EQ(short_buffer.error().message().rfind("The replay buffer only holds ", 0), 0u);

    events_.clear();
    auto clip = engine->save_clip(3);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->kind, ItemKind::Clip);
    EXPECT_EQ(clip->path.parent_path(), dir_ / "library" / "clips");
    EXPECT_EQ(clip->path.filename(), clip->id + ".mp4");
    EXPECT_GE(clip->duration_seconds, 2.5);
    EXPECT_LE(clip->duration_seconds, 4.0);
    EXPECT_EQ(clip->width, 320u);
    EXPECT_FALSE(fs::exists(clip->path.string() + ".tmp"));
    expect_thumbnail(*clip);
    auto probed = probe_media("ffprobe", clip->path);
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_GE(probed->duration_seconds, 2.5);
    EXPECT_LE(probed->duration_seconds, 4.0);
    EXPECT_NE(slurp(dir_ / "library" / "library.json").find(clip->id), std::string::npos);
    // One announcement: the clipSaved event carries the item, no libraryChanged beside it.
    EXPECT_EQ(events_.types(), (std::vector<std::string>{"clipSaved"}));
    EXPECT_EQ(events_.saved().front(), *clip);

    auto none = engine->save_clip(0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "A clip must be at least 1 second long.");
    auto unknown = engine->save_clip(3, std::vector<std::string>{"X"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "Display X is not being captured, so it cannot be saved. Choose among the displays being captured.");

    events_.clear();
    auto stopped = engine->stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->capturing);
    EXPECT_FALSE(fs::exists(session_dir));
    {
        std::lock_guard lock(events_.mutex);
        ASSERT_FALSE(events_.list.empty());
        EXPECT_TRUE(std::holds_alternative<EngineEvent::Status>(events_.list.back().event));
    }
    auto twice = engine->stop();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), AppError::Kind::NotCapturing);
}

INSTANTIATE_TEST_SUITE_P(Storage, EngineCaptureModes, ::testing::Values(BufferStorage::Memory, BufferStorage::Disk),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

TEST_F(EngineCapture, TwoDisplaysSeparateThenCombinedWithOneChosen) {
    auto backend = std::make_shared<RegionBackend>(RegionBackend::side_by_side(320, 240, 2));
    Settings settings = small(BufferStorage::Memory);
    settings.displayIds = {"1", "2"};
    settings.multiDisplayOutput = MultiDisplayOutput::Separate;
    settings.systemAudio = true;  // the regions backend records a tone for it
    auto engine = make(settings, backend);

    auto started = engine->start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->displays, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(started->can_choose_displays);
    EXPECT_EQ(started->audio_tracks, std::vector<std::string>{"System audio"});
    ASSERT_TRUE(buffered(*engine, 3.0));

    events_.clear();
    auto first = engine->save_clip(2);
    ASSERT_TRUE(first) << first.error();
    const auto saved = events_.saved();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(events_.types(), (std::vector<std::string>{"clipSaved", "clipSaved"}));
    EXPECT_EQ(saved[0], *first);
    const std::string base = saved[0].title.substr(0, saved[0].title.find(" \u2014 "));
    EXPECT_EQ(base.rfind("Clip ", 0), 0u);
    EXPECT_EQ(saved[0].title, base + " \u2014 Region 1");
    EXPECT_EQ(saved[1].title, base + " \u2014 Region 2");
    for (const auto& item : saved) {
        EXPECT_EQ(item.width, 160u);
        EXPECT_EQ(item.height, 240u);
        EXPECT_TRUE(item.has_audio);
        expect_thumbnail(item);
    }
    ASSERT_TRUE(engine->stop());

    // Combined into one picture; asking for the second region crops its tile out.
    Settings combined = engine->settings();
    combined.multiDisplayOutput = MultiDisplayOutput::Combined;
    ASSERT_TRUE(engine->apply_settings(combined));
    ASSERT_TRUE(succeeded(engine->start()));
    ASSERT_TRUE(buffered(*engine, 3.0));
    events_.clear();
    auto cropped = engine->save_clip(2, std::vector<std::string>{"2", "2"});
    ASSERT_TRUE(cropped) << cropped.error();
    EXPECT_EQ(events_.saved().size(), 1u);
    EXPECT_EQ(cropped->width, 160u);
    EXPECT_EQ(cropped->height, 240u);
    expect_thumbnail(*cropped);
    EXPECT_EQ(cropped->title.substr(cropped->title.size() - std::string(" \u2014 Region 2").size()),
              " \u2014 Region 2");

    auto whole = engine->save_clip(2, std::vector<std::string>{"1", "2"});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->width, 320u);
    EXPECT_EQ(whole->title.find(" \u2014 "), std::string::npos);
    ASSERT_TRUE(engine->stop());
}

TEST_F(EngineCapture, AFailedSessionIsGivenUpAndReported) {
    ScopedEnv crash("KIVO_CRASH_AFTER", "1.5");
    auto engine = make(small(BufferStorage::Memory));
    ASSERT_TRUE(succeeded(engine->start()));
    eventually([&] { return events_.count("captureStopped") > 0; }, 20s, 100ms);
    EXPECT_EQ(engine->current_pipeline(), nullptr);
    const EngineStatus status = engine->status();
    EXPECT_FALSE(status.capturing);
    ASSERT_TRUE(status.error);
    EXPECT_NE(status.error->find("Simulated failure"), std::string::npos);
    {
        std::lock_guard lock(events_.mutex);
        ASSERT_GE(events_.list.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<EngineEvent::Status>(events_.list.back().event));
    }
    // Nothing is left to stop, and the failed session's folder is gone.
    EXPECT_EQ(engine->stop().error().kind(), AppError::Kind::NotCapturing);
    EXPECT_FALSE(fs::exists(engine->sessions_dir()) && !fs::is_empty(engine->sessions_dir()));
}

TEST_F(EngineCapture, DroppingTheEngineStopsCaptureAndRemovesTheSession) {
    auto engine = make(small(BufferStorage::Disk));
    // A leftover buffer of an earlier run (no recording in it) goes at the first start.
    const fs::path leftover = engine->sessions_dir() / "session-01leftover";
    fs::create_directories(leftover);
    std::ofstream(leftover / "seg_00000000.ts") << "x";
    ASSERT_TRUE(succeeded(engine->start()));
    EXPECT_FALSE(fs::exists(leftover));
    const fs::path session_dir = engine->current_pipeline()->session_dir();
    const pid_t ffmpeg = engine->current_pipeline()->ffmpeg_pid();
    ASSERT_TRUE(fs::exists(session_dir));
    engine.reset();
    EXPECT_FALSE(fs::exists(session_dir));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(ffmpeg) + "/cmdline") &&
                 slurp("/proc/" + std::to_string(ffmpeg) + "/cmdline").find("x11grab") != std::string::npos);
}

TEST_F(EngineCapture, StoppingKeepsOnlyTheKeptSnapshotsFiles) {
    auto engine = make(small(BufferStorage::Memory));
    const fs::path review = engine->review_dir();
    fs::create_directories(review);
    for (const char* name : {"01AAA.mp4", "01AAA-layout.json", "01BBB.mp4", "stray.txt"})
        std::ofstream(review / name) << "x";

    ASSERT_TRUE(succeeded(engine->start()));
    ReviewSnapshot kept;
    kept.id = "01AAA";
    kept.path = review / "01AAA.mp4";
    ASSERT_TRUE(engine->stop(kept));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(review)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"01AAA-layout.json", "01AAA.mp4"}));
    EXPECT_EQ(engine->kept_snapshot(), kept);

    ASSERT_TRUE(succeeded(engine->start()));
    ASSERT_TRUE(engine->stop());
    EXPECT_FALSE(fs::exists(review));
    EXPECT_FALSE(engine->kept_snapshot());
}

namespace {

// An FFmpeg that runs the installed one, except that a clip save's run (it reads a concat list)
// first marks that it started and then, while the folder named in `hold_file` exists, waits for it
// to go (at most 30 s).
fs::path held_save_ffmpeg(const fs::path& dir, const fs::path& hold_file, const fs::path& started) {
    const fs::path path = dir / "ffmpeg";
    std::ofstream(path)
        << "#!/bin/sh\n"
           "case \"$*\" in *concatf:*)\n"
           "  : > '"
        << started.string()
        << "'\n"
           "  held=$(cat '"
        << hold_file.string()
        << "' 2>/dev/null)\n"
           "  i=0\n"
           "  while [ -n \"$held\" ] && [ -d \"$held\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done;;\n"
           "esac\n"
           "exec ffmpeg \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

}  // namespace

// A clip save from the disk buffer racing a stop: the stop removes the session folder under the
// save. The save answers that capture is not running (or, when it won the race, a good clip), never
// FFmpeg's own text, and nothing makes the session folder again.
TEST_F(EngineCapture, AClipSaveRacingAStopAnswersNotCapturing) {
    TempDir tools("kivo-held-ffmpeg");
    const fs::path hold_file = tools / "hold";
    const fs::path started = tools / "save-started";
    Settings settings = small(BufferStorage::Disk);
    settings.ffmpegPath = held_save_ffmpeg(tools.path(), hold_file, started);
    auto engine = make(settings);

    // The stop lands while the save's FFmpeg is about to read the list in the session folder.
    ASSERT_TRUE(succeeded(engine->start()));
    fs::path session_dir = engine->current_pipeline()->session_dir();
    std::ofstream(hold_file) << session_dir.string();
    ASSERT_TRUE(buffered(*engine, 3.0));
    Result<LibraryItem> saved = AppError::invalid("not saved");
    std::jthread saver([&] { saved = engine->save_clip(2); });
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    ASSERT_TRUE(engine->stop());
    saver.join();
    ASSERT_FALSE(saved) << "a clip from a removed session folder";
    EXPECT_EQ(saved.error().kind(), AppError::Kind::NotCapturing) << saved.error().message();
    EXPECT_FALSE(fs::exists(session_dir));

    // A free race: the stop follows the start of the save's FFmpeg at once.
    fs::remove(started);
    std::ofstream(hold_file, std::ios::trunc).flush();
    ASSERT_TRUE(succeeded(engine->start()));
    session_dir = engine->current_pipeline()->session_dir();
    ASSERT_TRUE(buffered(*engine, 3.0));
    saver = std::jthread([&] { saved = engine->save_clip(2); });
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 30s, 1ms));
    ASSERT_TRUE(engine->stop());
    saver.join();
    if (saved) {
        auto probed = probe_media("ffprobe", saved->path);
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_GE(probed->duration_seconds, 1.5);
    } else {
        EXPECT_EQ(saved.error().kind(), AppError::Kind::NotCapturing) << saved.error().message();
    }
    EXPECT_FALSE(fs::exists(session_dir));

    // No half-written clip is left behind.
    std::error_code ec;
    for (fs::directory_iterator it(dir_ / "library" / "clips", ec), end; !ec && it != end; it.increment(ec))
        EXPECT_EQ(it->path().extension(), ".mp4") << it->path();
}
