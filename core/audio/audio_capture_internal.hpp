// What the sound capture sources keep to themselves and their tests.
#pragma once

#include "core/audio/audio_capture.hpp"

namespace kivo {

// Whether the data callback has a variant for the format.
bool sample_format_accepted(SampleFormat format);

// One sample to 32-bit float: integers to -1..1 (the integer is made a float first, then scaled),
// floats unchanged or rounded to 32 bits. Nothing is clamped.
inline float sample_to_f32(std::int8_t s) { return static_cast<float>(s) * (1.0f / 128.0f); }
inline float sample_to_f32(std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }
inline float sample_to_f32(std::int32_t s) { return static_cast<float>(s) * (1.0f / 2147483648.0f); }
inline float sample_to_f32(std::uint8_t s) { return static_cast<float>(static_cast<int>(s) - 128) * (1.0f / 128.0f); }
inline float sample_to_f32(std::uint16_t s) {
    return static_cast<float>(static_cast<int>(s) - 32768) * (1.0f / 32768.0f);
}
inline float sample_to_f32(float s) { return s; }
inline float sample_to_f32(double s) { return static_cast<float>(s); }

// Of the formats a device supports (snd_pcm_format_t values, in ALSA's order), the one we open it
// with: the first of our preference among the accepted ones, else the first it supports (which
// opening then refuses), else -1 (unknown).
int choose_alsa_format(std::span<const int> supported);

// The value of frame n of a 0.2-amplitude sine at the given frequency and 48 kHz.
float tone_sample(std::uint64_t frame, float frequency);

// One round of the writer's pacing, in frames.
struct AudioPaceStep {
    std::uint64_t drop = 0;     // oldest frames of the batch to drop
    std::uint64_t silence = 0;  // frames of silence to add after the batch
    std::uint64_t written = 0;  // frames written after this round
};
// written: frames written so far; target: frames due by the clock; taken: frames taken from the
// queue this round. More than R/4 ahead drops down to R/10 ahead; more than R*6/100 behind pads
// up to R*3/100 behind.
AudioPaceStep pace_audio_round(std::uint64_t written, std::uint64_t target, std::uint64_t taken,
                               std::uint32_t sample_rate);

}  // namespace kivo
