// Save latency through the engine: from save_clip to the library item (clipSaved sent), for 10 s
// and 60 s of a buffer kept in memory and on disk, captured at 1280x720 15 fps, 1280x720 60 fps
// (the default rate) and 1920x1080 60 fps, split into the wait for the current
// segment, the writing and the library step. Beside them, in the same run: a bare
// `ffmpeg -f concat -c copy` over the same segments (read the same way), and the floor of a save:
// half a segment of average wait, a `cat` of the clip's bytes and one key-frame decode. Both buffers
// capture one private X screen at the same time, with a moving test picture on it when ffplay is
// available. Last, a 10 s save from memory while the process holds a large buffer (2 GiB, or
// KIVO_BENCH_HELD_MIB), once in mappings children do not inherit (as the segment store keeps its
// segments) and once in plain memory, with the cost of one child spawn in each case (at 720p 15 fps).
//
// Figures are named engine_save_<length>_<size>[<rate>]_<buffer>: "720p" is 1280x720 at 15 fps,
// "720p60" and "1080p60" at 60 fps. KIVO_BENCH_SAVE_SIZES picks some of them ("720p,1080p60");
// KIVO_BENCH_RUNS sets the saves per figure (3).
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/engine/engine.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::bench::env_number;
using kivo::testing::TempDir;
const int kRuns = static_cast<int>(env_number("KIVO_BENCH_RUNS", 3));
// Half a one-second segment: the average wait for the segment holding the moment to close.
constexpr double kHalfSegmentMs = 500.0;

using kivo::bench::check;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

using kivo::bench::median;

struct Buffer {
    std::string name;
    TempDir dir{"kivo-bench-engine"};
    std::shared_ptr<kivo::Engine> engine;

    Buffer(std::string mode, kivo::BufferStorage storage, std::uint32_t fps) : name(std::move(mode)) {
        engine = kivo::bench::make_engine(dir.path(), storage, fps);
        auto started = engine->start();
        check(started.ok(), "starting " + name + " capture");
    }
};

// The newest segments covering `seconds`, chosen as a clip's are and pinned while this lives.
struct PinnedSegments {
    std::shared_ptr<kivo::Pipeline> session;
    std::vector<kivo::SegmentEntry> segments;
    kivo::SegmentPin pin;

    PinnedSegments(std::shared_ptr<kivo::Pipeline> s, double seconds, const fs::path& out) : session(std::move(s)) {
        kivo::SegmentRequest request;
        request.cover = kivo::SegmentRequest::Cover::Exactly;
        request.seconds = seconds;
        request.folder = out;
        request.label = "the bare copy";
        auto chosen = kivo::pin_segments(*session->shared(), request);
        check(chosen.ok(), "choosing segments");
        segments = std::move(chosen->segments);
        pin = std::move(chosen->pin);
    }
};

double run_ms(kivo::Command command) {
    const auto start = Clock::now();
    check(kivo::run_to_completion(std::move(command)).ok(), command.program);
    return ms(Clock::now() - start);
}

// One key frame of the clip decoded and scaled as a thumbnail would be.
double key_frame_decode_ms(const fs::path& clip, const fs::path& out) {
    return run_ms(
        kivo::Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-skip_frame", "nokey", "-i",
                                 clip.string(), "-frames:v", "1", "-vf", "scale=480:-2", (out / "key.jpg").string()}));
}

// `cat` of the segment bytes, from files in the page cache (the in-memory ones written out first).
double cat_ms(const PinnedSegments& pinned, const fs::path& out) {
    std::vector<std::string> files;
    const auto& shared = *pinned.session->shared();
    for (const auto& segment : pinned.segments) {
        if (shared.storage) {
            const auto bytes = kivo::memstore_get(*shared.storage->store, segment.name);
            check(bytes != nullptr, "reading a segment from memory");
            const fs::path copy = out / segment.name;
            std::ofstream(copy, std::ios::binary).write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
            files.push_back(copy.string());
        } else {
            files.push_back((pinned.session->session_dir() / segment.name).string());
        }
    }
    kivo::Command concat("cat", files);
    concat.out = kivo::Stdio::Pipe;
    const auto start = Clock::now();
    auto ran = kivo::run_to_completion(concat);
    const double took = ms(Clock::now() - start);
    check(ran.ok(), "cat");
    std::ofstream(out / "cat.ts", std::ios::binary) << ran->out;
    if (shared.storage)
        for (const auto& file : files) fs::remove(file);
    return took;
}

