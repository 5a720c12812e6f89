// Cutting a range of a library video against FFmpeg run bare with the same work.
//
// trim_copy: copied cuts of 10 s and 60 s ranges from 60 s and 600 s 1280x720 sources, measured up to
// the rename (the library's probe and thumbnail are not part of it), as a ratio to a bare
// "ffmpeg -ss S -i SRC -t D -c copy" of the same range; once for the cut run alone and once with the
// keyframe probe (read from the MP4 tables). Also the probe's own time on both sources, which should
// not grow with the length, and the ffprobe scan it replaces.
// trim_precise: a precise cut against the same encode run bare.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "bench/review_media.hpp"
#include "core/capture/encoder.hpp"
#include "core/capture/video_filter.hpp"
#include "core/review/trim.hpp"
#include "core/review/trim_internal.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using namespace kivo::bench;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

Command bare_copy(const fs::path& source, double start, double length, const fs::path& out) {
    return Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-ss",
                              fmt::format("{:.3f}", start), "-i", source.native(), "-t", fmt::format("{:.3f}", length),
                              "-c", "copy", "-movflags", "+faststart", "-f", "mp4", out.native()});
}

}  // namespace

int main() {
    testing::TempDir dir("kivo-trim-bench");
    const fs::path short_source = dir / "60s.mp4";
    const fs::path long_source = dir / "600s.mp4";
    make_720p_source(short_source, 60, 30);
    make_repeated_source(short_source, long_source, 10);

    Library library(dir / "library");
    library.set_tools(bench_tools());

    struct Range {
        const char* name;
        fs::path source;
        double source_seconds, start, length;
    };
    const Range ranges[] = {
        {"60s_source_10s", short_source, 60.0, 25.3, 10.0},
        {"60s_source_60s", short_source, 60.0, 0.0, 60.0},
        {"600s_source_10s", long_source, 600.0, 300.3, 10.0},
        {"600s_source_60s", long_source, 600.0, 300.3, 60.0},
    };
    std::vector<double> probe_short, probe_long;
    for (const Range& range : ranges) {
        std::vector<double> cut_ratio, total_ratio;
        for (int round = 0; round < kRounds; ++round) {
            const double bare = timed_run(bare_copy(range.source, range.start, range.length, dir / "bare.mp4"));
            TrimTimings timings;
            auto item = trim_clip(library, range.source, std::nullopt, false, range.source_seconds, range.start,
                                  range.start + range.length, VideoSource::copy_all(), std::nullopt, std::nullopt, {},
                                  {}, &timings);
            check(item.ok(), "trim_clip" + (item.ok() ? std::string() : ": " + item.error().message()));
            cut_ratio.push_back(seconds(timings.cut) / bare);
            total_ratio.push_back(seconds(timings.cut + timings.probe) / bare);
            (range.source_seconds < 100 ? probe_short : probe_long).push_back(seconds(timings.probe) * 1000.0);
            check(library.delete_item(item->id).ok() || true, "");
        }
        fmt::print("trim_copy_{}_cut: {:.3f} x\n", range.name, median(cut_ratio));
        fmt::print("trim_copy_{}_with_probe: {:.3f} x\n", range.name, median(total_ratio));
    }
    fmt::print("trim_probe_60s_source: {:.1f} ms\n", median(probe_short));
    fmt::print("trim_probe_600s_source: {:.1f} ms\n", median(probe_long));
    // The ffprobe packet scan that files without readable tables still take.
    std::vector<double> ffprobe_long;
    for (int round = 0; round < kRounds; ++round)
        ffprobe_long.push_back(timed_run(keyframe_probe_command("ffprobe", long_source, 300.3)) * 1000.0);
    fmt::print("trim_probe_ffprobe_600s_source: {:.1f} ms\n", median(ffprobe_long));

    // A precise 10 s cut against the same encode run bare.
    const EncoderPlan plan = encoder_args("libx264", Quality::Medium, 60);
    std::vector<double> precise_ratio;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> args = {"-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostats",
                                         "-y",
                                         "-ss",
                                         "25.300",
                                         "-i",
                                         short_source.native(),
                                         "-t",
                                         "10.000",
                                         "-map",
                                         "0:v:0",
                                         "-map",
                                         "0:a?",
                                         "-vf",
                                         video_filter_chain(false, std::nullopt, plan.filter_suffix)};
        args.insert(args.end(), plan.args.begin(), plan.args.end());
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "-f", "mp4",
                                 (dir / "bare.mp4").native()});
        const double bare = timed_run(Command("ffmpeg", args));
        TrimTimings timings;
        auto item = trim_clip(library, short_source, std::nullopt, true, 60.0, 25.3, 35.3, VideoSource::copy_all(),
                              std::nullopt, std::nullopt, {}, {}, &timings);
        check(item.ok(), "precise trim_clip");
        precise_ratio.push_back(seconds(timings.cut) / bare);
    }
    fmt::print("trim_precise: {:.3f} x\n", median(precise_ratio));
    return 0;
}
