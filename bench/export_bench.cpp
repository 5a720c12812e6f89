// Export under a size target: 60 s of 1280x720 at 30 fps with sound to 5 MB, against a bare two-pass
// libx264 at the rate and filters of the export's first attempt. Also how many attempts it took and
// how much of the target the result uses.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "bench/review_media.hpp"
#include "core/base/ulid.hpp"
#include "core/review/export.hpp"
#include "core/review/export_internal.hpp"
#include "core/review/export_pass.hpp"
#include "core/review/export_pass_internal.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using namespace kivo::bench;
namespace fs = std::filesystem;

int main() {
    constexpr std::uint64_t kTarget = 5'000'000;
    testing::TempDir dir("kivo-export-bench");
    make_720p_source(dir / "source.mp4", 60, 30);

    Library library(dir / "library");
    LibraryTools tools = bench_tools();
    // A wrapper that counts FFmpeg runs (a shell and an exec: nothing against a minute of encoding).
    const fs::path runs = dir / "runs.log";
    const fs::path wrapper = dir / "ffmpeg-counted";
    check(write_atomic(wrapper, fmt::format("#!/bin/sh\necho run >> '{}'\nexec ffmpeg \"$@\"\n", runs.string())).ok(),
          "writing the wrapper");
    fs::permissions(wrapper, fs::perms::owner_all);
    tools.ffmpeg = wrapper.string();
    library.set_tools(tools);
    const std::string id = new_ulid_string();
    auto media = library.media_path(ItemKind::Clip, id, "mp4");
    check(media.ok(), "library folder");
    fs::copy_file(dir / "source.mp4", *media);
    auto item = library.add_item(ItemKind::Clip, id, *media);
    check(item.ok(), "adding the source");

    // The first attempt's rate, as the export computes it, run bare in two passes.
    const ExportBudget budget = export_budget(kTarget, 60.0, true);
    ExportAttempt attempt;
    attempt.ffmpeg = "ffmpeg";
    attempt.source = *media;
    attempt.staging = dir / "bare.mp4";
    attempt.video_kbps =
        source_capped_rate(static_cast<std::uint32_t>(budget.video), fs::file_size(*media), 60.0, budget.audio);
    attempt.audio_kbps = budget.audio;
    attempt.audio_streams = 1;
    attempt.source_height = 720;
    attempt.source_fps = 30.0;
    attempt.duration = 60.0;
    attempt.encoder = "libx264";
    attempt.encoder_plan = encoder_args("libx264", Quality::Medium, 60);
    attempt.two_pass = true;
    fs::create_directories(dir / "work");
    const auto run_bare = [&] {
        const auto bare_start = std::chrono::steady_clock::now();
        for (PassKind pass : {PassKind::First, PassKind::Second}) {
            Command command("ffmpeg", export_pass_arguments(attempt, pass));
            command.cwd = dir / "work";
            check(run_to_completion(command).ok(), "bare pass");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - bare_start).count();
    };

    // Rounds alternate which of the two runs first, so a busy machine weighs on both alike.
    std::vector<double> ratios, ours_seconds;
    std::optional<ExportResult> first_result;
    long first_runs = 0;
    for (int round = 0; round < 3; ++round) {
        const double bare_before = round % 2 == 1 ? run_bare() : 0.0;
        fs::remove(runs);
        const auto start = std::chrono::steady_clock::now();
        auto result = export_to_size(library, id, kTarget, dir / "out.mp4", [](double) {});
        const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        check(result.ok(), "export_to_size" + (result.ok() ? std::string() : ": " + result.error().message()));
        const double bare = round % 2 == 1 ? bare_before : run_bare();
        if (!first_result) {
            first_result = *result;
            const std::string log = testing::slurp(runs);
            first_runs = static_cast<long>(std::count(log.begin(), log.end(), '\n'));
        }
        ratios.push_back(ours / bare);
        ours_seconds.push_back(ours);
    }

    fmt::print("export_size: {:.3f} x\n", median(ratios));
    fmt::print("export_size_seconds: {:.2f} s\n", median(ours_seconds));
    fmt::print("export_attempts: {} attempts\n", first_runs / 2);
    fmt::print("export_size_use: {:.3f} ratio\n", static_cast<double>(first_result->size_bytes) / kTarget);
    return 0;
}
