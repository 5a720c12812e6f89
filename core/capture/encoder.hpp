// H.264 encoder choice: the arguments of each encoder, short test encodes with remembered outcomes,
// the preferred-then-automatic choice, and the keyword tests that tell whether an FFmpeg failure is
// the encoder's fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/capture/ffmpeg_tools.hpp"
#include "core/settings/settings_enums.hpp"

namespace kivo {

// What one video output needs of its encoder.
struct EncoderPlan {
    std::vector<std::string> global_args;  // before FFmpeg's first input (device set-up)
    std::string filter_suffix;             // last step of the video filter chain
    std::vector<std::string> args;         // "-c:v", the name, its own options, the keyframe options

    bool operator==(const EncoderPlan&) const = default;
};

// The automatic order: hardware first, the software encoder last.
inline constexpr std::string_view kAutomaticEncoders[] = {"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"};

// Never fails. `keyframe_interval` 0 is written as 1.
EncoderPlan encoder_args(std::string_view encoder, Quality quality, std::uint32_t keyframe_interval);

// Remembered test-encode outcomes per (FFmpeg path, encoder). Paths compare by their components,
// so "/usr//bin/ffmpeg" and "/usr/bin/ffmpeg/" are one key; names compare byte for byte. The lock
// is held only for lookups and stores, never while FFmpeg runs. Outcomes are never forgotten.
class EncoderTests {
public:
    std::optional<bool> lookup(const std::filesystem::path& ffmpeg, std::string_view encoder) const;
    // `reason`: why a failed encoder failed (the last thing FFmpeg said), empty when unknown.
    void store(const std::filesystem::path& ffmpeg, std::string_view encoder, bool passed, std::string reason = {});
    // Why the encoder failed; none when it passed or was not tested.
    std::optional<std::string> failure(const std::filesystem::path& ffmpeg, std::string_view encoder) const;
    std::size_t size() const;

private:
    struct Outcome {
        bool passed = false;
        std::string reason;
    };
    static std::string key_path(const std::filesystem::path& ffmpeg);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Outcome, std::less<>> outcomes_;
};

// Whether an H.264 encoder that FFmpeg lists works on this computer.
struct EncoderVerdict {
    std::string encoder;
    bool available = false;
    std::string reason;  // for one that is not: why (FFmpeg's own words)

    bool operator==(const EncoderVerdict&) const = default;
};

// The H.264 encoders FFmpeg lists ("h264_*", "libx264", "libopenh264"), in its order, each tested
// once (untested ones all at once) with the outcome remembered. Empty without FFmpeg.
std::vector<EncoderVerdict> encoder_verdicts(EncoderTests& tests, const ToolsStatus& tools,
                                             std::chrono::milliseconds time_limit = kToolProbeTimeLimit);
// The same for the encoders whose test has run already, running none.
std::vector<EncoderVerdict> tested_encoder_verdicts(const EncoderTests& tests, const ToolsStatus& tools);

// Records that the encoder failed with this FFmpeg, so later choices skip it without a test.
void mark_encoder_failed(EncoderTests& tests, const std::filesystem::path& ffmpeg, std::string_view encoder);

struct EncoderChoice {
    std::string encoder;
    std::optional<std::string> warning;

    bool operator==(const EncoderChoice&) const = default;
};

// The preferred encoder (KIVO_FORCE_ENCODER, else the setting) when FFmpeg lists it and it passes its
// test; otherwise the first of the automatic order that is listed and passes, with a warning when a
// preferred one was passed over. FfmpegMissing without FFmpeg in the report; NoEncoder when none passes.
Result<EncoderChoice> choose_encoder(EncoderTests& tests, const ToolsStatus& tools,
                                     const std::optional<std::string>& encoder_setting,
                                     std::chrono::milliseconds time_limit = kToolProbeTimeLimit);

// The first of the automatic order that is listed, is not `failed_encoder` and passes its test.
Result<std::string> encoder_candidates(EncoderTests& tests, const ToolsStatus& tools, std::string_view failed_encoder,
                                       std::chrono::milliseconds time_limit = kToolProbeTimeLimit);

// The encoder to blame for a failed session among its outputs' encoders (in output order), or none.
// libx264 is never blamed.
std::optional<std::string> classify_ffmpeg_failure(const std::vector<std::string>& encoders, std::string_view failure);

// The last non-empty line of the text, trimmed, without trailing full stops, cut to 160 characters
// with "…"; "unknown error" when there is none.
std::string short_failure_text(std::string_view text);

// The diagnostic variables. Each is trimmed; an empty value counts as unset.
std::optional<std::string> failing_encoder_from_env();  // KIVO_FAIL_ENCODER
// KIVO_ENCODER_SESSIONS: decimal digits, optionally after "+", within 64 bits; anything else is ignored.
std::optional<std::uint64_t> encoder_sessions_from_env();

// The two arguments appended to an output's encoder arguments to make FFmpeg refuse the session.
inline const std::vector<std::string> kSimulatedFailureArgs = {"-kivo_simulated_failure", "1"};

// Whether an output with `encoder` is made to fail, given how many earlier outputs of the same
// attempt use that encoder.
bool simulated_encoder_failure(std::string_view encoder, std::uint64_t earlier_with_same_encoder,
                               const std::optional<std::string>& failing_encoder,
                               std::optional<std::uint64_t> encoder_sessions);

// What library work (trims, exports) calls to get an encoder name.
using EncoderProvider = std::function<Result<std::string>()>;

}  // namespace kivo
