// Sound capture: the sample queue between a source and its pipe writer, the sample conversion
// done on the audio thread, ALSA device sources, the sine-tone source and the paced pipe writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/result.hpp"

namespace kivo {

// ---------------------------------------------------------------------------------------------
// SampleQueue

// The bounded queue of interleaved 32-bit float samples between one audio source and its pipe
// writer, with the slot of the first stream error not yet reported.
class SampleQueue {
public:
    // channels 0 counts as 1.
    SampleQueue(std::uint32_t channels, std::size_t bound);

    // A device source's queue: bound = rate x channels x 2 (two seconds).
    static std::shared_ptr<SampleQueue> for_stream(std::uint32_t sample_rate, std::uint32_t channels);

    std::uint32_t channels() const noexcept { return channels_; }
    std::size_t bound() const noexcept { return bound_; }

    // Appends samples converted by `convert` and applies the bound rule, under one lock.
    template <class T, class Convert>
    void append_converted(std::span<const T> samples, Convert convert) {
        std::lock_guard guard(samples_lock_);
        for (const T& s : samples) samples_.push_back(convert(s));
        trim_locked();
    }
    void append(std::span<const float> samples);

    // Takes every whole frame from the front; a partial frame at the end stays.
    std::vector<float> take_whole_frames();
    void clear();
    std::size_t size() const;

    // Stores the text when the slot is empty; a later error is dropped until the slot is taken.
    void store_error(std::string text);
    // Takes the text out of the slot, leaving it empty.
    std::optional<std::string> take_error();

private:
    void trim_locked();

    const std::uint32_t channels_;
    const std::size_t bound_;
    mutable std::mutex samples_lock_;
    std::deque<float> samples_;
    std::mutex error_lock_;
    std::optional<std::string> error_;
};

// The capture callbacks know this queue by its older name.
using AudioQueue = SampleQueue;

// ---------------------------------------------------------------------------------------------
// Sample formats and the data and error callbacks

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat format);

// Run on the audio thread for each delivered buffer of interleaved samples: converts, appends
// and keeps the queue within its bound. One variant per accepted sample format.
void audio_data_callback(SampleQueue& queue, std::span<const std::int8_t> samples);
void audio_data_callback(SampleQueue& queue, std::span<const std::int16_t> samples);
void audio_data_callback(SampleQueue& queue, std::span<const std::int32_t> samples);
void audio_data_callback(SampleQueue& queue, std::span<const std::uint8_t> samples);
void audio_data_callback(SampleQueue& queue, std::span<const std::uint16_t> samples);
void audio_data_callback(SampleQueue& queue, std::span<const float> samples);
void audio_data_callback(SampleQueue& queue, std::span<const double> samples);

// An error reported by a running stream.
struct AudioStreamError {
    enum class Kind { DeviceNotAvailable, BackendSpecific };
    Kind kind = Kind::BackendSpecific;
    std::string description;  // the audio system's own description (backend-specific errors)

    std::string text() const;
};

// Run on the audio thread when the stream reports an error: keeps the first one in the slot.
void audio_error_callback(SampleQueue& queue, const AudioStreamError& error);

// ---------------------------------------------------------------------------------------------
// Devices

enum class AudioDirection { Capture, Playback };

struct AudioDevice {
    std::string name;  // the ALSA hint name, usable with snd_pcm_open
    std::optional<std::string> description;
};

// How long a sound device may take to open (or to tell its format) before it counts as stuck.
inline constexpr std::chrono::seconds kAudioDeviceAnswerLimit{2};

// The PCM devices of ALSA's name hints, in hint order (hints without a name and the device
// "null" left out), that open in the direction (non-blocking) and offer at least one
// configuration. Every open is made in a probe process the listing can give up on: a device that
// does not answer within kAudioDeviceAnswerLimit is left out (logged once per run) and, when
// `silent` is given, put there. Errors are Device errors: ALSA's text when its hints cannot be
// read, or a text saying that the sound system did not answer.
Result<std::vector<AudioDevice>> list_audio_devices(AudioDirection direction,
                                                    std::vector<AudioDevice>* silent = nullptr);