// A save that fails ends the benchmark, unless `may_fail`: it is then reported and the figure left out.
void measure(Buffer& buffer, unsigned seconds, const fs::path& out, const std::string& size,
             const std::string& suffix = "", bool may_fail = false) {
    std::vector<double> wait, writing, library, total, bare, cat, key;
    std::uint64_t bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        kivo::SaveClipTimings timings;
        const auto start = Clock::now();
        auto item = buffer.engine->save_clip(seconds, std::nullopt, &timings);
        total.push_back(ms(Clock::now() - start));
        if (!item.ok() && may_fail) {
            std::printf("engine_save_%us_%s_%s%s_failed: 1 count\n", seconds, size.c_str(), buffer.name.c_str(),
                        suffix.c_str());
            std::fprintf(stderr, "save_clip %s%s failed: %s\n", buffer.name.c_str(), suffix.c_str(),
                         kivo::error_message(item.error()).c_str());
            return;
        }
        check(item.ok(),
              "save_clip " + buffer.name + suffix + " (" + (item.ok() ? "" : kivo::error_message(item.error())) + ")");
        wait.push_back(ms(timings.segment_wait));
        writing.push_back(ms(timings.writing));
        library.push_back(ms(timings.library));

        // The same segments, read the same way, by a bare FFmpeg and by cat.
        PinnedSegments pinned(buffer.engine->current_pipeline(), seconds, out);
        bytes = 0;
        std::string list;
        std::vector<std::string> files;
        for (const auto& segment : pinned.segments) {
            bytes += segment.size;
            list += "file '" + pinned.session->segment_location(segment.name) + "'\n";
            files.push_back(segment.name);
        }
        const fs::path work = pinned.session->session_dir();
        std::ofstream(work / "bare-list.txt") << list;
        kivo::Command command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-protocol_whitelist",
                                         "file,http,tcp", "-f", "concat", "-safe", "0", "-i", "bare-list.txt", "-c",
                                         "copy", "-movflags", "+faststart", (out / "bare.mp4").string()});
        command.cwd = work;
        const auto bare_start = Clock::now();
        check(kivo::run_to_completion(command).ok(), "bare FFmpeg copy");
        bare.push_back(ms(Clock::now() - bare_start));
        cat.push_back(cat_ms(pinned, out));
        key.push_back(key_frame_decode_ms(item->path, out));
        std::error_code ec;
        fs::remove(item->path, ec);
    }
    const std::string tag = "engine_save_" + std::to_string(seconds) + "s_" + size + "_" + buffer.name + suffix;
    const double floor = kHalfSegmentMs + median(cat) + median(key);
    std::printf("%s_bytes: %llu bytes\n", tag.c_str(), static_cast<unsigned long long>(bytes));
    std::printf("%s_total: %.1f ms\n", tag.c_str(), median(total));
    std::printf("%s_segment_wait: %.1f ms\n", tag.c_str(), median(wait));
    std::printf("%s_writing: %.1f ms\n", tag.c_str(), median(writing));
    std::printf("%s_library: %.1f ms\n", tag.c_str(), median(library));
    std::printf("%s_bare_ffmpeg_copy: %.1f ms\n", tag.c_str(), median(bare));
    std::printf("%s_writing_vs_bare: %.2f ratio\n", tag.c_str(), median(writing) / median(bare));
    std::printf("%s_floor: %.1f ms\n", tag.c_str(), floor);
    std::printf("%s_floor_half_segment: %.1f ms\n", tag.c_str(), kHalfSegmentMs);
    std::printf("%s_floor_cat: %.1f ms\n", tag.c_str(), median(cat));
    std::printf("%s_floor_key_frame_decode: %.1f ms\n", tag.c_str(), median(key));
    std::printf("%s_total_vs_floor: %.2f ratio\n", tag.c_str(), median(total) / floor);
    std::fflush(stdout);
}

