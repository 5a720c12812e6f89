// Opening Zuradi on a 60 s and a 5 min buffer (1280x720, two tone tracks, kept in memory), as the
// page's request runs it (take_buffer_snapshot answering as soon as the video plays, its media made
// after the answer), against a bare `ffmpeg -f concat -c copy` of the same segments read the same way:
//  - zuradi_open_<len>_snapshot_ready: from the request to the snapshot's answer;
//  - zuradi_open_<len>_first_picture: the answer plus decoding the picture the player opens on
//    (the start of the last 30 s, decoded while the media are being made), what the user waits
//    for before the video shows anything;
//  - zuradi_open_<len>_filmstrip_ready and _sound_rows_ready: from the request to the film strip
//    and to the sound rows (tracks, waveforms, loudness) reaching the page;
//  - zuradi_open_<len>_step_<step>: where the time of the answer went (wait: until FFmpeg closed
//    the segment that holds the request; media: what the answer still waits for, the per-display
//    videos of separate screens);
//  - zuradi_open_<len>_save_wait: a clip save's own wait for that segment, for comparison;
//  - zuradi_open_<len>_bare_ffmpeg_copy and _vs_bare: the copy alone, done by FFmpeg by hand;
//  - zuradi_open_<len>_first_picture_vs_floor: against the floor, that wait plus the bare copy.
// One capture serves both: the 60 s figures are taken when it holds 60 s (the snapshot limited to
// 60 s), the 5 min ones when it holds 300 s. KIVO_BENCH_ZURADI_LONG=0 leaves the 5 min ones out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "core/base/process.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/engine/engine.hpp"
#include "core/review/snapshot.hpp"
#include "core/review/snapshot_media.hpp"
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
    std::vector<double> ready, picture, film, sound, bare, wait, copy, probe, media, save_wait, floor;
    for (int run = 0; run < kRuns; ++run) {
        auto session = engine.current_pipeline();
        check(session != nullptr, "a running capture");
        kivo::SnapshotTimings timings;
        kivo::SnapshotMediaSource later;
        kivo::Result<kivo::ReviewSnapshot> snapshot = kivo::AppError::cancelled();
        const auto requested = Clock::now();
        const double answered =
            timed([&] { snapshot = kivo::take_buffer_snapshot(engine, limit, &timings, {}, &later); });
        if (!snapshot) std::fprintf(stderr, "%s\n", snapshot.error().message().c_str());
        check(snapshot.ok(), "the snapshot of " + tag);
        // The media are made as the command makes them after its answer, while the player opens.
        double film_at = 0, sound_at = 0;
        std::thread media_maker([&] {
            kivo::make_snapshot_media_parts(later, [&](const kivo::SnapshotMediaPart& part) {
                const double at = std::chrono::duration<double, std::milli>(Clock::now() - requested).count();
                if (part.filmstrip) {
                    check(!part.filmstrip->empty(), "a film strip");
                    film_at = at;
                }
                if (part.audio) {
                    check(!part.audio->empty(), "sound rows");
                    sound_at = at;
                }
            });
        });
        const double shown = answered + first_picture(snapshot->path, snapshot->duration_seconds, out);
        media_maker.join();
        check(film_at > 0 && sound_at > 0, "both media parts told");
        ready.push_back(answered);
        picture.push_back(shown);
        film.push_back(film_at);
        sound.push_back(sound_at);
        wait.push_back(ms(timings.wait));
        copy.push_back(ms(timings.copy));
        probe.push_back(ms(timings.probe));
        media.push_back(ms(timings.media));
        const double bare_ms = bare_copy(*session, snapshot->duration_seconds, out);
        bare.push_back(bare_ms);
        floor.push_back(ms(timings.wait) + bare_ms);
        kivo::SaveClipTimings save;
        check(engine.save_clip(5, std::nullopt, &save).ok(), "a clip save");
        save_wait.push_back(ms(save.segment_wait));
    }
    const auto print = [&](const char* name, double value, const char* unit) {
        std::printf("zuradi_open_%s_%s: %.*f %s\n", tag.c_str(), name, std::string_view(unit) == "ratio" ? 2 : 1, value,
                    unit);
    };
    print("snapshot_ready", median(ready), "ms");
    print("first_picture", median(picture), "ms");
    print("filmstrip_ready", median(film), "ms");
    print("sound_rows_ready", median(sound), "ms");
    print("step_wait", median(wait), "ms");
    print("step_copy", median(copy), "ms");
    print("step_probe", median(probe), "ms");
    print("step_media", median(media), "ms");
    print("save_wait", median(save_wait), "ms");
    print("bare_ffmpeg_copy", median(bare), "ms");
    print("first_picture_vs_bare", median(picture) / median(bare), "ratio");
    print("first_picture_vs_floor", median(picture) / median(floor), "ratio");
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
    config.test_tones = true;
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
