// What ffprobe says about a media file, and the FFmpeg command that makes a thumbnail still.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/process.hpp"
#include "core/base/result.hpp"

namespace kivo {

struct MediaProbe {
    double duration_seconds = 0.0;  // 0 when ffprobe gives no usable duration
    std::uint32_t width = 0;        // of the first video stream; 0 when it gives none
    std::uint32_t height = 0;
    bool has_audio = false;  // any stream of the file is audio

    bool operator==(const MediaProbe&) const = default;
};

// Runs ffprobe on the file and reads its JSON answer. A file without a video stream is Invalid
// "{} has no video stream."; a failed run is the error of run_to_completion. Blocks until ffprobe ends.
Result<MediaProbe> probe_media(std::string_view ffprobe, const std::filesystem::path& media);

// probe_media for a file this program has just written with FFmpeg's MP4 writer (a saved clip or
// recording): its header is read in place, which answers what ffprobe would; any other file, or
// one whose header the reader does not take, is probed by ffprobe.
Result<MediaProbe> probe_written_media(std::string_view ffprobe, const std::filesystem::path& media);

// The FFmpeg command that writes one 480-pixel-wide JPEG still of the input to the target,
// overwriting an earlier one.
Command thumbnail_command(std::string_view ffmpeg, const std::filesystem::path& input,
                          const std::filesystem::path& target, double duration_seconds);

// The same still for a file written here, whose key frames lie a second apart: only key frames are
// decoded (on one thread, no sound read), so the still is the key frame at or before the position.
Command keyframe_thumbnail_command(std::string_view ffmpeg, const std::filesystem::path& input,
                                   const std::filesystem::path& target, double duration_seconds);

// The same still read from the one buffered segment that holds that key frame, while the clip is
// still being written: the first key frame of video stream `video_stream` of `segment` (a segment
// file's name in the working folder, or its address in the loopback segment store).
Command segment_thumbnail_command(std::string_view ffmpeg, std::string_view segment, std::uint32_t video_stream,
                                  const std::filesystem::path& target);

}  // namespace kivo
