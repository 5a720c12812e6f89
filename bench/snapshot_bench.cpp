// Review snapshots of a 1280x720 buffer with two tone tracks, kept in memory and on disk:
//  - snapshot_copy: the copy step for 60 s of buffer against a bare `ffmpeg -f concat -c copy` of
//    the same segments, read the same way (loopback addresses or files), in the same run;
//  - snapshot_total: take_snapshot end to end, split into wait, copy, probe and media;
//  - snapshot_media: audio rows, waveforms, loudness and filmstrip of 60 s and 300 s snapshots
//    against the same FFmpeg commands run bare one after another, and against a naive job (runs per
//    track, a filmstrip that decodes every frame).
// Both buffers capture one private X screen at the same time, with a moving test picture on it
// when ffplay is available.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/engine/engine.hpp"
#include "core/library/media.hpp"
#include "core/review/snapshot.hpp"
#include "core/review/snapshot_media.hpp"
#include "core/review/snapshot_media_internal.hpp"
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
// An odd number, so the median is a time that was really measured.
constexpr int kRuns = 3;
constexpr std::uint32_t kFps = 15;

// Keeps the fraction: 1,500,000 ns gives 1.5.
double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One running capture with library, settings and cache folders of its own, so two can run side by
// side in this process. dir is declared before engine, so the engine's reference is dropped first
// and its folder goes after it.
struct Buffer {
    std::string name;
    TempDir dir{"kivo-bench-snapshot"};
    std::shared_ptr<kivo::Engine> engine;

    Buffer(std::string mode, kivo::BufferStorage storage) : name(std::move(mode)) {
        kivo::Settings settings;
        settings.fps = kFps;
        // main waits for 60 buffered seconds, so this must not be set below that.
        settings.bufferSeconds = 60;
        settings.bufferStorage = storage;
        // This and the microphone give the two audio tracks that measure_snapshots checks for and
        // that the media commands address by number.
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
        engine = kivo::Engine::create(std::move(config));
        // A capture that does not start is caught here, so the code below can take a constructed
        // Buffer as running.
        check(engine->start().ok(), "starting " + name + " capture");
    }
};

// Takes kRuns snapshots of a live buffer and prints the median of each part. The first snapshot is
// also copied out, and sample is set to that copy's path for measure_media.
void measure_snapshots(Buffer& buffer, const fs::path& out, fs::path& sample) {
    std::vector<double> total, wait, copy, probe, media, bare;
    const kivo::ToolsStatus tools = buffer.engine->tools();
    for (int run = 0; run < kRuns; ++run) {
        // Asked for again in every run, so a capture that has ended in the meantime is noticed by
        // the check below.
        auto session = buffer.engine->current_pipeline();
        check(session != nullptr, "a running capture");
        kivo::SnapshotTimings timings;
        // The result needs some value before the timed call fills it. Starting as an error means
        // it cannot pass for a snapshot.
        kivo::Result<kivo::ReviewSnapshot> snapshot = kivo::AppError::cancelled();
        total.push_back(timed([&] {
            snapshot = kivo::take_snapshot(*session, *tools.ffmpeg, *tools.ffprobe, buffer.engine->review_dir(),
                                           kivo::kSnapshotLimitSeconds, std::nullopt, &timings);
        }));
        // Printed before the check, whose text names just the step and not the reason.
        if (!snapshot) std::fprintf(stderr, "%s\n", snapshot.error().message().c_str());
        check(snapshot.ok(), "take_snapshot " + buffer.name);
        check(snapshot->audio.size() == 2, "two audio rows");
        wait.push_back(ms(timings.wait));
        copy.push_back(ms(timings.copy));
        probe.push_back(ms(timings.probe));
        media.push_back(ms(timings.media));
        // The bare copy follows each snapshot directly and covers the same length, as the buffer
        // keeps moving while it is measured.
        bare.push_back(bare_copy(*session, snapshot->duration_seconds, out));
        if (run == 0) {
            sample = out / ("sample-" + buffer.name + ".mp4");
            // Copied into the output folder, so the media runs after the capture has stopped do
            // not depend on the engine's own review folder.
            fs::copy_file(snapshot->path, sample, fs::copy_options::overwrite_existing);
        }
    }
    const std::string tag = "60s_720p_" + buffer.name;
    std::printf("snapshot_copy_%s: %.1f ms\n", tag.c_str(), median(copy));
    std::printf("snapshot_copy_%s_bare_ffmpeg_concat: %.1f ms\n", tag.c_str(), median(bare));
    // Above 1 the snapshot's copy is slower than bare FFmpeg: 120 ms against 100 ms prints 1.20.
    std::printf("snapshot_copy_%s_vs_bare: %.2f ratio\n", tag.c_str(), median(copy) / median(bare));
    std::printf("snapshot_total_%s: %.1f ms\n", tag.c_str(), median(total));
    std::printf("snapshot_total_%s_wait: %.1f ms\n", tag.c_str(), median(wait));
    // The same median as the first line, repeated to stand among the parts. Each median may come
    // from a different run, so the parts need not add up to the total.
    std::printf("snapshot_total_%s_copy: %.1f ms\n", tag.c_str(), median(copy));
    std::printf("snapshot_total_%s_probe: %.1f ms\n", tag.c_str(), median(probe));
    std::printf("snapshot_total_%s_media: %.1f ms\n", tag.c_str(), median(media));
}

