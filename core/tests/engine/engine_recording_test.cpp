// Recordings through the engine capturing a private Xvfb screen with the real FFmpeg: recording in
// parts and finishing into the library, recovery of a recording left by an earlier run, and what
// happens when the session fails on its own (a simulated failure, FFmpeg killed mid-recording).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/buffer/pipeline_internal.hpp"
#include "core/buffer/recording.hpp"
#include "core/buffer/recording_internal.hpp"
#include "core/capture/capture_backend.hpp"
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
using kivo::testing::start_on_a_loaded_machine;
using kivo::testing::succeeded;
using kivo::testing::TempDir;

namespace {

double probed_seconds(const fs::path& path) {
    auto probed = probe_media("ffprobe", path);
    return probed ? probed->duration_seconds : -1.0;
}

class EngineRecording : public EngineOnXvfb {
protected:
    EngineRecording() : EngineOnXvfb("kivo-engine-recording") {}

    std::shared_ptr<Engine> make(BufferStorage storage = BufferStorage::Memory,
                                 std::shared_ptr<CaptureBackend> backend = nullptr,
                                 std::vector<std::string> display_ids = {}) {
        Settings s = capture_settings(30, storage);
        s.displayIds = std::move(display_ids);
        if (s.displayIds.size() >= 2) s.multiDisplayOutput = MultiDisplayOutput::Separate;
        return EngineOnXvfb::make(std::move(s), std::move(backend));
    }

    // Session folders under the engine's sessions folder.
    static std::vector<fs::path> session_folders(Engine& engine) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(engine.sessions_dir(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path());
        return out;
    }

    ScopedEnv no_crash_{"KIVO_CRASH_AFTER", std::nullopt};
};

class EngineRecordingModes : public EngineRecording, public ::testing::WithParamInterface<BufferStorage> {};

}  // namespace

// A recording written in one-second parts while capture runs, stopped while capture goes on, and a
// second one finished by stopping capture.
TEST_P(EngineRecordingModes, RecordsInPartsAndFinishesIntoTheLibrary) {
    auto engine = make(GetParam());
    engine->set_part_seconds(1);
    EXPECT_EQ(engine->stop_recording().error(), AppError::invalid("Not recording."));

    // Starting a recording starts capture.
    const auto first_from = std::chrono::steady_clock::now();
    auto started = engine->start_recording();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->capturing);
    EXPECT_TRUE(started->recording);
    const fs::path session_dir = engine->current_pipeline()->session_dir();
    EXPECT_EQ(engine->start_recording().error(), AppError::invalid("A recording is already in progress."));

    // recording.json and the parts appear while recording.
    ASSERT_TRUE(eventually([&] { return fs::exists(session_dir / "parts" / "part_0002.ts"); }));
    auto file = read_recording_file(session_dir);
    ASSERT_EQ(file.state, RecordingFile::State::Found) << file.detail;
    EXPECT_GE(file.recording->parts.size(), 1u);
    EXPECT_EQ(file.recording->parts.front(), "parts/part_0001.ts");
    EXPECT_TRUE(file.recording->separate_displays.empty());
    EXPECT_EQ(file.recording->started_at.back(), 'Z');
    const std::string id = file.recording->id;

    std::this_thread::sleep_for(1500ms);
    events_.clear();
    // The recording holds the moment of the stop: at most what passed, plus the segment that was
    // being written when it began and the one holding the stop.
    const double first_passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_from).count();
    const double length_at_stop = engine->status().recording_seconds;
    auto item = engine->stop_recording();
    ASSERT_TRUE(item) << item.error();
    // The stop shows at once: its first event is a status saying the recording is being saved, and
    // every status while it records holds its length at the stop; the last says it is saved.
    const std::vector<EngineStatus> statuses = events_.statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(events_.all_types().front(), "status");
    EXPECT_TRUE(statuses.front().saving && statuses.front().recording && statuses.front().capturing);
    EXPECT_NEAR(statuses.front().recording_seconds, length_at_stop, 0.5);
    for (const EngineStatus& status : statuses) {
        if (!status.recording) continue;
        EXPECT_TRUE(status.saving);
        EXPECT_EQ(status.recording_seconds, statuses.front().recording_seconds);
    }
    EXPECT_FALSE(statuses.back().saving || statuses.back().recording);
    EXPECT_FALSE(engine->status().saving);
    EXPECT_EQ(item->id, id);
    EXPECT_EQ(item->kind, ItemKind::Recording);
    EXPECT_EQ(item->path, dir_ / "library" / "recordings" / (id + ".mp4"));
    EXPECT_EQ(events_.types(), (std::vector<std::string>{"recordingSaved"}));
    EXPECT_TRUE(events_.last_is_status());
    EXPECT_EQ(events_.recordings().front(), *item);
    const double length = probed_seconds(item->path);
    EXPECT_GE(length, 2.0);
    EXPECT_LE(length, first_passed + 2.5);
    EXPECT_FALSE(fs::exists(session_dir / "recording.json"));
    EXPECT_FALSE(fs::exists(session_dir / "parts" / "part_0001.ts"));
    EXPECT_NE(slurp(dir_ / "library" / "library.json").find(id), std::string::npos);
    // Capture goes on.
    EXPECT_TRUE(engine->status().capturing);
    EXPECT_FALSE(engine->status().recording);
    EXPECT_EQ(engine->stop_recording().error(), AppError::invalid("Not recording."));

    // About 3 s, finished by stopping capture: one recordingSaved, the session folder gone.
    engine->set_part_seconds(1800);
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine->start_recording());
    std::this_thread::sleep_for(3s);
    events_.clear();
    const double shown = engine->status().recording_seconds;
    auto stopped = engine->stop();
    ASSERT_TRUE(stopped) << stopped.error();
    // At most what passed, plus the segment that was being written when the recording began and
    // the encoder's delay before FFmpeg's first output (which sets the capture clock's origin).
    const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const auto saved = events_.recordings();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(events_.count("recordingSaved"), 1u);
    const double second = probed_seconds(saved.front().path);
    EXPECT_GE(second, 2.5);
    // Never shorter than the status showed when the stop was asked for (a frame's rounding aside).
    EXPECT_GE(second, shown - 0.05);
    EXPECT_LE(second, passed + 2.5);
    EXPECT_FALSE(fs::exists(session_dir));
}

