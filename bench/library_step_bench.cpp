// The library step of a save (probe and thumbnail of the file just written, then the index) for a
// 10 s and a 60 s clip at 1280x720, written from one-second segments as a save writes them, against
// a bare ffprobe plus a bare one-frame FFmpeg thumbnail of the same clip, and against the step as
// it runs for any other file (ffprobe, then the exact-frame thumbnail), beside its floor (one FFmpeg
// run decoding one key frame). Runs alternate; medians.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/segments.hpp"
#include "core/buffer/segments_internal.hpp"
#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"
#include "core/library/media.hpp"
#include "core/library/media_internal.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::bench::check;
using kivo::bench::median;
constexpr int kRuns = 5;

// A clip copied by the save's own writer from segments as capture writes them.
fs::path make_clip(const fs::path& dir, unsigned seconds) {
    const std::vector<std::string> names = kivo::bench::make_capture_segments(dir, seconds);
    const fs::path clip = dir / "clip.mp4";
    check(kivo::concat_save("ffmpeg", dir, names, {{kivo::VideoSource::copy_all(), clip}}).ok(), "writing the clip");
    return clip;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void measure(unsigned seconds) {
    kivo::testing::TempDir dir("kivo-bench-library-step");
    fs::create_directories(dir / "segments");
    const fs::path clip = make_clip(dir / "segments", seconds);

    kivo::Library library(dir / "lib");
    kivo::LibraryTools tools;
    tools.ffmpeg = "ffmpeg";
    tools.ffprobe = "ffprobe";
    library.set_tools(tools);
    check(library.lock_loaded().ok(), "opening the library");

    // A new item's file: a link to the clip under a new id in the clips folder.
    const auto new_file = [&] {
        std::string id = kivo::new_ulid_string();
        auto path = library.media_path(kivo::ItemKind::Clip, id, "mp4");
        check(path.ok(), "clips folder");
        fs::create_hard_link(clip, *path);
        return kivo::Library::NewItem{std::move(id), *path, std::string("Bench"), false};
    };

    std::vector<double> step, before, bare, floor;
    for (int run = 0; run < kRuns; ++run) {
        kivo::Library::NewItem fresh = new_file();
        fresh.fresh = true;
        auto start = Clock::now();
        auto added = library.add_items(kivo::ItemKind::Clip, {fresh});
        step.push_back(ms_since(start));
        check(added.ok() && added->front().thumbnail.has_value(), "library step");

        kivo::Library::NewItem other = new_file();
        start = Clock::now();
        added = library.add_items(kivo::ItemKind::Clip, {other});
        before.push_back(ms_since(start));
        check(added.ok() && added->front().thumbnail.has_value(), "library step for any file");

        start = Clock::now();
        auto probe = kivo::run_to_completion(kivo::probe_command("ffprobe", clip));
        check(probe.ok(), "bare ffprobe");
        auto parsed = kivo::parse_probe_output(probe->out, clip);
        check(parsed.ok(), "reading ffprobe");
        check(
            kivo::run_to_completion(kivo::thumbnail_command("ffmpeg", clip, dir / "bare.jpg", parsed->duration_seconds))
                .ok(),
            "bare thumbnail");
        bare.push_back(ms_since(start));

        // What the step cannot go below: one FFmpeg run that decodes one key frame.
        start = Clock::now();
        check(kivo::run_to_completion(
                  kivo::keyframe_thumbnail_command("ffmpeg", clip, dir / "floor.jpg", parsed->duration_seconds))
                  .ok(),
              "key-frame thumbnail");
        floor.push_back(ms_since(start));
    }

    const std::string tag = "library_step_" + std::to_string(seconds) + "s";
    const double step_ms = median(step), bare_ms = median(bare);
    std::printf("%s: %.1f ms\n", tag.c_str(), step_ms);
    std::printf("%s_any_file: %.1f ms\n", tag.c_str(), median(before));
    std::printf("%s_bare_probe_and_thumbnail: %.1f ms\n", tag.c_str(), bare_ms);
    std::printf("%s_floor_one_keyframe_decode: %.1f ms\n", tag.c_str(), median(floor));
    std::printf("%s_vs_bare: %.2f x\n", tag.c_str(), step_ms / bare_ms);
    std::fflush(stdout);
}

unsigned largest_item_count() {
    const auto counts = kivo::bench::bench_item_counts();
    return *std::max_element(counts.begin(), counts.end());
}

// The library step of a save into an empty library and into one of `count` items, alternating.
void measure_index_size(unsigned count) {
    kivo::testing::TempDir dir("kivo-bench-library-size");
    fs::create_directories(dir / "segments");
    const fs::path clip = make_clip(dir / "segments", 10);

    const auto open = [&](const fs::path& root) {
        auto library = std::make_unique<kivo::Library>(root);
        kivo::LibraryTools tools;
        tools.ffmpeg = "ffmpeg";
        tools.ffprobe = "ffprobe";
        library->set_tools(tools);
        return library;
    };
    // The large library: tiny files and a library.json naming them.
    const fs::path big_root = dir / "big";
    kivo::bench::write_seeded_library(big_root, count);
    auto empty = open(dir / "empty");
    auto big = open(big_root);
    check(empty->lock_loaded().ok() && big->lock_loaded().ok(), "opening the libraries");

    const auto step = [&](kivo::Library& library) {
        std::string id = kivo::new_ulid_string();
        auto path = library.media_path(kivo::ItemKind::Clip, id, "mp4");
        check(path.ok(), "clips folder");
        fs::create_hard_link(clip, *path);
        const auto start = Clock::now();
        auto added = library.add_items(kivo::ItemKind::Clip, {{std::move(id), *path, std::string("Bench"), true}});
        check(added.ok(), "library step");
        return ms_since(start);
    };
    std::vector<double> at_zero, at_count, save_only, serialize_only, write_only, copy_only;
    for (int run = 0; run < 2 * kRuns; ++run) {
        at_zero.push_back(step(*empty));
        at_count.push_back(step(*big));
        auto index = big->lock_loaded();
        check(index.ok(), "index");
        auto start = Clock::now();
        check(big->save_index(*index).ok(), "save");
        save_only.push_back(ms_since(start));
        // Its parts: the text, library.json written and flushed, its copy.
        start = Clock::now();
        auto text = kivo::serialize_index_items(index->view().items, 1);
        serialize_only.push_back(ms_since(start));
        check(text.ok(), "text");
        start = Clock::now();
        check(kivo::write_atomic(dir / "written.json", *text).ok(), "write");
        write_only.push_back(ms_since(start));
        start = Clock::now();
        check(kivo::write_backup_copy(dir / "written.json", dir / "written.json.bak", *text).ok(), "copy");
        copy_only.push_back(ms_since(start));
    }
    std::printf("library_step_10s_at_0_items: %.1f ms\n", median(at_zero));
    std::printf("library_step_10s_at_%u_items: %.1f ms\n", count, median(at_count));
    std::printf("library_step_10s_%u_items_vs_0: %.2f x\n", count, median(at_count) / median(at_zero));
    std::printf("library_save_index_at_%u_items: %.1f ms\n", count, median(save_only));
    std::printf("library_save_index_at_%u_items_text: %.1f ms\n", count, median(serialize_only));
    std::printf("library_save_index_at_%u_items_file_flushed: %.1f ms\n", count, median(write_only));
    std::printf("library_save_index_at_%u_items_copy: %.1f ms\n", count, median(copy_only));
    std::printf("library_json_at_%u_items: %ju bytes\n", count,
                static_cast<std::uintmax_t>(fs::file_size(big_root / "library.json")));
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::printf("library_step_cpus: %u count\n", std::thread::hardware_concurrency());
    measure_index_size(largest_item_count());
    measure(10);
    measure(60);
    return 0;
}
