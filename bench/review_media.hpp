// Sources for the trim and export benchmarks: 1280x720 test pictures with a tone, made once per run.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/library/library.hpp"

namespace kivo::bench {

// A 1280x720 H.264 video at `fps` with a keyframe every two seconds and an AAC tone.
inline void make_720p_source(const std::filesystem::path& out, unsigned seconds, unsigned fps) {
    // Both generated inputs take this one length, so picture and tone cover the same span.
    const std::string length = std::to_string(seconds);
    // Two seconds of frames: at 60 fps the interval is 120 frames. Given as both the longest and
    // the shortest interval, with scene-cut detection off, it puts keyframes at 0, 2, 4 s and so
    // on, whatever the picture shows.
    const std::string g = std::to_string(2 * fps);
    auto run =
        run_to_completion(Command("ffmpeg", {"-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-nostats",
                                             "-y",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             fmt::format("testsrc2=size=1280x720:rate={}:duration={}", fps, length),
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "sine=frequency=440:sample_rate=48000:duration=" + length,
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-g",
                                             g,
                                             "-keyint_min",
                                             g,
                                             "-sc_threshold",
                                             "0",
                                             "-c:a",
                                             "aac",
                                             "-b:a",
                                             "128k",
                                             out.native()}));
    // The message carries the path, so a failure shows which of several sources could not be made.
    check(run.ok(), "making the source " + out.string());
}

// `times` copies of `source` joined end to end without re-encoding.
inline void make_repeated_source(const std::filesystem::path& source, const std::filesystem::path& out,
                                 unsigned times) {
    std::string list;
    // One line per copy, all naming the same file; the concat demuxer shifts each entry's
    // timestamps past the one before, so 3 copies of a 10 s source play for about 30 s.
    for (unsigned i = 0; i < times; ++i) list += fmt::format("file '{}'\n", source.string());
    // The suffix goes after the whole name, so joined.mp4 gets joined.mp4.txt beside it. The
    // demuxer resolves relative entries against the list's folder, so a relative source path has
    // to be valid from there.
    const std::filesystem::path list_path = out.string() + ".txt";
    // The list has to be complete on disk before FFmpeg starts, as it is the command's only input.
    check(write_atomic(list_path, list).ok(), "writing the concat list");
    // Stream copy needs the same codec parameters in every entry, which holds here because each
    // entry is the same file. Turning off the demuxer's safe mode lets the list use absolute
    // paths.
    auto run =
        run_to_completion(Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "concat",
                                             "-safe", "0", "-i", list_path.native(), "-c", "copy", out.native()}));
    check(run.ok(), "joining the source " + out.string());
}

// Seconds a command takes to run to its end.
inline double timed_run(Command command) {
    // A steady clock, so a change of the system time during the run can't distort the figure.
    const auto start = std::chrono::steady_clock::now();
    auto run = run_to_completion(std::move(command));
    // The message is built before check is called, on success too, so the error is read only when
    // the run failed.
    check(run.ok(), "bare FFmpeg run" + (run.ok() ? std::string() : ": " + run.error().message()));
    // In seconds: a run of 1500 ms gives 1.5. The span includes starting the process and waiting
    // for its exit.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The library's tool settings with the FFmpeg on PATH and libx264.
inline LibraryTools bench_tools() {
    LibraryTools tools;
    tools.ffmpeg = "ffmpeg";
    tools.ffprobe = "ffprobe";
    tools.encoders = {"libx264", "aac"};
    // This answers without probing, so exports use the same software encoder on machines with and
    // without a hardware one. It has to name an entry of the encoder list above.
    tools.encoder_chooser = []() -> Result<std::string> { return std::string("libx264"); };
    tools.quality = Quality::Medium;
    return tools;
}

}  // namespace kivo::bench