INSTANTIATE_TEST_SUITE_P(Storage, EngineRecordingModes, ::testing::Values(BufferStorage::Memory, BufferStorage::Disk),
                         [](const auto& info) { return std::string(variant_name(info.param)); });

namespace {

// A session folder as an earlier run leaves it: recording.json and two one-second parts.
fs::path craft_session(const fs::path& sessions, const std::string& id) {
    const fs::path folder = sessions / "session-01crafted";
    fs::create_directories(folder / "parts");
    for (const char* part : {"parts/part_0001.ts", "parts/part_0002.ts"}) {
        Command command(
            "ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                       "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts", (folder / part).string()});
        auto ran = run_to_completion(command);
        EXPECT_TRUE(ran.ok());
    }
    Recording recording;
    recording.id = id;
    recording.started_at = "2024-05-01T10:20:30Z";
    recording.next_index = 7;
    recording.parts = {"parts/part_0001.ts", "parts/part_0002.ts"};
    std::ofstream(folder / "recording.json") << serialize_recording(recording);
    return folder;
}

}  // namespace

// A recording in memory whose parts cannot be written ends once it outgrows the memory cap, as a
// stop would end it: saved into the library, with a warning, while capture goes on.
TEST_F(EngineRecording, ARecordingWhosePartsCannotBeWrittenEndsAtTheMemoryCap) {
    auto engine = make(BufferStorage::Memory);
    engine->set_part_seconds(1);
    engine->set_memory_cap(1);
    ASSERT_TRUE(succeeded(engine->start()));
    const fs::path session_dir = engine->current_pipeline()->session_dir();
    std::ofstream(session_dir / "parts") << "in the way of the parts folder";
    events_.clear();
    ASSERT_TRUE(engine->start_recording());

    ASSERT_TRUE(eventually([&] { return !events_.recordings().empty(); }, 30s));
    const auto warnings = events_.warnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), recording_over_cap_warning(1)), warnings.end());
    const auto saved = events_.recordings();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(saved.front().path));
    EXPECT_TRUE(eventually([&] { return !engine->status().recording; }));
    EXPECT_TRUE(engine->status().capturing);
    EXPECT_FALSE(fs::exists(session_dir / "recording.json"));
    ASSERT_TRUE(engine->stop());
}

