// Cutting a time range out of a video into a new library clip, with one FFmpeg run.
//
// By default the streams are copied and the start moves to a nearby keyframe (read from the
// sync-sample table of an MP4 file, else found by a short ffprobe packet scan around the start,
// both only when ffprobe is known); a precise cut, or a crop of some displays of a combined
// picture, re-encodes the video with the encoder capture would choose. Audio tracks that pass
// through a filter (noise reduction, gain, a mix) are encoded to AAC even when the video is copied.
//
// The pure builders (probe command, keyframe choice, audio filter graph, argument list) are
// exposed so that each step can be checked on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/result.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/capture/encoder.hpp"
#include "core/library/library.hpp"

namespace kivo {

inline constexpr std::string_view kTrimRangeInvalid = "The trim range must have start < end.";
inline constexpr std::string_view kTrimStartPastEnd = "The trim start is past the end of the video.";
inline constexpr std::string_view kNoTrimEncoder = "No encoder is configured for precise trims.";

// A range shorter than this (or a forward keyframe closer than this to the end) is no cut.
inline constexpr double kMinTrimSeconds = 0.05;
// A keyframe this far after the start is still taken in place of one before it.
inline constexpr double kKeyframeLookahead = 0.25;

// ---- Keyframe alignment -----------------------------------------------------------------------

// ---- Audio filters ----------------------------------------------------------------------------

// The filters of one audio track (at most one entry per track).
struct TrackFilter {
    std::uint32_t track = 0;
    std::vector<std::string> filters;

    bool operator==(const TrackFilter&) const = default;
};

// Noise reduction (level 0..255) and gain (a factor) asked for per track.
using DenoiseList = std::vector<std::pair<std::uint32_t, std::uint8_t>>;
using GainList = std::vector<std::pair<std::uint32_t, float>>;

// The output labels of each filtered track that is used ("[dn{track}_{k}]"); a use takes the last.
using LabelTable = std::map<std::uint32_t, std::vector<std::string>>;

// One "-map" of the output: a filter-graph label, or a plain stream selector.
struct AudioMap {
    std::string text;
    bool from_graph = false;

    bool operator==(const AudioMap&) const = default;
};

// The audio side of a cut: filter-graph parts in order and the audio maps in output order.
struct AudioGraph {
    std::vector<std::string> parts;
    std::vector<AudioMap> maps;

    bool operator==(const AudioGraph&) const = default;
};

// ---- The FFmpeg run ---------------------------------------------------------------------------

// What the argument list of one cut is made from.
struct TrimCommandInput {
    std::filesystem::path source;
    std::filesystem::path temporary;  // the output, "{id}.mp4.tmp"
    bool precise = false;
    double start = 0.0;  // as aligned to a keyframe (copied and non-precise cuts)
    double end = 0.0;
    VideoSource video;
    AudioGraph audio;
    std::optional<EncoderPlan> encoder;  // present for an encoded cut
};

// Where the time of one cut went (for measurements).
struct TrimTimings {
    std::chrono::nanoseconds probe{0};    // the keyframe probe
    std::chrono::nanoseconds cut{0};      // FFmpeg writing the file, and its rename
    std::chrono::nanoseconds library{0};  // probing, thumbnail and library.json
};

// Cuts [start, end) of `source` into a new clip of the library and answers its item. `title` absent
// gives the library's default title; `source_duration` ≤ 0 (or not a number) means unknown.
// `audio` absent keeps every audio track; `mix_from` mixes tracks into one placed first.
Result<LibraryItem> trim_clip(Library& library, const std::filesystem::path& source, std::optional<std::string> title,
                              bool precise, double source_duration, double start, double end, const VideoSource& video,
                              const std::optional<std::vector<std::uint32_t>>& audio,
                              const std::optional<std::vector<std::uint32_t>>& mix_from, const DenoiseList& denoise,
                              const GainList& gain, TrimTimings* timings = nullptr);

}  // namespace kivo
