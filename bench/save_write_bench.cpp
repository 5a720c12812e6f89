// Writing a clip from buffered segments: concat_save over 10 s and 60 s of 1280x720 one-second
// segments, read from the session folder and from the in-memory store, against a bare FFmpeg
// concat copy of the same segments and a `cat` of them (the disk floor), all in the same run.
// Prints the median of several runs of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/base/process.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/save_outputs_internal.hpp"
#include "core/buffer/segments.hpp"
#include "core/buffer/segments_internal.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// An odd count, so the median is a measured run and not a mean of two.
constexpr int kRuns = 5;

using kivo::bench::check;

// Times the step kRuns times with no warm-up run. Sorted times of 10, 11, 12, 13 and 40 ms give
// index 5 / 2 = 2, so 12 ms: one slow run doesn't move the result. A failing check inside the step
// belongs to the step, not to this function.
double median_ms(const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void measure(unsigned seconds) {
    // Segments and concat list live in the first folder, everything written from them in the
    // second.
    kivo::testing::TempDir session("kivo-bench-session");
    kivo::testing::TempDir out("kivo-bench-out");
    // The names are relative to the session folder; the commands below depend on that by running
    // there.
    const auto names = kivo::bench::make_capture_segments(session.path(), seconds);
    check(!names.empty(), "listing segments");

    auto started = kivo::memstore_start();
    check(started.ok(), "starting the store");
    // Kept as an optional because segment_url takes one, and held until the end of the function so
    // the store outlives the runs that read from it.
    std::optional<kivo::MemStorage> storage(std::move(*started));
    std::uint64_t bytes = 0;
    for (const auto& name : names) {
        // Each segment is loaded whole under its file name, so both kinds of entry refer to the
        // same bytes.
        auto buffer = std::make_shared<const kivo::SegmentBuffer>(kivo::testing::slurp(session / name));
        // The size is read before the move below, which leaves this pointer null.
        bytes += buffer->size();
        storage->store->segments.lock()->emplace(name, std::move(buffer));
    }

    const fs::path clip = out / "clip.mp4";
    // Without a storage the entries point at the session folder; with one, at the store.
    const auto disk_entries = kivo::segment_url(std::nullopt, names);
    const auto memory_entries = kivo::segment_url(storage, names);
    const double ours_disk = median_ms([&] {
        check(kivo::concat_save("ffmpeg", session.path(), disk_entries, {{kivo::VideoSource::copy_all(), clip}}).ok(),
              "concat_save from disk");
    });
    // Only the entries differ from the disk runs: folder, output choice and clip path are the
    // same, so the gap between the two figures comes from where segments are read.
    const double ours_memory = median_ms([&] {
        check(kivo::concat_save("ffmpeg", session.path(), memory_entries, {{kivo::VideoSource::copy_all(), clip}}).ok(),
              "concat_save from memory");
    });

    std::string list;
    for (const auto& name : names) list += "file '" + name + "'\n";
    // The temporary stream closes at the end of this statement, so the list is flushed before
    // FFmpeg opens it.
    std::ofstream(session / "bare-list.txt") << list;
    // Moving the index to the front makes FFmpeg rewrite the finished file in a second pass, and
    // that time counts in this figure.
    kivo::Command bare("ffmpeg",
                       {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "concat", "-safe", "0", "-i",
                        "bare-list.txt", "-c", "copy", "-movflags", "+faststart", (out / "bare.mp4").string()});
    bare.cwd = session.path();
    // The command is passed as an lvalue because the same one serves all the runs.
    const double bare_ms = median_ms([&] { check(kivo::run_to_completion(bare).ok(), "bare FFmpeg copy"); });

    kivo::Command cat("cat", names);
    cat.cwd = session.path();
    // The output comes back through a pipe into memory and is then written out, so the figure
    // covers the transfer as well as the file.
    cat.out = kivo::Stdio::Pipe;
    const double cat_ms = median_ms([&] {
        auto run = kivo::run_to_completion(cat);
        check(run.ok(), "cat");
        // The stream is a temporary, so closing the file falls inside the timed step.
        std::ofstream(out / "cat.ts", std::ios::binary) << run->out;
    });

    // For 10 seconds the figures start with save_write_10s_720p.
    const std::string tag = "save_write_" + std::to_string(seconds) + "s_720p";
    std::printf("%s_bytes: %llu bytes\n", tag.c_str(), static_cast<unsigned long long>(bytes));
    std::printf("%s_disk: %.1f ms\n", tag.c_str(), ours_disk);
    std::printf("%s_memory: %.1f ms\n", tag.c_str(), ours_memory);
    std::printf("%s_bare_ffmpeg_copy: %.1f ms\n", tag.c_str(), bare_ms);
    std::printf("%s_cat: %.1f ms\n", tag.c_str(), cat_ms);
    // Above 1 means slower than bare FFmpeg: 150 ms against 100 ms prints 1.50.
    std::printf("%s_disk_vs_bare: %.2f ratio\n", tag.c_str(), ours_disk / bare_ms);
    std::printf("%s_memory_vs_bare: %.2f ratio\n", tag.c_str(), ours_memory / bare_ms);
}

}  // namespace

int main() {
    // Each call makes its own folders and store and drops them on return, so the 60 s runs start
    // without the 10 s data.
    measure(10);
    measure(60);
    return 0;
}