TEST_F(EngineRecording, RecoversALeftRecordingAtTheFirstStart) {
    const std::string id = "01J00000000000000000000REC";
    const fs::path folder = craft_session(dir_ / "cache" / "sessions", id);

    // Without a usable FFmpeg the recording stays on disk and one warning tells of it.
    {
        TempDir empty("kivo-no-tools");
        ScopedEnv path("PATH", empty.path().string());
        auto engine = make();
        auto refused = engine->start();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), AppError::Kind::FfmpegMissing);
        const auto warnings = events_.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings.front().rfind("Could not recover a previous recording: ", 0), 0u) << warnings.front();
        EXPECT_TRUE(fs::exists(folder / "recording.json"));
        EXPECT_TRUE(fs::exists(folder / "parts" / "part_0002.ts"));
        EXPECT_TRUE(events_.recordings().empty());
    }

    events_.clear();
    auto engine = make();
    ASSERT_TRUE(succeeded(engine->start()));
    const auto saved = events_.recordings();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].id, id);
    EXPECT_EQ(saved[0].kind, ItemKind::Recording);
    EXPECT_EQ(saved[0].title, "Recovered recording 2024-05-01 10:20:30");
    const double length = probed_seconds(saved[0].path);
    EXPECT_GE(length, 1.8);
    EXPECT_LE(length, 2.3);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(events_.warnings().empty());
    ASSERT_TRUE(engine->stop());
}

// The first failure restarts capture (saving the recording first); the second gives up.
TEST_F(EngineRecording, AFailureRestartsOnceThenGivesUp) {
    ScopedEnv crash("KIVO_CRASH_AFTER", "2.5");
    auto engine = make();
    ASSERT_TRUE(succeeded(start_on_a_loaded_machine([&] { return engine->start_recording(); })));
    const fs::path first_dir = engine->current_pipeline()->session_dir();

    // The failure, the recording's save and the restart (whose first picture may take up to 8 s).
    // The restarted session fails in its turn 2.5 s later, so the engine's state is read the moment
    // the warning is seen, before anything slow.
    std::uint32_t restarts = 0;
    EngineStatus restarted;
    ASSERT_TRUE(eventually(
        [&] {
            if (events_.warnings().empty()) return false;
            restarts = engine->restart_count();
            restarted = engine->status();
            return true;
        },
        90s))
        << "events: " << fmt::format("{}", fmt::join(events_.types(), ", "))
        << "; error: " << engine->status().error.value_or("none");
    const std::string summary = "Simulated failure of the libx264 encoder (KIVO_CRASH_AFTER)";
    EXPECT_EQ(events_.warnings().front(),
              "Capture stopped unexpectedly (" + summary +
                  "); restarted. The replay buffer starts again from now. The recording up to that point was "
                  "saved; start a new one if needed.");
    // The recording was saved before the warning, and the failed session's folder is gone.
    const auto types = events_.types();
    const auto saved_at = std::find(types.begin(), types.end(), "recordingSaved");
    const auto warned_at = std::find(types.begin(), types.end(), "warning");
    EXPECT_EQ(events_.count("recordingSaved"), 1u);
    EXPECT_LT(saved_at, warned_at);
    EXPECT_GT(probed_seconds(events_.recordings().front().path), 1.0);
    EXPECT_FALSE(fs::exists(first_dir));
    EXPECT_EQ(restarts, 1u);
    EXPECT_TRUE(restarted.capturing);
    EXPECT_FALSE(restarted.recording);

    // The restarted session fails too: capture stops, captureStopped then the status.
    ASSERT_TRUE(eventually([&] { return events_.count("captureStopped") == 1; }, 90s));
    ASSERT_TRUE(eventually([&] { return events_.last_is_status(); }));
    {
        std::lock_guard lock(events_.mutex);
        auto stopped = std::find_if(events_.list.begin(), events_.list.end(), [](const EngineEvent& e) {
            return std::holds_alternative<EngineEvent::CaptureStopped>(e.event);
        });
        ASSERT_NE(stopped, events_.list.end());
        EXPECT_EQ(std::get<EngineEvent::CaptureStopped>(stopped->event).error,
                  "Simulated failure of the libx264 encoder (KIVO_CRASH_AFTER).");
        ASSERT_NE(stopped + 1, events_.list.end());
        EXPECT_TRUE(std::holds_alternative<EngineEvent::Status>((stopped + 1)->event));
    }
    EXPECT_EQ(engine->current_pipeline(), nullptr);
    const EngineStatus status = engine->status();
    EXPECT_FALSE(status.capturing);
    EXPECT_EQ(status.error, "Simulated failure of the libx264 encoder (KIVO_CRASH_AFTER).");
    EXPECT_EQ(engine->stop().error().kind(), AppError::Kind::NotCapturing);
    EXPECT_TRUE(session_folders(*engine).empty());
}

