// Small media files made with the real FFmpeg at test time.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base/process.hpp"

namespace kivo::testing {

// A short 160x120 H.264 video, red for its first 0.15 s and blue afterwards, with a sine tone
// unless `audio` is false. Answers whether FFmpeg made it.
inline bool make_clip(const std::filesystem::path& out, double seconds = 2.0, bool audio = true) {
    const std::string length = std::to_string(seconds);
    Command command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "lavfi", "-i",
                               "color=c=red:size=160x120:rate=25:duration=" + length +
                                   ",drawbox=x=0:y=0:w=iw:h=ih:color=blue:t=fill:enable='gte(t,0.15)'"});
    if (audio) {
        command.args.insert(command.args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + length});
        command.args.insert(command.args.end(), {"-c:a", "aac", "-shortest"});
    }
    command.args.insert(command.args.end(),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.native()});
    return run_to_completion(command).ok();
}

// One-second MPEG-TS segments ("seg_%08d.ts") and their list "segments.csv" in `dir`, as a capture
// session on disk writes them (160x120 test picture with a tone). Answers the error text, empty on success.
inline std::string make_segment_files(const std::filesystem::path& dir, unsigned seconds = 4) {
    Command ffmpeg("ffmpeg", {"-hide_banner",
                              "-nostats",
                              "-loglevel",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=160x120:rate=10",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:sample_rate=48000",
                              "-t",
                              std::to_string(seconds),
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-g",
                              "10",
                              "-c:a",
                              "aac",
                              "-f",
                              "segment",
                              "-segment_time",
                              "1",
                              "-segment_list",
                              (dir / "segments.csv").string(),
                              "-segment_list_type",
                              "csv",
                              "-segment_format",
                              "mpegts",
                              (dir / "seg_%08d.ts").string()});
    auto run = run_to_completion(ffmpeg, std::chrono::seconds(60));
    return run.ok() ? std::string() : run.error().message();
}

// A short sine tone without video.
inline bool make_audio_only(const std::filesystem::path& out) {
    return run_to_completion(Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "lavfi",
                                                "-i", "sine=frequency=440:duration=0.5", "-c:a", "aac", out.native()}))
        .ok();
}

// The colour of the middle of an image (or first frame) as "r,g,b" rounded to the nearest 0 or 255.
inline std::string dominant_colour(const std::filesystem::path& image) {
    auto out = run_to_completion(
        Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", image.native(), "-vf", "scale=1:1", "-frames:v",
                           "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}));
    if (!out.ok() || out->out.size() < 3) return "?";
    std::string text;
    for (int i = 0; i < 3; ++i) {
        const int v = static_cast<unsigned char>(out->out[static_cast<std::size_t>(i)]);
        if (i) text += ",";
        text += v > 127 ? "255" : "0";
    }
    return text;
}

}  // namespace kivo::testing
