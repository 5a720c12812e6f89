// Small pieces shared by the benchmark programs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/buffer/segments_internal.hpp"
#include "core/engine/engine.hpp"
#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace kivo::bench {

// Ends the benchmark with a message when a step it depends on failed.
inline void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what.c_str());
        std::exit(1);
    }
}

// The milliseconds `f` took.
template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs a command to its end; a failure ends the benchmark with its message.
inline void run_checked(Command command, const std::string& what) {
    auto ran = run_to_completion(std::move(command));
    if (!ran) std::fprintf(stderr, "%s\n", ran.error().message().c_str());
    check(ran.ok(), what);
}

// A bare concat copy of the newest segments covering `seconds`, read as the session reads them:
// the reference the buffer's copies are measured against. Answers its milliseconds.
inline double bare_copy(Pipeline& session, double seconds, const std::filesystem::path& out) {
    SegmentRequest request;
    request.cover = SegmentRequest::Cover::AtMost;
    request.seconds = seconds;
    request.folder = out;
    request.label = "the bare copy";
    auto chosen = pin_segments(*session.shared(), request);
    check(chosen.ok(), "choosing segments");
    std::string list;
    for (const auto& segment : chosen->segments) list += "file '" + session.segment_location(segment.name) + "'\n";
    std::ofstream(session.session_dir() / "bare-list.txt") << list;
    Command command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-protocol_whitelist",
                               "file,http,tcp", "-f", "concat", "-safe", "0", "-i", "bare-list.txt", "-c", "copy",
                               "-movflags", "+faststart", (out / "bare.mp4").string()});
    command.cwd = session.session_dir();
    return timed([&] { run_checked(command, "bare FFmpeg copy"); });
}

// A positive whole number from the environment, or the fallback when unset or not such a number.
// Segments of a 1280x720 test picture with a tone, a key frame every second, as capture writes
// them into `dir` (with segments.csv); answers their names in order.
inline std::vector<std::string> make_capture_segments(const std::filesystem::path& dir, unsigned seconds) {
    // clang-format off
    Command command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y",
                               "-f", "lavfi", "-i", "testsrc2=rate=30:size=1280x720",
                               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                               "-map", "0:v", "-map", "1:a", "-t", std::to_string(seconds),
                               "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                               "-force_key_frames", "expr:gte(t,n_forced*1)", "-pix_fmt", "yuv420p", "-c:a", "aac",
                               "-f", "segment", "-segment_time", "1", "-segment_format", "mpegts",
                               "-reset_timestamps", "0", "-segment_list", "segments.csv", "-segment_list_type", "csv",
                               "seg_%08d.ts"});
    // clang-format on
    command.cwd = dir;
    check(run_to_completion(command).ok(), "making segments");
    std::vector<std::string> names;
    for (const auto& entry : parse_segment_list(testing::slurp(dir / "segments.csv"))) names.push_back(entry.name);
    return names;
}

inline unsigned env_number(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end && *end == 0 && value > 0 ? static_cast<unsigned>(value) : fallback;
}

// The library sizes the library benchmarks run at: KIVO_BENCH_ITEMS, "500,5000,20000" by default.
inline std::vector<unsigned> bench_item_counts() {
    const char* text = std::getenv("KIVO_BENCH_ITEMS");
    std::vector<unsigned> counts;
    std::stringstream list(text && *text ? text : "500,5000,20000");
    for (std::string part; std::getline(list, part, ',');)
        if (const unsigned long n = std::strtoul(part.c_str(), nullptr, 10); n > 0)
            counts.push_back(static_cast<unsigned>(n));
    check(!counts.empty(), "KIVO_BENCH_ITEMS");
    return counts;
}

// A library folder `root` holding `count` items: one tiny file each in clips/ and a library.json
// naming them.
inline void write_seeded_library(const std::filesystem::path& root, unsigned count) {
    std::filesystem::create_directories(root / "clips");
    IndexFile file;
    for (unsigned i = 0; i < count; ++i) {
        LibraryItem item;
        item.id = fmt::format("01J{:023}", i);
        item.title = fmt::format("Clip number {}", i);
        item.path = root / "clips" / (item.id + ".mp4");
        item.created_at = fmt::format("2024-{:02}-{:02}T10:00:00Z", 1 + i % 12, 1 + i % 28);
        item.duration_seconds = 30.0;
        item.size_bytes = 1;
        item.width = 1920;
        item.height = 1080;
        item.has_audio = true;
        const int fd = ::open(item.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        check(fd >= 0 && ::write(fd, "x", 1) == 1, "writing an item's file");
        ::close(fd);
        file.items.push_back(std::move(item));
    }
    auto bytes = serialize_index_file(file);
    check(bytes.ok() && write_atomic(root / "library.json", *bytes).ok(), "library.json");
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A private X server of the given size, made this process's display.
inline std::unique_ptr<testing::Xvfb> start_display(int width, int height) {
    auto xvfb = std::make_unique<testing::Xvfb>(width, height);
    check(xvfb->ok(), "Xvfb");
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    return xvfb;
}

// An engine (not started) with its folders under `dir`, set for a light capture: a 60 s buffer
// kept as asked, low quality, no system sound.
inline std::shared_ptr<Engine> make_engine(const std::filesystem::path& dir, BufferStorage storage, std::uint32_t fps) {
    Settings settings;
    settings.fps = fps;
    settings.bufferSeconds = 60;
    settings.bufferStorage = storage;
    settings.systemAudio = false;
    settings.quality = Quality::Low;
    settings.libraryDir = dir / "library";
    EngineConfig config;
    config.data_dir = dir / "config";
    config.cache_dir = dir / "cache";
    config.settings = settings;
    return Engine::create(std::move(config));
}

// A moving test picture over the whole display, so captured segments have a realistic size.
// None (with a message) when ffplay cannot run; the benchmark then measures a still screen.
inline std::unique_ptr<Child> play_moving_picture(int width, int height, unsigned fps) {
    Command play("ffplay", {"-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x",
                            std::to_string(width), "-y", std::to_string(height), "-f", "lavfi", "-i",
                            "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                ":rate=" + std::to_string(fps)});
    play.set_env("SDL_VIDEODRIVER", "x11");
    auto spawned = Child::spawn(play);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (spawned.ok()) return std::move(*spawned);
    std::fprintf(stderr, "no moving picture: %s\n", spawned.error().message().c_str());
    return nullptr;
}

}  // namespace kivo::bench