// FFmpeg killed mid-recording: the parts already written are not lost; the recording is saved (or
// left whole for recovery), and capture restarts.
TEST_F(EngineRecording, KillingFfmpegMidRecordingLosesNoPart) {
    auto engine = make();
    engine->set_part_seconds(1);
    ASSERT_TRUE(engine->start_recording());
    auto session = engine->current_pipeline();
    const fs::path session_dir = session->session_dir();
    ASSERT_TRUE(eventually([&] { return fs::exists(session_dir / "parts" / "part_0002.ts"); }));
    const pid_t ffmpeg = session->ffmpeg_pid();
    session.reset();
    ASSERT_GT(ffmpeg, 0);
    ASSERT_EQ(::kill(ffmpeg, SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return !events_.warnings().empty(); }));
    const auto saved = events_.recordings();
    if (!saved.empty()) {
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_GE(probed_seconds(saved.front().path), 1.8);
        EXPECT_FALSE(fs::exists(session_dir));
    } else {
        // Not saved: the folder keeps recording.json and the parts for the next run.
        EXPECT_NE(events_.warnings().front().find("it will be recovered on next start."), std::string::npos);
        auto file = read_recording_file(session_dir);
        ASSERT_EQ(file.state, RecordingFile::State::Found);
        EXPECT_GE(file.recording->parts.size(), 2u);
        for (const auto& part : file.recording->parts) EXPECT_TRUE(fs::exists(session_dir / part)) << part;
    }
    EXPECT_TRUE(eventually([&] { return engine->status().capturing; }, 10s));
    ASSERT_TRUE(engine->stop());
}

namespace {

// Regions of the test screen whose listing can lose some of them, as when a screen is unplugged.
class UnpluggableRegions final : public CaptureBackend {
public:
    explicit UnpluggableRegions(std::vector<DisplayInfo> regions) : inner_(std::move(regions)) {}

    void unplug(std::string id) {
        std::lock_guard lock(mutex_);
        unplugged_.push_back(std::move(id));
    }

    Result<std::vector<DisplayInfo>> displays() override {
        KIVO_ASSIGN_OR_RETURN(std::vector<DisplayInfo> all, inner_.displays());
        std::lock_guard lock(mutex_);
        std::erase_if(all, [&](const DisplayInfo& d) {
            return std::find(unplugged_.begin(), unplugged_.end(), d.id) != unplugged_.end();
        });
        return all;
    }
    Result<DisplayInput> display_input(const DisplayInfo& d, std::uint32_t fps) override {
        return inner_.display_input(d, fps);
    }
    std::optional<DisplayInput> fallback_display_input(const DisplayInfo& d, std::uint32_t fps) override {
        return inner_.fallback_display_input(d, fps);
    }
    std::optional<std::string> display_notice(const DisplayInfo& d) override { return inner_.display_notice(d); }
    std::optional<CaptureTarget> find_window(const CaptureTarget& t) override { return inner_.find_window(t); }
    Result<DisplayInput> window_input(const CaptureTarget& t, std::uint32_t fps) override {
        return inner_.window_input(t, fps);
    }
    std::optional<DisplayInput> fallback_target_input(const CaptureTarget& t, std::uint32_t fps) override {
        return inner_.fallback_target_input(t, fps);
    }
    std::string input_name() const override { return inner_.input_name(); }
    Result<PreviewFrame> preview_frame(const DisplayInfo& d, std::uint32_t w) override {
        return inner_.preview_frame(d, w);
    }

private:
    RegionBackend inner_;
    std::mutex mutex_;
    std::vector<std::string> unplugged_;
};

}  // namespace