// The naive job: each track copied, drawn and measured in runs of its own, and a filmstrip that
// decodes every frame.
double naive_media(const fs::path& video, const fs::path& folder, double duration) {
    // Seven FFmpeg runs one after another, three for each of the two tracks and one for the
    // pictures, and each opens the video anew.
    return timed([&] {
        for (int n = 0; n < 2; ++n) {
            run_checked(kivo::Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i",
                                                 video.string(), "-map", fmt::format("0:a:{}", n), "-c", "copy",
                                                 (folder / fmt::format("naive-{}.m4a", n)).string()}),
                        "naive copy");
            run_checked(
                kivo::Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", video.string(),
                                         "-filter_complex",
                                         fmt::format("[0:a:{}]aformat=channel_layouts=mono,showwavespic=s=1600x96:"
                                                     "colors=white:scale=sqrt",
                                                     n),
                                         "-frames:v", "1", (folder / fmt::format("naive-{}.png", n)).string()}),
                "naive waveform");
            // volumedetect reports through the log at info level, so this run cannot use the error
            // level of the others. Its output is decoded and thrown away.
            run_checked(
                kivo::Command("ffmpeg", {"-hide_banner", "-nostats", "-loglevel", "info", "-i", video.string(), "-map",
                                         fmt::format("0:a:{}", n), "-af", "volumedetect", "-f", "null", "-"}),
                "naive loudness");
        }
        // Spreads 14 pictures over the whole length: 14 / 60 is 0.233333 frames per second, one
        // about every 4.3 seconds. The frame limit stops an extra one from rounding. A height of
        // -2 keeps the shape with an even number, so 1280x720 becomes 160x90. duration must be
        // above zero.
        run_checked(kivo::Command("ffmpeg",
                                  {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", video.string(), "-map",
                                   "0:v:0", "-an", "-vf", fmt::format("fps={:.6f},scale=160:-2", 14.0 / duration),
                                   "-frames:v", "14", (folder / "naive-%02d.jpg").string()}),
                    "naive filmstrip");
    });
}

