// What export_pass.cpp keeps to itself and its tests.
#pragma once

#include "core/review/export_pass.hpp"

namespace kivo {

// The tier height for the video bit rate (kbit/s), the downscale below 6000 kbit/s when the source
// is taller (or of unknown height, 0), and a frame-rate cap for fast sources.
ExportPlan export_plan(std::uint32_t video_kbps, std::uint32_t source_height, std::optional<double> source_fps);

// Two seconds of frames at the capped rate, else at the source rate, else 60.
std::uint32_t export_keyframe_interval(const ExportPlan& plan, std::optional<double> source_fps);

// The video arguments of a one-pass encode at a constant bit rate.
std::vector<std::string> rate_control_args(std::string_view encoder, std::uint32_t video_kbps,
                                           std::uint32_t keyframe_interval);

// "[0:v:0]{video chain}[v]" and, for the passes that carry audio, the audio of the source brought
// to one stereo stream "[a]".
std::string export_filter_graph(const ExportAttempt& attempt, PassKind pass);

// The FFmpeg arguments of one pass.
std::vector<std::string> export_pass_arguments(const ExportAttempt& attempt, PassKind pass);

// The microseconds of an "out_time_us=" or "out_time_ms=" line (both hold microseconds); none for
// any other line or a value that does not read.
std::optional<std::int64_t> progress_line_micros(std::string_view line);

// The export fraction for `micros` of output time in a pass of an attempt starting at `base`.
double pass_fraction(std::int64_t micros, double duration, PassKind pass, double base);

}  // namespace kivo
