// Save latency through the engine: from save_clip to the library item, for 10 s and 60 s of a
// 1280x720 buffer kept in memory and on disk, split into the wait for the current segment, the
// writing and the library step. The writing is compared in the same run with a bare
// `ffmpeg -f concat -c copy` over the same segments (read the same way) and with a `cat` of them
// (the disk floor; disk buffer only). Both buffers capture one private X screen at the same time,
// with a moving test picture on it when ffplay is available.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/base/process.hpp"
#include "core/buffer/save_outputs.hpp"
#include "bench_util.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::testing::TempDir;
constexpr int kRuns = 3;
constexpr std::uint32_t kFps = 15;

using kivo::bench::check;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

using kivo::bench::median;

struct Buffer {
    std::string name;
    TempDir dir{"kivo-bench-engine"};
    std::shared_ptr<kivo::Engine> engine;

    Buffer(std::string mode, kivo::BufferStorage storage) : name(std::move(mode)) {
        engine = kivo::bench::make_engine(dir.path(), storage, kFps);
        auto started = engine->start();
        check(started.ok(), "starting " + name + " capture");
    }
};

// The newest segments covering `seconds`, pinned until the returned guard goes.
struct PinnedSegments {
    std::shared_ptr<kivo::Pipeline> session;
    std::vector<kivo::SegmentEntry> segments;
    std::uint64_t pin = 0;

    PinnedSegments(std::shared_ptr<kivo::Pipeline> s, double seconds) : session(std::move(s)) {
        auto state = session->shared()->segment_lock.lock();
        auto range = kivo::trim_range(state->segments, seconds);
        check(!range.shortfall && !range.segments.empty(), "choosing segments");
        segments = std::move(range.segments);
        pin = segments.front().index;
        state->pins.push_back(pin);
    }
    ~PinnedSegments() {
        auto state = session->shared()->segment_lock.lock();
        auto it = std::find(state->pins.begin(), state->pins.end(), pin);
        if (it != state->pins.end()) state->pins.erase(it);
    }
};

void measure(Buffer& buffer, unsigned seconds, const fs::path& out) {
    std::vector<double> wait, writing, library, total, bare, cat;
    std::uint64_t bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        kivo::SaveClipTimings timings;
        const auto start = Clock::now();
        auto item = buffer.engine->save_clip(seconds, std::nullopt, &timings);
        total.push_back(ms(Clock::now() - start));
        check(item.ok(), "save_clip " + buffer.name);
        wait.push_back(ms(timings.segment_wait));
        writing.push_back(ms(timings.writing));
        library.push_back(ms(timings.library));

        // The same segments, read the same way, by a bare FFmpeg and by cat.
        PinnedSegments pinned(buffer.engine->current_pipeline(), seconds);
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
        if (!pinned.session->in_memory()) {
            kivo::Command concat("cat", files);
            concat.cwd = work;
            concat.out = kivo::Stdio::Pipe;
            const auto cat_start = Clock::now();
            auto ran = kivo::run_to_completion(concat);
            check(ran.ok(), "cat");
            std::ofstream(out / "cat.ts", std::ios::binary) << ran->out;
            cat.push_back(ms(Clock::now() - cat_start));
        }
        std::error_code ec;
        fs::remove(item->path, ec);
    }
    const std::string tag = "engine_save_" + std::to_string(seconds) + "s_720p_" + buffer.name;
    std::printf("%s_bytes: %llu bytes\n", tag.c_str(), static_cast<unsigned long long>(bytes));
    std::printf("%s_total: %.1f ms\n", tag.c_str(), median(total));
    std::printf("%s_segment_wait: %.1f ms\n", tag.c_str(), median(wait));
    std::printf("%s_writing: %.1f ms\n", tag.c_str(), median(writing));
    std::printf("%s_library: %.1f ms\n", tag.c_str(), median(library));
    std::printf("%s_bare_ffmpeg_copy: %.1f ms\n", tag.c_str(), median(bare));
    if (!cat.empty()) std::printf("%s_cat: %.1f ms\n", tag.c_str(), median(cat));
    std::printf("%s_writing_vs_bare: %.2f ratio\n", tag.c_str(), median(writing) / median(bare));
}

}  // namespace

int main() {
    const auto xvfb = kivo::bench::start_display(1280, 720);
    // Something that moves, so the segments have a realistic size.
    const auto player = kivo::bench::play_moving_picture(1280, 720, kFps);

    TempDir out("kivo-bench-out");
    Buffer memory("memory", kivo::BufferStorage::Memory);
    Buffer disk("disk", kivo::BufferStorage::Disk);

    const auto started = Clock::now();
    auto wait_for = [&](double seconds) {
        while (memory.engine->status().buffered_seconds < seconds || disk.engine->status().buffered_seconds < seconds) {
            check(Clock::now() - started < std::chrono::seconds(120), "filling the buffers");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    wait_for(11);
    measure(memory, 10, out.path());
    measure(disk, 10, out.path());
    wait_for(60);
    measure(memory, 60, out.path());
    measure(disk, 60, out.path());

    check(memory.engine->stop().ok() && disk.engine->stop().ok(), "stopping");
    return 0;
}
