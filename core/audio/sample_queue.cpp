// The sample queue between a sound source and its pipe writer, and the sample conversion done on
// the audio thread.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/audio/audio_capture.hpp"
#include "core/audio/audio_capture_internal.hpp"

namespace kivo {

// ---------------------------------------------------------------------------------------------
// SampleQueue

SampleQueue::SampleQueue(std::uint32_t channels, std::size_t bound)
    : channels_(std::max<std::uint32_t>(channels, 1)), bound_(bound) {}

// The bound counts samples, not frames, and covers two seconds: 48000 Hz with 2 channels gives
// 48000 * 2 * 2 = 192000. A channel count of 0 is raised to 1 before the multiplication; otherwise
// the bound would be 0 and each append would empty the queue.
std::shared_ptr<SampleQueue> SampleQueue::for_stream(std::uint32_t sample_rate, std::uint32_t channels) {
    const std::uint32_t c = std::max<std::uint32_t>(channels, 1);
    return std::make_shared<SampleQueue>(c, static_cast<std::size_t>(sample_rate) * c * 2);
}

// Inserting and trimming share one hold of the lock, so no other thread sees the queue between the
// two steps. A batch larger than the bound goes in whole and then loses its oldest frames.
void SampleQueue::append(std::span<const float> samples) {
    std::lock_guard guard(samples_lock_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    trim_locked();
}

// The caller must already hold samples_lock_, as append does.
void SampleQueue::trim_locked() {
    const std::size_t size = samples_.size();
    if (size <= bound_) return;
    // Whole frames go, oldest first, so the queue still starts at a frame's first channel.
    const std::size_t excess = size - bound_;
    // Rounded up: with 2 channels, a bound of 10 and 13 samples queued, the excess of 3 becomes 2
    // frames, so 4 samples go and 9 stay. Rounding down would leave 11, above the bound.
    const std::size_t frames = (excess + channels_ - 1) / channels_;
    // Rounding up can ask for more than is queued: 1 sample, 2 channels and a bound of 0 give 2,
    // and the erase must not run past the end.
    const std::size_t remove = std::min(frames * channels_, size);
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(remove));
}

std::vector<float> SampleQueue::take_whole_frames() {
    std::lock_guard guard(samples_lock_);
    // An unfinished frame stays at the front for the next append to complete: 7 samples with 2
    // channels give 6 and leave 1.
    const std::size_t n = samples_.size() - samples_.size() % channels_;
    std::vector<float> out(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

void SampleQueue::clear() {
    std::lock_guard guard(samples_lock_);
    samples_.clear();
}

std::size_t SampleQueue::size() const {
    std::lock_guard guard(samples_lock_);
    return samples_.size();
}

// The first error is kept and later ones are dropped until take_error empties the slot.
void SampleQueue::store_error(std::string text) {
    std::lock_guard guard(error_lock_);
    if (!error_) error_ = std::move(text);
}

std::optional<std::string> SampleQueue::take_error() {
    std::lock_guard guard(error_lock_);
    return std::exchange(error_, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Sample formats and callbacks

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "unknown";
}

// The three formats refused here are those that have no audio_data_callback overload below.
bool sample_format_accepted(SampleFormat format) {
    switch (format) {
        case SampleFormat::I64:
        case SampleFormat::U32:
        case SampleFormat::U64: return false;
        default: return true;
    }
}

namespace {
template <class T>
void append_samples(SampleQueue& queue, std::span<const T> samples) {
    queue.append_converted(samples, [](T s) { return sample_to_f32(s); });
}
}  // namespace

void audio_data_callback(SampleQueue& queue, std::span<const std::int8_t> samples) { append_samples(queue, samples); }
void audio_data_callback(SampleQueue& queue, std::span<const std::int16_t> samples) { append_samples(queue, samples); }
void audio_data_callback(SampleQueue& queue, std::span<const std::int32_t> samples) { append_samples(queue, samples); }
void audio_data_callback(SampleQueue& queue, std::span<const std::uint8_t> samples) { append_samples(queue, samples); }
void audio_data_callback(SampleQueue& queue, std::span<const std::uint16_t> samples) { append_samples(queue, samples); }
void audio_data_callback(SampleQueue& queue, std::span<const float> samples) { append_samples(queue, samples); }
void audio_data_callback(SampleQueue& queue, std::span<const double> samples) { append_samples(queue, samples); }

std::string AudioStreamError::text() const {
    if (kind == Kind::DeviceNotAvailable)
        return "The requested device is no longer available. For example, it has been unplugged.";
    return fmt::format("A backend-specific error has occurred: {}", description);
}

void audio_error_callback(SampleQueue& queue, const AudioStreamError& error) { queue.store_error(error.text()); }

}  // namespace kivo