// Memory of `bytes`, every page touched, either marked so that children do not inherit it (as the
// segment store marks its segments) or plain.
class HeldMemory {
public:
    HeldMemory(std::size_t bytes, bool inherited) : bytes_(bytes) {
        data_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(data_ != MAP_FAILED, "holding memory");
        if (!inherited) ::madvise(data_, bytes_, MADV_DONTFORK);
        std::memset(data_, 0x5a, bytes_);
    }
    ~HeldMemory() { ::munmap(data_, bytes_); }
    HeldMemory(const HeldMemory&) = delete;
    HeldMemory& operator=(const HeldMemory&) = delete;

private:
    void* data_ = nullptr;
    std::size_t bytes_;
};

double spawn_ms() {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(run_ms(kivo::Command("true")));
    return median(runs);
}

void measure_held(Buffer& memory, const fs::path& out) {
    const unsigned mib = env_number("KIVO_BENCH_HELD_MIB", 2048);
    const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
    const std::string held = "_held_" + std::to_string(mib) + "MiB";
    std::printf("engine_save_spawn_true: %.2f ms\n", spawn_ms());
    {
        HeldMemory segments(bytes, /*inherited=*/false);
        std::printf("engine_save_spawn_true%s_not_inherited: %.2f ms\n", held.c_str(), spawn_ms());
        measure(memory, 10, out, "720p", held + "_not_inherited");
    }
    {
        HeldMemory plain(bytes, /*inherited=*/true);
        std::printf("engine_save_spawn_true%s_inherited: %.2f ms\n", held.c_str(), spawn_ms());
        // Every spawn now copies the page tables of the held memory, and the store's uploads wait
        // while it does: under load the capture can stall, so a failed save is reported, not fatal.
        measure(memory, 10, out, "720p", held + "_inherited", /*may_fail=*/true);
    }
}

struct Capture {
    std::string size;  // the figures' size tag
    int width;
    int height;
    std::uint32_t fps;
};

bool wanted(const std::string& size) {
    const char* only = std::getenv("KIVO_BENCH_SAVE_SIZES");
    if (!only || !*only) return true;
    const std::string list = std::string(",") + only + ",";
    return list.find("," + size + ",") != std::string::npos;
}

}  // namespace

int main() {
    const Capture captures[] = {{"720p", 1280, 720, 15}, {"720p60", 1280, 720, 60}, {"1080p60", 1920, 1080, 60}};
    TempDir out("kivo-bench-out");
    for (const Capture& capture : captures) {
        if (!wanted(capture.size)) continue;
        const auto xvfb = kivo::bench::start_display(capture.width, capture.height);
        // Something that moves, so the segments have a realistic size.
        const auto player = kivo::bench::play_moving_picture(capture.width, capture.height, capture.fps);

        Buffer memory("memory", kivo::BufferStorage::Memory, capture.fps);
        Buffer disk("disk", kivo::BufferStorage::Disk, capture.fps);

        // A loaded machine captures slower than real time at the higher rates: each fill has two
        // minutes beyond its own length.
        auto wait_for = [&](double seconds) {
            const auto asked = Clock::now();
            const auto limit = std::chrono::seconds(120 + static_cast<int>(seconds));
            while (memory.engine->status().buffered_seconds < seconds ||
                   disk.engine->status().buffered_seconds < seconds) {
                check(Clock::now() - asked < limit, "filling the buffers");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        };
        wait_for(11);
        measure(memory, 10, out.path(), capture.size);
        measure(disk, 10, out.path(), capture.size);
        wait_for(60);
        measure(memory, 60, out.path(), capture.size);
        measure(disk, 60, out.path(), capture.size);
        if (capture.size == "720p") measure_held(memory, out.path());

        // The memory session may have failed during the inherited-memory save.
        (void)memory.engine->stop();
        check(disk.engine->stop().ok(), "stopping");
        if (player) {
            player->signal(SIGTERM);
            player->wait_for(std::chrono::seconds(5));
        }
    }
    return 0;
}
