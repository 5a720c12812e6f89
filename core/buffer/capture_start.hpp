// Turning the capture settings into what a session start needs: which displays (or regions) are
// captured, their FFmpeg inputs, the outputs and their encoders, where the buffer is kept, the audio
// tracks, and a notice for every fallback that still lets capture run. Then the start attempts,
// which move outputs to other encoders when FFmpeg refuses one.
//
// Nothing here touches the engine; the engine hands in copies of what it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/audio_feed.hpp"
#include "core/base/result.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/capture_command.hpp"
#include "core/capture/encoder.hpp"
#include "core/capture/ffmpeg_tools.hpp"
#include "core/settings/settings.hpp"

namespace kivo {

// A window or area smaller than this (in both directions) on every display is not captured.
inline constexpr std::uint32_t kMinimumAreaSide = 64;
// At most this many apps get a sound track of their own.
inline constexpr std::size_t kMaxAppTracks = 6;

inline constexpr std::string_view kStopCaptureFirst =
    "Stop capture before changing the display, frame rate, resolution, quality, encoder, audio or FFmpeg path.";

// Everything the capture start decided before its first attempt.
struct CaptureStartPlan {
    std::vector<DisplayInfo> displays;  // the chosen displays or regions, in capture order
    std::vector<DisplayInput> inputs;   // FFmpeg input of each, same order
    std::vector<std::string> encoders;  // one per output; output i is display i when separate
    OutputLayout layout;
    // A window or area the backend captures by itself (it sets the status' target and source).
    std::optional<CaptureTarget> target;
    std::uint64_t estimate_bytes = 0;
    std::optional<std::uint64_t> memory_cap;  // present: the buffer is kept in memory
    std::vector<AudioSourceSpec> audio;       // in track order; app tracks last
    std::size_t app_tracks = 0;
    std::vector<std::string> notices;  // in the order they are shown
};

// What the planning reads. The settings are the engine's copy for this start.
struct CaptureStartContext {
    const Settings& settings;
    CaptureBackend& backend;
    EncoderTests& encoder_tests;
    const ToolsStatus& tools;
    std::filesystem::path cache_dir;  // the disk buffer's drive is checked here
    bool test_tones = false;          // sine tones in place of sound devices (EngineConfig::test_tones)
};

// The whole plan up to (and including) the FFmpeg inputs. The first refusal ends it: the backend's
// display listing error (a Wayland session, no DISPLAY, ...), no display at all, the encoder
// choice's error, an input the backend cannot give.
Result<CaptureStartPlan> plan_capture_start(const CaptureStartContext& context);

// What the attempts need besides the plan.
struct StartAttemptContext {
    EncoderTests& encoder_tests;
    const ToolsStatus& tools;
    std::filesystem::path ffmpeg;
    std::optional<std::string> encoder_setting;
    Quality quality = Quality::Medium;
    std::uint32_t fps = 30;
    std::optional<std::string> failing_encoder;     // KIVO_FAIL_ENCODER
    std::optional<std::uint64_t> encoder_sessions;  // KIVO_ENCODER_SESSIONS
};

// Starts one attempt with these outputs and inputs.
using SessionStarter = std::function<Result<PipelineStart>(const std::vector<OutputSpec>& outputs,
                                                           const std::vector<DisplayInput>& inputs)>;

// Runs attempts until one starts or no fallback is left: first splitting outputs that share one
// failing encoder onto a second encoder (once), then replacing a failed encoder (marked failed so it
// is not chosen again), then the backend's other way of capturing the displays (once). Each
// fallback adds its notice to `plan.notices` and changes `plan.encoders` or `plan.inputs`. The error
// answered is always the last attempt's.
Result<PipelineStart> start_with_fallbacks(CaptureStartPlan& plan, const StartAttemptContext& context,
                                           CaptureBackend& backend, const SessionStarter& starter);

}  // namespace kivo
