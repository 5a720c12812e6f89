// One attempt of an export under a size target: the picture plan for its video bit rate, the
// filter graph, the FFmpeg arguments of each pass (libx264 in two passes, any other encoder in one
// pass at a constant bit rate) and the run of a pass, which reads FFmpeg's "-progress" lines and
// turns them into a fraction of the whole export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/capture/encoder.hpp"

namespace kivo {

// The picture of one attempt.
struct ExportPlan {
    bool downscale = false;
    std::uint32_t height = 0;  // the target height when downscaling
    std::optional<std::uint32_t> fps_cap;

    bool operator==(const ExportPlan&) const = default;
};

// The tier height for the video bit rate (kbit/s), the downscale below 6000 kbit/s when the source
// is taller (or of unknown height, 0), and a frame-rate cap for fast sources.
ExportPlan export_plan(std::uint32_t video_kbps, std::uint32_t source_height, std::optional<double> source_fps);

// Two seconds of frames at the capped rate, else at the source rate, else 60.
std::uint32_t export_keyframe_interval(const ExportPlan& plan, std::optional<double> source_fps);

// The video arguments of a one-pass encode at a constant bit rate.
std::vector<std::string> rate_control_args(std::string_view encoder, std::uint32_t video_kbps,
                                           std::uint32_t keyframe_interval);

enum class PassKind { First, Second, Single };

// Everything one attempt encodes with.
struct ExportAttempt {
    std::filesystem::path ffmpeg;
    std::filesystem::path source;
    std::filesystem::path staging;   // the output of the last pass
    std::filesystem::path work_dir;  // two passes: where FFmpeg keeps its pass statistics
    std::uint32_t video_kbps = 0;
    std::uint32_t audio_kbps = 0;       // 0 without audio
    std::size_t audio_streams = 0;      // of the source
    std::uint32_t source_height = 0;    // 0 when unknown
    std::optional<double> source_fps;
    double duration = 0.0;              // seconds, above 0
    std::string encoder;
    EncoderPlan encoder_plan;           // its global arguments and filter suffix are used
    bool two_pass = false;
};

// "[0:v:0]{video chain}[v]" and, for the passes that carry audio, the audio of the source brought
// to one stereo stream "[a]".
std::string export_filter_graph(const ExportAttempt& attempt, PassKind pass);

// The FFmpeg arguments of one pass.
std::vector<std::string> export_pass_arguments(const ExportAttempt& attempt, PassKind pass);

// The progress of an export across its passes and attempts: never falls.
struct ExportProgress {
    double base = 0.0;  // where the current attempt started
    double last = 0.0;  // the last value reported
    std::function<void(double)> report;

    // Reports `value` when it is above the last value reported.
    void offer(double value);
};

// The microseconds of an "out_time_us=" or "out_time_ms=" line (both hold microseconds); none for
// any other line or a value that does not read.
std::optional<std::int64_t> progress_line_micros(std::string_view line);

// The export fraction for `micros` of output time in a pass of an attempt starting at `base`.
double pass_fraction(std::int64_t micros, double duration, PassKind pass, double base);

// Both passes of a two-pass attempt, or the single pass.
Status run_export_attempt(const ExportAttempt& attempt, ExportProgress& progress);

}  // namespace kivo