// Some but not all screens gone: capture restarts with the others without using up the one
// automatic restart, which the next failure then takes.
TEST_F(EngineRecording, LostDisplaysRestartWithTheOthersWithoutUsingTheRestart) {
    ScopedEnv crash("KIVO_CRASH_AFTER", "2");
    auto backend = std::make_shared<UnpluggableRegions>(RegionBackend::side_by_side(320, 240, 2));
    auto engine = make(BufferStorage::Memory, backend, {"1", "2"});
    ASSERT_TRUE(succeeded(engine->start()));
    EXPECT_EQ(engine->status().displays, (std::vector<std::string>{"1", "2"}));
    backend->unplug("2");

    const std::string summary = "Simulated failure of the libx264 encoder (KIVO_CRASH_AFTER)";
    const std::string lost = "Capture stopped unexpectedly (" + summary +
                             "); Region 2 disconnected, so capture restarted with the other displays. The replay "
                             "buffer starts again from now.";
    const std::string again =
        "Capture stopped unexpectedly (" + summary + "); restarted. The replay buffer starts again from now.";
    auto has = [&](const std::string& text) {
        const auto warnings = events_.warnings();
        return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
    };
    ASSERT_TRUE(eventually([&] { return has(lost); }));
    EXPECT_EQ(engine->restart_count(), 0u);
    EXPECT_EQ(engine->status().displays, std::vector<std::string>{"1"});
    // The restarted session captures what is left; its own failure uses the automatic restart.
    ASSERT_TRUE(eventually([&] { return has(again); }));
    EXPECT_EQ(engine->restart_count(), 1u);
    EXPECT_EQ(events_.count("captureStopped"), 0u);
    ASSERT_TRUE(engine->stop());
}

// A recording that cannot be saved when capture stops is kept whole (the part of it still in
// memory written out too) and recovered by the first start of the next run.
TEST_F(EngineRecording, AnUnsavedRecordingIsKeptAndRecoveredByTheNextRun) {
    std::string id;
    fs::path session_dir;
    {
        auto engine = make(BufferStorage::Memory);
        engine->set_part_seconds(1);
        ASSERT_TRUE(engine->start_recording());
        session_dir = engine->current_pipeline()->session_dir();
        ASSERT_TRUE(eventually([&] { return fs::exists(session_dir / "parts" / "part_0001.ts"); }));
        std::this_thread::sleep_for(500ms);
        // The library's recordings folder cannot be made.
        fs::create_directories(dir_ / "library");
        std::ofstream(dir_ / "library" / "recordings") << "in the way";
        events_.clear();
        ASSERT_TRUE(engine->stop());
        EXPECT_TRUE(events_.recordings().empty());
        const auto warnings = events_.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings.front().rfind("The recording could not be saved (", 0), 0u) << warnings.front();
        EXPECT_NE(warnings.front().find("); it will be recovered on next start."), std::string::npos)
            << warnings.front();
        auto file = read_recording_file(session_dir);
        ASSERT_EQ(file.state, RecordingFile::State::Found) << file.detail;
        for (const auto& part : file.recording->parts) EXPECT_TRUE(fs::exists(session_dir / part)) << part;
        id = file.recording->id;
    }
    ASSERT_TRUE(fs::exists(session_dir));
    fs::remove(dir_ / "library" / "recordings");

    events_.clear();
    auto engine = make();
    ASSERT_TRUE(succeeded(engine->start()));
    const auto saved = events_.recordings();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].id, id);
    EXPECT_EQ(saved[0].title.rfind("Recovered recording ", 0), 0u);
    EXPECT_GE(probed_seconds(saved[0].path), 1.0);
    EXPECT_FALSE(fs::exists(session_dir));
    ASSERT_TRUE(engine->stop());
}

namespace {

// Holds recording.json writes while closed: each write waits at its start until the gate opens, as
// on a disk that stalls. A write nobody lets go of goes on by itself after a while, and the gate
// remembers that it had to.
struct WriteGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int waiting = 0;
    bool went_on_alone = false;

    void set_closed(bool value) {
        std::lock_guard lock(mutex);
        closed = value;
        changed.notify_all();
    }
    bool write_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return waiting > 0; });
    }
};

WriteGate write_gate;

void gated_recording_write(const fs::path&) {
    std::unique_lock lock(write_gate.mutex);
    if (!write_gate.closed) return;
    ++write_gate.waiting;
    write_gate.changed.notify_all();
    if (!write_gate.changed.wait_for(lock, 20s, [] { return !write_gate.closed; })) write_gate.went_on_alone = true;
    --write_gate.waiting;
}

}  // namespace

