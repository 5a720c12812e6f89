// Reading the header of an MP4 file that FFmpeg wrote, without starting ffprobe: the movie's length,
// the picture size of its first video track and whether any track is sound.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/library/media.hpp"

namespace kivo {

// What ffprobe answers for a plain MP4 file as FFmpeg's MP4 writer makes it: the duration is the
// movie header's length in microseconds (rounded as FFmpeg rounds it), the size that of the first
// video track's sample description, sound any track whose handler is sound. None for anything
// else: a file that does not start with "ftyp", a fragmented file, a header that is damaged,
// larger than the reader takes or without a video track of known size, a movie of no length.
std::optional<MediaProbe> read_mp4_header(const std::filesystem::path& media);

// read_mp4_header for a file found on disk: only one that FFmpeg's MP4 writer made (its user data
// names the writer "Lavf"), whose header answers exactly what ffprobe would.
std::optional<MediaProbe> read_ffmpeg_mp4_header(const std::filesystem::path& media);

// The key frames of the first video track of an MP4 file, as the times (seconds) ffprobe prints for
// its key-frame packets, in decode order. None when the file is not an MP4 file whose tables are
// laid out plainly enough to be sure of that (ffprobe is then asked).
std::optional<std::vector<double>> read_mp4_keyframe_times(const std::filesystem::path& media);

}  // namespace kivo
