// What capture_start.cpp keeps to itself and its tests.
#pragma once

#include "core/buffer/capture_start.hpp"

namespace kivo {

// The audio tracks of the settings, adding their notes to `notices` in order. `settings` is the
// start's copy; a window-only sound choice without a window has already become "system".
struct AudioPlan {
    std::vector<AudioSourceSpec> tracks;
    std::size_t app_tracks = 0;
};
AudioPlan plan_audio_tracks(const Settings& settings, bool test_tones, std::vector<std::string>& notices);

// The device of the "Microphone" setting: blank, or "default" in any letter case, means the
// default device (none); any other text names a device exactly as stored.
std::optional<std::string> microphone_device(const std::string& setting);

// Each output's encoder plan for one attempt, with the simulated-failure arguments where the
// diagnostic variables ask for them.
std::vector<OutputSpec> attempt_outputs(const std::vector<std::string>& encoders, Quality quality, std::uint32_t fps,
                                        const std::optional<std::string>& failing_encoder,
                                        std::optional<std::uint64_t> encoder_sessions);

// The encoder a failed attempt is blamed on: the failing encoder of the diagnostics when an output
// uses it; the first non-libx264 encoder used by more outputs than the session limit allows; else
// the one the failure text points at. None: the failure lies elsewhere.
std::optional<std::string> blame_encoder(const std::vector<std::string>& encoders, std::string_view message,
                                         const std::optional<std::string>& failing_encoder,
                                         std::optional<std::uint64_t> encoder_sessions);

}  // namespace kivo
