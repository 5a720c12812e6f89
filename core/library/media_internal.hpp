// What media.cpp keeps to itself and its tests.
#pragma once

#include "core/library/media.hpp"

namespace kivo {

// The ffprobe command line probe_media runs.
Command probe_command(std::string_view ffprobe, const std::filesystem::path& media);

// Reads ffprobe's JSON answer for the file (the file only names itself in the error).
Result<MediaProbe> parse_probe_output(std::string_view json, const std::filesystem::path& media);

// Where a thumbnail still is taken: a tenth of the length, 0 for an unknown or negative length,
// with exactly three digits after the point ("1.250").
std::string thumbnail_seek_position(double duration_seconds);

}  // namespace kivo