// Both lists from one reading of the hints, every device probed for both directions at once.
struct AudioDeviceLists {
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
};
Result<AudioDeviceLists> list_audio_devices();

// The first device whose name equals the wanted one; else the first whose lower-cased name
// contains the lower-cased wanted name; else none. An empty name picks the first device.
std::optional<AudioDevice> find_input_device(const std::vector<AudioDevice>& devices, std::string_view wanted);

// The format a device opens with by default.
struct DeviceFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    int alsa_format = 0;  // snd_pcm_format_t
};

// Our name of an ALSA sample format (I16, F32, ...; ALSA's own name for formats we have no name
// for), and the accepted format it maps to.
std::string alsa_format_label(int alsa_format);
std::optional<SampleFormat> sample_format_from_alsa(int alsa_format);

// Reads the default format of a device for a direction: the sample rate (48000 or 44100 when the
// device takes it, else its nearest), two channels when possible, and the chosen sample format.
// Errors carry ALSA's text.
Result<DeviceFormat> read_default_format(const std::string& device, AudioDirection direction);

// An open ALSA capture stream that delivers its buffers to the data callback on its own thread.
class AlsaCaptureStream {
public:
    ~AlsaCaptureStream();
    AlsaCaptureStream(const AlsaCaptureStream&) = delete;
    AlsaCaptureStream& operator=(const AlsaCaptureStream&) = delete;

    // Opens the device for capture in the given format and starts it. Errors carry ALSA's text
    // ("Unsupported audio sample format {}." for a format without a callback variant).
    static Result<std::unique_ptr<AlsaCaptureStream>> open(const std::string& device, const DeviceFormat& format,
                                                           std::shared_ptr<SampleQueue> queue);

    struct Impl;

private:
    explicit AlsaCaptureStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Sources and the pipe writer

// Where a source's sound comes from.
struct AudioSourceKind {
    struct OutputDevice {
        std::optional<std::string> device;
    };
    struct InputDevice {
        std::optional<std::string> device;
    };
    struct AppMix {
        std::vector<std::string> apps;
    };
    struct Tone {
        float frequency = 440.0f;
    };
    std::variant<OutputDevice, InputDevice, AppMix, Tone> value;
};

// The message on a source's stop channel.
struct AudioStop {};

// What a device capture thread reports once: the opened format, or an error text.
struct OpenedAudioFormat {
    std::shared_ptr<SampleQueue> queue;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};
using AudioDeviceReport = std::variant<OpenedAudioFormat, std::string>;

// Thread body of a device source: opens the device on this thread, sends one report, and after a
// success keeps the stream running until a stop message arrives or the channel closes.
void audio_capture_thread(Sender<AudioDeviceReport> ready, Receiver<AudioStop> stop, AudioSourceKind kind);

// The tone's format and its queue (two seconds of 48 kHz stereo).
inline constexpr std::uint32_t kToneSampleRate = 48000;
inline constexpr std::uint16_t kToneChannels = 2;
inline constexpr std::size_t kToneQueueBound = 192000;

// Thread body of a tone source: every 10 ms appends the frames due since its start.
void tone_source_loop(Receiver<AudioStop> stop, std::shared_ptr<SampleQueue> queue, float frequency);

// Thread body of a pipe writer: opens the named pipe for writing (waiting for its reader), then
// every 10 ms writes the queued frames as 32-bit little-endian floats, kept in step with the
// clock. Ends when the stop flag is set, a write fails or the pipe cannot be opened.
void audio_writer_loop(std::filesystem::path pipe_path, std::shared_ptr<SampleQueue> queue,
                       std::shared_ptr<std::atomic<bool>> stop, std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace kivo
