// What the trim, range-save and export tests share: sources made with FFmpeg's test sources at test
// time, a library over a temporary folder with the real FFmpeg tools, stand-in FFmpeg scripts, and
// small ffprobe questions about a result.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/library/library.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::testing {

struct SourceSpec {
    double seconds = 30.0;
    int width = 160;
    int height = 120;
    int fps = 10;
    // Audio tracks: each a sine tone when true, silence when false.
    std::vector<bool> tracks = {true};
    // Video streams (a second one is a differently coloured picture).
    int video_streams = 1;
};

// An H.264 video with a keyframe at every whole second and the given AAC tracks. Answers the error
// text, empty on success.
inline std::string make_source(const std::filesystem::path& out, const SourceSpec& spec) {
    const std::string length = fmt::format("{}", spec.seconds);
    Command command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y"});
    const std::string size = fmt::format("{}x{}", spec.width, spec.height);
    command.args.insert(
        command.args.end(),
        {"-f", "lavfi", "-i", fmt::format("testsrc2=size={}:rate={}:duration={}", size, spec.fps, length)});
    for (int v = 1; v < spec.video_streams; ++v)
        command.args.insert(
            command.args.end(),
            {"-f", "lavfi", "-i", fmt::format("color=c=blue:size={}:rate={}:duration={}", size, spec.fps, length)});
    for (std::size_t i = 0; i < spec.tracks.size(); ++i) {
        const std::string src =
            spec.tracks[i] ? fmt::format("sine=frequency={}:sample_rate=48000:duration={}", 440 + 220 * i, length)
                           : fmt::format("anullsrc=r=48000:cl=mono:d={}", length);
        command.args.insert(command.args.end(), {"-f", "lavfi", "-i", src});
    }
    const int inputs = spec.video_streams + static_cast<int>(spec.tracks.size());
    for (int i = 0; i < inputs; ++i) command.args.insert(command.args.end(), {"-map", std::to_string(i)});
    command.args.insert(command.args.end(),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g",
                         std::to_string(spec.fps), "-keyint_min", std::to_string(spec.fps), "-sc_threshold", "0"});
    if (!spec.tracks.empty()) command.args.insert(command.args.end(), {"-c:a", "aac", "-b:a", "64k"});
    command.args.push_back(out.native());
    auto run = run_to_completion(command);
    return run.ok() ? std::string() : run.error().message();
}

// The library's tool settings with the real FFmpeg, and an encoder choice of libx264.
inline LibraryTools real_tools() {
    LibraryTools tools;
    tools.ffmpeg = "ffmpeg";
    tools.ffprobe = "ffprobe";
    tools.encoders = {"libx264", "aac"};
    tools.encoder_chooser = []() -> Result<std::string> { return std::string("libx264"); };
    tools.quality = Quality::Low;
    return tools;
}

// "codec_type:codec_name" per stream of the file, in stream order.
inline std::vector<std::string> stream_list(const std::filesystem::path& file) {
    auto run = run_to_completion(Command(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", file.native()}));
    std::vector<std::string> streams;
    if (!run.ok()) return {"ffprobe failed: " + run.error().message()};
    std::string_view text = run->out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim_unicode(text.substr(0, end));
        if (!line.empty()) {
            // csv gives "name,type"
            const std::size_t comma = line.find(',');
            streams.push_back(std::string(line.substr(comma + 1)) + ":" + std::string(line.substr(0, comma)));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return streams;
}

// The container's duration in seconds; -1 when ffprobe cannot tell.
inline double probe_duration(const std::filesystem::path& file) {
    auto run = run_to_completion(
        Command("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.native()}));
    if (!run.ok()) return -1.0;
    return parse_double(trim_unicode(run->out)).value_or(-1.0);
}

// Writes an executable shell script (a stand-in for FFmpeg) and answers its path.
inline std::filesystem::path write_script(const TempDir& dir, std::string_view name, std::string_view body) {
    const std::filesystem::path path = dir.write(name, std::string("#!/bin/sh\n") + std::string(body));
    ::chmod(path.c_str(), 0755);
    return path;
}

// Every file name below the folder, recursively, relative to it.
inline std::vector<std::string> files_below(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        names.push_back(std::filesystem::relative(it->path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kivo::testing
