// Opening Zuradi on a 60 s and a 5 min buffer (1280x720, two tone tracks, kept in memory), as the
// page's request runs it (take_buffer_snapshot), against a bare `ffmpeg -f concat -c copy` of the
// same segments read the same way:
//  - zuradi_open_<len>_snapshot_ready: from the request to the snapshot's answer;
//  - zuradi_open_<len>_first_picture: the answer plus decoding the picture the player opens on
//    (the start of the last 30 s), what the user waits for before the video shows anything;
//  - zuradi_open_<len>_step_<step>: where the time of the answer went;
//  - zuradi_open_<len>_bare_ffmpeg_copy and _vs_bare: the copy alone, done by FFmpeg by hand.
// One capture serves both: the 60 s figures are taken when it holds 60 s (the snapshot limited to
// 60 s), the 5 min ones when it holds 300 s. KIVO_BENCH_ZURADI_LONG=0 leaves the 5 min ones out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "core/base/process.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/engine/engine.hpp"
#include "core/review/snapshot.hpp"
#include "testing/region_backend.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::bench::bare_copy;
using kivo::bench::check;
using kivo::bench::median;
using kivo::bench::run_checked;
using kivo::bench::timed;
using kivo::testing::TempDir;
constexpr int kRuns = 3;
constexpr std::uint32_t kFps = 15;
constexpr double kOpeningSelection = 30.0;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The picture the player opens on: the start of the last 30 s, decoded from the snapshot.
double first_picture(const fs::path& video, double duration, const fs::path& out) {
    const double at = std::max(0.0, duration - kOpeningSelection);
    return timed([&] {
        run_checked(kivo::Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-ss",
                                             fmt::format("{:.3f}", at), "-i", video.string(), "-frames:v", "1",
                                             (out / "first.jpg").string()}),
                    "decoding the first picture");
    });
}

void measure(kivo::Engine& engine, std::uint32_t limit, const std::string& tag, const fs::path& out) {
    std::vector<double> ready, picture, bare, wait, copy, probe, media;
    for (int run = 0; run < kRuns; ++run) {
        auto session = engine.current_pipeline();
        check(session != nullptr, "a running capture");
        kivo::SnapshotTimings timings;
        kivo::Result<kivo::ReviewSnapshot> snapshot = kivo::AppError::cancelled();
        const double answered = timed([&] { snapshot = kivo::take_buffer_snapshot(engine, limit, &timings); });
        if (!snapshot) std::fprintf(stderr, "%s\n", snapshot.error().message().c_str());
        check(snapshot.ok(), "the snapshot of " + tag);
        ready.push_back(answered);
        picture.push_back(answered + first_picture(snapshot->path, snapshot->duration_seconds, out));
        wait.push_back(ms(timings.wait));
        copy.push_back(ms(timings.copy));
        probe.push_back(ms(timings.probe));
        media.push_back(ms(timings.media));
        bare.push_back(bare_copy(*session, snapshot->duration_seconds, out));
    }
    std::printf("zuradi_open_%s_snapshot_ready: %.1f ms\n", tag.c_str(), median(ready));
    std::printf("zuradi_open_%s_first_picture: %.1f ms\n", tag.c_str(), median(picture));
    std::printf("zuradi_open_%s_step_wait: %.1f ms\n", tag.c_str(), median(wait));
    std::printf("zuradi_open_%s_step_copy: %.1f ms\n", tag.c_str(), median(copy));
    std::printf("zuradi_open_%s_step_probe: %.1f ms\n", tag.c_str(), median(probe));
    std::printf("zuradi_open_%s_step_media: %.1f ms\n", tag.c_str(), median(media));
    std::printf("zuradi_open_%s_bare_ffmpeg_copy: %.1f ms\n", tag.c_str(), median(bare));
    std::printf("zuradi_open_%s_first_picture_vs_bare: %.2f ratio\n", tag.c_str(), median(picture) / median(bare));
    std::fflush(stdout);
}

void wait_for_buffer(kivo::Engine& engine, double seconds) {
    const auto started = Clock::now();
    const auto limit = std::chrono::seconds(static_cast<int>(seconds) * 2 + 60);
    while (engine.status().buffered_seconds < seconds) {
        check(Clock::now() - started < limit, "filling the buffer");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

int main() {
    const char* long_run = std::getenv("KIVO_BENCH_ZURADI_LONG");
    const bool with_long = !(long_run && std::string(long_run) == "0");
    const auto xvfb = kivo::bench::start_display(1280, 720);
    const auto player = kivo::bench::play_moving_picture(1280, 720, kFps);

    TempDir dir("kivo-bench-zuradi");
    kivo::Settings settings;
    settings.fps = kFps;
    settings.bufferSeconds = with_long ? 300 : 60;
    settings.bufferStorage = kivo::BufferStorage::Memory;
    settings.systemAudio = true;
    settings.microphone = "default";
    settings.quality = kivo::Quality::Low;
    settings.libraryDir = dir.path() / "library";
    kivo::EngineConfig config;
    config.data_dir = dir.path() / "config";
    config.cache_dir = dir.path() / "cache";
    config.settings = settings;
    config.capture_backend = std::make_shared<kivo::RegionBackend>(kivo::RegionBackend::side_by_side(1280, 720, 1));
    config.snapshot_maker = kivo::snapshot_maker();
    auto engine = kivo::Engine::create(std::move(config));
    check(engine->start().ok(), "starting capture");

    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    wait_for_buffer(*engine, 60);
    measure(*engine, 60, "60s", out);
    if (with_long) {
        wait_for_buffer(*engine, 300);
        measure(*engine, 600, "300s", out);
    }
    check(engine->stop().ok(), "stopping");
    return 0;
}
