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

enum class PassKind { First, Second, Single };

// Everything one attempt encodes with.
struct ExportAttempt {
    std::filesystem::path ffmpeg;
    std::filesystem::path source;
    std::filesystem::path staging;   // the output of the last pass
    std::filesystem::path work_dir;  // two passes: where FFmpeg keeps its pass statistics
    std::uint32_t video_kbps = 0;
    std::uint32_t audio_kbps = 0;     // 0 without audio
    std::size_t audio_streams = 0;    // of the source
    std::uint32_t source_height = 0;  // 0 when unknown
    std::optional<double> source_fps;
    double duration = 0.0;  // seconds, above 0
    std::string encoder;
    EncoderPlan encoder_plan;  // its global arguments and filter suffix are used
    bool two_pass = false;
};

// The progress of an export across its passes and attempts: never falls.
struct ExportProgress {
    double base = 0.0;  // where the current attempt started
    double last = 0.0;  // the last value reported
    std::function<void(double)> report;

    // Reports `value` when it is above the last value reported.
    void offer(double value);
};

// Both passes of a two-pass attempt, or the single pass.
Status run_export_attempt(const ExportAttempt& attempt, ExportProgress& progress);

}  // namespace kivo