// Times three ways of making the same media from one video. All three take their turn within each
// run, so a change in the machine's load touches them alike.
void measure_media(const fs::path& video, const std::string& tag, double duration, const fs::path& out) {
    // One label for each audio track. The 2 passed to the bare commands below has to match this
    // count.
    const std::vector<std::string> labels = {"System audio", "Microphone"};
    std::vector<double> ours, bare, naive;
    for (int run = 0; run < kRuns; ++run) {
        const fs::path folder = out / fmt::format("media-{}-{}", tag, run);
        fs::create_directories(folder);
        // Names the files in both the first and the bare job, and is new for each run.
        const std::string id = kivo::new_ulid_string();
        kivo::SnapshotMediaFiles files;
        ours.push_back(
            timed([&] { files = kivo::make_snapshot_media("ffmpeg", folder, id, video, duration, labels, {}); }));
        // Checked after the clock has stopped. A job that skipped a track or the filmstrip would
        // otherwise pass for a fast one.
        check(files.audio.size() == 2 && !files.filmstrip.empty(), "snapshot media " + tag);
        // The bare commands get the same id and folder, so the folder is emptied for them to start
        // from nothing as the first job did.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The three commands wait for one another, so this time is their sum.
        bare.push_back(timed([&] {
            run_checked(kivo::audio_extract_command("ffmpeg", folder, id, video, 2), "bare extraction");
            run_checked(kivo::loudness_command("ffmpeg", video, 2), "bare loudness");
            run_checked(kivo::filmstrip_command("ffmpeg", folder, id, duration, video), "bare filmstrip");
        }));
        naive.push_back(naive_media(video, folder, duration));
        fs::remove_all(folder);
    }
    std::printf("snapshot_media_%s: %.1f ms\n", tag.c_str(), median(ours));
    std::printf("snapshot_media_%s_bare_sequence: %.1f ms\n", tag.c_str(), median(bare));
    std::printf("snapshot_media_%s_naive: %.1f ms\n", tag.c_str(), median(naive));
    // Below 1 the joint job beats the commands run in turn: 300 ms against 400 ms prints 0.75.
    std::printf("snapshot_media_%s_vs_bare_sequence: %.2f ratio\n", tag.c_str(), median(ours) / median(bare));
    std::printf("snapshot_media_%s_vs_naive: %.2f ratio\n", tag.c_str(), median(ours) / median(naive));
}

}  // namespace

int main() {
    // The display comes first because the picture is drawn on it and the captures read it. Locals
    // go in reverse order at the end of main, so the buffers are gone before the player and the
    // display.
    const auto xvfb = kivo::bench::start_display(1280, 720);
    const auto player = kivo::bench::play_moving_picture(1280, 720, kFps);

    TempDir out("kivo-bench-snapshot-out");
    Buffer memory("memory", kivo::BufferStorage::Memory);
    Buffer disk("disk", kivo::BufferStorage::Disk);
    // Both buffers fill at the same time, so this takes about a minute, and the check ends the
    // program if either is not full after 180 seconds.
    const auto started = Clock::now();
    while (memory.engine->status().buffered_seconds < 60 || disk.engine->status().buffered_seconds < 60) {
        check(Clock::now() - started < std::chrono::seconds(180), "filling the buffers");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // The disk buffer's sample is not measured further, but measure_snapshots needs a path to
    // write to.
    fs::path sample, unused;
    measure_snapshots(memory, out.path(), sample);
    measure_snapshots(disk, out.path(), unused);
    // Both captures are stopped before the media runs, so their encoding does not compete with the
    // commands being timed.
    check(memory.engine->stop().ok() && disk.engine->stop().ok(), "stopping");

    // 60 s as captured; 300 s as five copies of it one after another.
    auto probed = kivo::probe_media("ffprobe", sample);
    check(probed.ok(), "probing the sample");
    // The probed length is used in place of a flat 60, because the spacing of the filmstrip and
    // the length of the longer file are worked out from it.
    const double one = probed->duration_seconds;
    measure_media(sample, "60s", one, out.path());
    const fs::path list = out.path() / "five.txt";
    {
        // The inner scope closes the stream, so the list is fully on disk before FFmpeg reads it.
        std::ofstream five(list);
        for (int i = 0; i < 5; ++i) five << "file '" << sample.string() << "'\n";
    }
    const fs::path longer = out.path() / "sample-300s.mp4";
    // -safe 0 lets the list hold absolute paths. -map 0 takes every stream, where FFmpeg would
    // otherwise pick a single audio track and the second would be missing. Copying keeps the
    // frames as captured.
    run_checked(
        kivo::Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "concat", "-safe", "0",
                                 "-i", list.string(), "-map", "0", "-c", "copy", longer.string()}),
        "making a 300 s snapshot");
    // Five times the probed length, so 60.2 seconds would give 301.
    measure_media(longer, "300s", 5 * one, out.path());
    return 0;
}
