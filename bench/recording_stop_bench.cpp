// Stopping a recording: from stop_recording (the click) to the recordingSaved event, for a 10 s
// recording of a buffer kept in memory and of one on disk (1280x720 at 60 fps, a moving test picture
// when ffplay is available). Beside it, in the same run, its floor: the wait until FFmpeg has closed
// the segment that holds the click (seen by a watcher of the segment list, independent of the
// engine's own wait) plus a bare `ffmpeg -f concat -c copy` of the recording's segments, read the
// way the engine reads them. Also: how soon the stop is shown (the status event saying the
// recording is being saved).
//
// Figures: recording_stop_<buffer>_total, _shown, _floor, _floor_segment_wait, _floor_bare_concat
// (ms) and _total_vs_floor (ratio). KIVO_BENCH_RUNS sets the stops per figure (3).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/segments.hpp"
#include "core/engine/engine.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::bench::check;
using kivo::bench::median;
using kivo::testing::TempDir;

const int kRuns = static_cast<int>(kivo::bench::env_number("KIVO_BENCH_RUNS", 3));
constexpr auto kRecordingLength = std::chrono::seconds(10);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When the events the benchmark waits for arrived.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> saving_shown;
    std::optional<Clock::time_point> recording_saved;

    void take(const kivo::EngineEvent& event) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        if (const auto* status = std::get_if<kivo::EngineEvent::Status>(&event.event)) {
            if (status->status.saving && !saving_shown) saving_shown = now;
        } else if (std::holds_alternative<kivo::EngineEvent::RecordingSaved>(event.event)) {
            if (!recording_saved) recording_saved = now;
        }
        changed.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex);
        saving_shown.reset();
        recording_saved.reset();
    }
};

struct Buffer {
    std::string name;
    TempDir dir{"kivo-bench-recording-stop"};
    std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
    std::shared_ptr<kivo::Engine> engine;

    Buffer(std::string mode, kivo::BufferStorage storage) : name(std::move(mode)) {
        kivo::Settings settings;
        settings.fps = 60;
        settings.bufferSeconds = 60;
        settings.bufferStorage = storage;
        settings.systemAudio = false;
        settings.libraryDir = dir.path() / "library";
        kivo::EngineConfig config;
        config.data_dir = dir.path() / "config";
        config.cache_dir = dir.path() / "cache";
        config.settings = settings;
        config.event_sink = [arrivals = arrivals](kivo::EngineEvent event) { arrivals->take(event); };
        engine = kivo::Engine::create(std::move(config));
        check(engine->start().ok(), "starting " + name + " capture");
        // One part at most for the whole recording: its inputs are the buffer's segments.
        engine->set_part_seconds(1800);
    }
};

// Watches the segment list from the click on, as often as it can, until a segment that ends at or
// after the click is listed; answers when it was seen (a minute at most).
Clock::time_point segment_seen(kivo::PipelineShared& shared, double click_clock) {
    const auto limit = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < limit) {
        kivo::refresh_segments(shared, false);
        {
            auto state = shared.segment_lock.lock();
            if (!state->segments.empty() && state->segments.back().end >= click_clock - kivo::kMomentTolerance)
                return Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    check(false, "the segment holding the click");
    return Clock::now();
}

void measure(Buffer& buffer) {
    std::vector<double> total, shown, wait, bare;
    for (int run = 0; run < kRuns; ++run) {
        std::shared_ptr<kivo::Pipeline> session = buffer.engine->current_pipeline();
        check(session != nullptr, "a running session");
        kivo::PipelineShared& shared = *session->shared();
        check(buffer.engine->start_recording().ok(), "starting a recording");
        std::uint64_t first_index = 0;
        {
            auto state = shared.segment_lock.lock();
            check(state->recording.has_value(), "the recording in the session");
            first_index = state->recording->next_index;
        }
        std::this_thread::sleep_for(kRecordingLength);
        buffer.arrivals->reset();

        const auto click = Clock::now();
        const double click_clock = kivo::capture_clock(shared);
        std::optional<Clock::time_point> seen;
        std::thread watcher([&] { seen = segment_seen(shared, click_clock); });
        auto item = buffer.engine->stop_recording();
        watcher.join();
        if (!item) std::fprintf(stderr, "stop_recording: %s\n", kivo::error_message(item.error()).c_str());
        check(item.ok(), "stopping the recording");
        {
            std::unique_lock lock(buffer.arrivals->mutex);
            buffer.arrivals->changed.wait_for(lock, std::chrono::seconds(30),
                                              [&] { return buffer.arrivals->recording_saved.has_value(); });
            check(buffer.arrivals->recording_saved.has_value(), "the recordingSaved event");
            total.push_back(ms(*buffer.arrivals->recording_saved - click));
            shown.push_back(buffer.arrivals->saving_shown ? ms(*buffer.arrivals->saving_shown - click) : -1.0);
        }
        wait.push_back(ms(*seen - click));

        // The bare concat of the same segments, from the recording's first to the one holding the
        // click, read where the engine reads them.
        std::string list;
        {
            auto state = shared.segment_lock.lock();
            for (const kivo::SegmentEntry& segment : state->segments) {
                if (segment.index < first_index) continue;
                list += "file '" + session->segment_location(segment.name) + "'\n";
                if (segment.end >= click_clock - kivo::kMomentTolerance) break;
            }
        }
        std::ofstream(session->session_dir() / "bare-list.txt") << list;
        kivo::Command command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-protocol_whitelist",
                                         "file,http,tcp", "-f", "concat", "-safe", "0", "-i", "bare-list.txt", "-c",
                                         "copy", "-movflags", "+faststart", (buffer.dir.path() / "bare.mp4").string()});
        command.cwd = session->session_dir();
        bare.push_back(kivo::bench::timed([&] { kivo::bench::run_checked(command, "bare FFmpeg concat"); }));
        std::error_code ec;
        fs::remove(item->path, ec);
    }
    const std::string tag = "recording_stop_" + buffer.name;
    const double floor = median(wait) + median(bare);
    std::printf("%s_total: %.1f ms\n", tag.c_str(), median(total));
    std::printf("%s_shown: %.1f ms\n", tag.c_str(), median(shown));
    std::printf("%s_floor: %.1f ms\n", tag.c_str(), floor);
    std::printf("%s_floor_segment_wait: %.1f ms\n", tag.c_str(), median(wait));
    std::printf("%s_floor_bare_concat: %.1f ms\n", tag.c_str(), median(bare));
    std::printf("%s_total_vs_floor: %.2f ratio\n", tag.c_str(), median(total) / floor);
    std::fflush(stdout);
}

}  // namespace

int main() {
    auto xvfb = kivo::bench::start_display(1280, 720);
    auto picture = kivo::bench::play_moving_picture(1280, 720, 60);
    // One capture at a time, so neither measures beside the other's FFmpeg.
    for (const auto& [name, storage] :
         {std::pair{"memory", kivo::BufferStorage::Memory}, std::pair{"disk", kivo::BufferStorage::Disk}}) {
        Buffer buffer(name, storage);
        // A few seconds of buffer before the first recording.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        measure(buffer);
        (void)buffer.engine->stop();
    }
    if (picture) picture->kill();
    return 0;
}
