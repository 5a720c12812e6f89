// What trim.cpp keeps to itself and its tests.
#pragma once

#include "core/review/trim.hpp"

namespace kivo {

// The ffprobe run that lists the packets of the first video stream from 20 s before the start to
// 0.5 s after it, one "pts_time,flags" line each.
Command keyframe_probe_command(std::string_view ffprobe, const std::filesystem::path& source, double start);

// Reads lines from `line` on until one is a keyframe packet ("time,flags" where the flags hold "K"
// and the time is a decimal number) and answers its time, leaving `line` just after it; none when
// the lines run out.
using LineIterator = std::vector<std::string_view>::const_iterator;
std::optional<double> next_keyframe_time(LineIterator& line, LineIterator end);

// Every keyframe time of ffprobe's output, in the order printed.
std::vector<double> keyframe_times(std::string_view probe_output);

// Where a copied cut starts: the first keyframe in [start, start + 0.25] that still lies at least
// 0.05 s before `end`; else the last keyframe at or before the start; else the start itself.
double aligned_start(double start, double end, const std::vector<double>& keyframes);

// The track filter list: entries in the order their tracks first appear in `denoise`, then in
// `gain`. Noise reduction is strong from level 2 on, light below; the first entry per track counts.
// A gain is clamped to 0..4, and dropped when it is not a number or within 0.005 of 1; a track
// holds at most two filters.
std::vector<TrackFilter> track_filter_list(const DenoiseList& denoise, const GainList& gain);

// The audio graph over the track filter list of `denoise` and `gain`: the graph part of each
// filtered track that is used (by `mix_from`, and by `audio` when it is given), split once per use,
// and the audio maps: the mix first, then the kept tracks; with neither, every audio stream of the
// source ("0:a?"). An empty `audio` without a mix keeps none.
AudioGraph audio_graph(const std::optional<std::vector<std::uint32_t>>& audio,
                       const std::optional<std::vector<std::uint32_t>>& mix_from, const DenoiseList& denoise,
                       const GainList& gain);

// The FFmpeg arguments of the cut.
std::vector<std::string> trim_arguments(const TrimCommandInput& input);

}  // namespace kivo
