// The sine-tone source.
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/audio/audio_capture.hpp"
#include "core/audio/audio_capture_internal.hpp"

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tone source

float tone_sample(std::uint64_t frame, float frequency) {
    // The phase is reduced to one period in double precision, so the tone stays clean however
    // long the session runs; the sine itself is taken in 32-bit floats.
    const double cycles =
        std::fmod(static_cast<double>(frame) * static_cast<double>(frequency), static_cast<double>(kToneSampleRate));
    const float angle = static_cast<float>(cycles * 2.0 * std::numbers::pi / kToneSampleRate);
    return std::sin(angle) * 0.2f;
}

void tone_source_loop(Receiver<AudioStop> stop, std::shared_ptr<SampleQueue> queue, float frequency) {
    const auto start = Clock::now();
    std::uint64_t produced = 0;
    std::vector<float> batch;
    for (;;) {
        if (stop.recv_until(Clock::now() + std::chrono::milliseconds(10)) != RecvStatus::TimedOut) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = static_cast<std::uint64_t>(std::floor(elapsed * kToneSampleRate));
        if (due <= produced) continue;
        batch.clear();
        batch.reserve(static_cast<std::size_t>(due - produced) * kToneChannels);
        for (std::uint64_t n = produced; n < due; ++n) {
            const float v = tone_sample(n, frequency);
            batch.push_back(v);
            batch.push_back(v);
        }
        queue->append(batch);
        produced = due;
    }
}

}  // namespace kivo