// recording.json is written without holding the segments: while a write stalls, the status, the
// session's housekeeping (the buffer keeps growing) and a clip save go on. Both writers are held in
// turn: the start of a recording, then a part.
TEST_F(EngineRecording, StatusHousekeepingAndSavesDoNotWaitForRecordingJson) {
    auto engine = EngineOnXvfb::make(capture_settings(300, BufferStorage::Memory));
    engine->set_part_seconds(1);
    ASSERT_TRUE(succeeded(engine->start()));
    ASSERT_TRUE(eventually([&] { return engine->status().buffered_seconds >= 2.5; }));

    set_recording_write_hook(gated_recording_write);
    Result<EngineStatus> started = AppError::invalid("not started");
    std::jthread starter;
    struct Release {
        ~Release() {
            write_gate.set_closed(false);
            set_recording_write_hook(nullptr);
        }
    } release;

    auto goes_on = [&](const char* held) {
        const double before = engine->status().buffered_seconds;
        EXPECT_TRUE(eventually([&] { return engine->status().buffered_seconds >= before + 1.0; })) << held;
        auto clip = engine->save_clip(2);
        EXPECT_TRUE(clip) << held << ": " << (clip ? std::string() : clip.error().message());
        std::lock_guard lock(write_gate.mutex);
        EXPECT_EQ(write_gate.waiting, 1) << held << ": the write is no longer held";
        EXPECT_FALSE(write_gate.went_on_alone) << held << ": status or a save waited for recording.json";
    };

    write_gate.set_closed(true);
    starter = std::jthread([&] { started = engine->start_recording(); });
    ASSERT_TRUE(write_gate.write_held());
    goes_on("the recording's first write");
    write_gate.set_closed(false);
    starter.join();
    ASSERT_TRUE(started) << started.error();

    write_gate.set_closed(true);
    ASSERT_TRUE(write_gate.write_held());
    goes_on("a part's write");
    write_gate.set_closed(false);

    auto item = engine->stop_recording();
    ASSERT_TRUE(item) << item.error();
    EXPECT_GE(probed_seconds(item->path), 2.0);
    ASSERT_TRUE(engine->stop());
}

// A part write that begins while a finished recording's outputs are made writes recording.json
// outside the segment lock: the save must not delete the recording's files before that write has
// ended, or the file comes back after a successful save (and the next start recovers a copy).
TEST_F(EngineRecording, APartWrittenDuringTheSaveLeavesNoRecordingJson) {
    auto engine = EngineOnXvfb::make(capture_settings(300, BufferStorage::Disk));
    engine->set_part_seconds(1);
    ASSERT_TRUE(succeeded(engine->start_recording()));
    const std::shared_ptr<Pipeline> session = engine->current_pipeline();
    ASSERT_TRUE(session);
    const fs::path folder = session->session_dir();
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "parts" / "part_0001.ts"); }));

    set_recording_write_hook(gated_recording_write);
    std::jthread opener;
    struct Release {
        ~Release() {
            write_gate.set_closed(false);
            set_recording_write_hook(nullptr);
        }
    } release;

    RecordingFinisher finisher;
    // The outputs are being made: meanwhile a part write starts and is held at its recording.json,
    // and lets go a moment after the outputs are done.
    finisher.write = [&](const RecordingInputs&) -> Status {
        write_gate.set_closed(true);
        EXPECT_TRUE(write_gate.write_held()) << "no part write started while the outputs were made";
        opener = std::jthread([] {
            std::this_thread::sleep_for(1s);
            write_gate.set_closed(false);
        });
        return {};
    };
    finisher.add = [](const RecordingInputs&) -> Status { return {}; };
    auto saved = session->save(finisher);
    ASSERT_TRUE(saved) << saved.error();
    opener.join();
    {
        auto state = session->shared()->segment_lock.lock();
        session->shared()->segments_changed.wait(state.unique_lock(), [&] { return !state->part_in_flight; });
        EXPECT_FALSE(state->recording);
    }
    EXPECT_FALSE(write_gate.went_on_alone);
    EXPECT_FALSE(fs::exists(folder / "recording.json"));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(folder / "parts", ec) || ec) << "a part of the finished recording stayed";
    ASSERT_TRUE(engine->stop());
}
