// ALSA capture streams, with the thread that reads each one, and the device sources built on them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/audio/alsa_internal.hpp"
#include "core/audio/audio_capture.hpp"

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

// The reason a source is off when its device did not answer (the set-up's own text for a source
// thread that never reports).
constexpr const char* kDeviceSilent = "The audio device did not respond.";

}  // namespace

// ---------------------------------------------------------------------------------------------
// AlsaCaptureStream

struct AlsaCaptureStream::Impl {
    PcmHandle pcm;
    std::shared_ptr<SampleQueue> queue;
    SampleFormat format = SampleFormat::I16;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    snd_pcm_uframes_t period = 0;
    std::atomic<bool> stop{false};
    std::thread worker;

    void deliver(const void* data, std::size_t samples) {
        switch (format) {
            case SampleFormat::I8:
                audio_data_callback(*queue, std::span(static_cast<const std::int8_t*>(data), samples));
                break;
            case SampleFormat::I16:
                audio_data_callback(*queue, std::span(static_cast<const std::int16_t*>(data), samples));
                break;
            case SampleFormat::I32:
                audio_data_callback(*queue, std::span(static_cast<const std::int32_t*>(data), samples));
                break;
            case SampleFormat::U8:
                audio_data_callback(*queue, std::span(static_cast<const std::uint8_t*>(data), samples));
                break;
            case SampleFormat::U16:
                audio_data_callback(*queue, std::span(static_cast<const std::uint16_t*>(data), samples));
                break;
            case SampleFormat::F32:
                audio_data_callback(*queue, std::span(static_cast<const float*>(data), samples));
                break;
            case SampleFormat::F64:
                audio_data_callback(*queue, std::span(static_cast<const double*>(data), samples));
                break;
            default: break;
        }
    }

    // Answers whether the stream can go on after the error.
    bool recover(int err) {
        if (err == -ENODEV || err == -ENOTTY) {
            audio_error_callback(*queue, AudioStreamError{AudioStreamError::Kind::DeviceNotAvailable, {}});
            return false;
        }
        if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
            // An overrun or a suspend: start again, the lost audio becomes the writer's silence.
            int r = snd_pcm_recover(pcm.get(), err, 1);
            if (r >= 0) {
                snd_pcm_start(pcm.get());
                return true;
            }
            err = r;
            if (err == -ENODEV) return recover(err);
        }
        audio_error_callback(*queue, AudioStreamError{AudioStreamError::Kind::BackendSpecific, alsa_text(err)});
        return false;
    }

    void run() {
        const std::size_t sample_bytes = bytes_per_sample();
        std::vector<unsigned char> buffer(static_cast<std::size_t>(period) * channels * sample_bytes);
        const auto start = Clock::now();
        std::uint64_t frames_read = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // A device without a clock of its own (such as the null plugin) delivers as fast as it
            // is read; hold it to about real time so that it does not spin. The margin is wide
            // enough that a real device whose clock runs a little fast never meets it.
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (static_cast<double>(frames_read) > (elapsed * 1.01 + 0.5) * rate) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            int w = snd_pcm_wait(pcm.get(), 100);
            if (w == 0) continue;
            if (w < 0) {
                if (!recover(w)) break;
                continue;
            }
            snd_pcm_sframes_t n = snd_pcm_readi(pcm.get(), buffer.data(), period);
            if (n == -EAGAIN) continue;
            if (n < 0) {
                if (!recover(static_cast<int>(n))) break;
                continue;
            }
            if (n == 0) continue;
            deliver(buffer.data(), static_cast<std::size_t>(n) * channels);
            frames_read += static_cast<std::uint64_t>(n);
        }
    }

    std::size_t bytes_per_sample() const {
        switch (format) {
            case SampleFormat::I8:
            case SampleFormat::U8: return 1;
            case SampleFormat::I16:
            case SampleFormat::U16: return 2;
            case SampleFormat::I32:
            case SampleFormat::F32: return 4;
            case SampleFormat::F64: return 8;
            default: return 8;
        }
    }
};

AlsaCaptureStream::AlsaCaptureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AlsaCaptureStream::~AlsaCaptureStream() {
    if (!impl_) return;
    impl_->stop.store(true);
    if (impl_->worker.joinable()) impl_->worker.join();
    if (impl_->pcm) snd_pcm_drop(impl_->pcm.get());
}

Result<std::unique_ptr<AlsaCaptureStream>> AlsaCaptureStream::open(const std::string& device,
                                                                   const DeviceFormat& format,
                                                                   std::shared_ptr<SampleQueue> queue) {
    auto sample_format = sample_format_from_alsa(format.alsa_format);
    if (!sample_format)
        return AppError::device(
            fmt::format("Unsupported audio sample format {}.", alsa_format_label(format.alsa_format)));
    auto fail = [](int err) {
        return AppError::device(fmt::format("Could not open the audio stream: {}", alsa_text(err)));
    };

    auto opened = open_pcm(device, SND_PCM_STREAM_CAPTURE);
    if (!opened) return AppError::device(fmt::format("Could not open the audio stream: {}", opened.error().text()));
    auto impl = std::make_unique<Impl>();
    impl->pcm = std::move(*opened);
    impl->queue = std::move(queue);
    impl->format = *sample_format;
    impl->rate = format.sample_rate;
    impl->channels = std::max<std::uint32_t>(format.channels, 1);
    snd_pcm_t* pcm = impl->pcm.get();

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = 0;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return fail(err);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return fail(err);
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, static_cast<snd_pcm_format_t>(format.alsa_format))) < 0)
        return fail(err);
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, impl->channels)) < 0) return fail(err);
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, impl->rate, 0)) < 0) return fail(err);
    // About 20 ms per period and 200 ms of buffer: small enough for the writer's 10 ms rounds,
    // large enough not to overrun when the system is busy. The device may pick other sizes.
    unsigned int buffer_time = 200000;
    unsigned int period_time = 20000;
    int dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, &dir);
    dir = 0;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, &dir);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return fail(err);
    snd_pcm_uframes_t period = 0;
    dir = 0;
    if ((err = snd_pcm_hw_params_get_period_size(hw, &period, &dir)) < 0) return fail(err);
    impl->period = period > 0 ? period : 1024;
    if ((err = snd_pcm_prepare(pcm)) < 0) return fail(err);
    if ((err = snd_pcm_start(pcm)) < 0) return fail(err);

    Impl* raw = impl.get();
    try {
        impl->worker = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& error) {
        // No thread for the device (EAGAIN): the source is off, the program goes on.
        return AppError::device(fmt::format("Could not start the audio thread: {}",
                                            IoError::from_errno(error.code().value()).description()));
    }
    return std::unique_ptr<AlsaCaptureStream>(new AlsaCaptureStream(std::move(impl)));
}

// ---------------------------------------------------------------------------------------------
// Device sources

namespace {

// Opens a device source (InputDevice or OutputDevice): finds the device, reads its default format,
// makes its queue and starts the stream. Errors are the texts of the device report.
Result<std::pair<std::unique_ptr<AlsaCaptureStream>, OpenedAudioFormat>> open_device_source(
    const AudioSourceKind& kind) {
    const std::optional<std::string>* wanted = nullptr;
    AudioDirection direction = AudioDirection::Capture;
    if (auto* in = std::get_if<AudioSourceKind::InputDevice>(&kind.value)) {
        wanted = &in->device;
    } else if (auto* out = std::get_if<AudioSourceKind::OutputDevice>(&kind.value)) {
        wanted = &out->device;
        direction = AudioDirection::Playback;
    } else {
        return AppError::device("This source is not an audio device.");
    }
    const bool input = direction == AudioDirection::Capture;

    // A device that does not answer within its limit is left out of the list (and so never
    // opened here); one the user chose is named as such.
    std::string device = "default";
    if (*wanted) {
        std::vector<AudioDevice> silent;
        auto devices = list_audio_devices_containing(direction, &silent, **wanted);
        std::optional<AudioDevice> found;
        if (devices) found = find_input_device(*devices, **wanted);
        if (!found && devices && find_input_device(silent, **wanted)) return AppError::device(kDeviceSilent);
        if (!found)
            return AppError::device(
                fmt::format("{} device \"{}\" was not found.", input ? "Input" : "Output", **wanted));
        device = found->name;
    }

    // The format is read in a probe process first: only a device that answered there is opened
    // in this one.
    const FormatProbe format = probe_default_format(device, direction);
    if (format.silent()) return AppError::device(kDeviceSilent);
    if (!format.format)
        return AppError::device(
            fmt::format("Could not read the {} format: {}", input ? "input" : "output", format.error));

    auto queue = SampleQueue::for_stream(format.format->sample_rate, format.format->channels);
    // An output device is captured all the same (a loopback or monitor), in its playback format.
    KIVO_ASSIGN_OR_RETURN(auto stream, AlsaCaptureStream::open(device, *format.format, queue));
    OpenedAudioFormat opened{std::move(queue), format.format->sample_rate,
                             std::max<std::uint16_t>(format.format->channels, 1)};
    return std::pair{std::move(stream), std::move(opened)};
}

}  // namespace

void audio_capture_thread(Sender<AudioDeviceReport> ready, Receiver<AudioStop> stop, AudioSourceKind kind) {
    Result<std::pair<std::unique_ptr<AlsaCaptureStream>, OpenedAudioFormat>> opened =
        AppError::device("The audio device could not be opened.");
    try {
        opened = open_device_source(kind);
    } catch (const std::exception& error) {
        // Nothing may leave a thread body: the source is reported off instead.
        opened = AppError::device(error.what());
    }
    if (!opened) {
        ready.send(AudioDeviceReport(std::in_place_index<1>, opened.error().text()));
        return;
    }
    auto [stream, format] = std::move(*opened);
    ready.send(AudioDeviceReport(std::in_place_index<0>, std::move(format)));
    ready.close();
    // Until a stop message or the closing of the channel; dropping the stream stops the capture.
    stop.recv();
    stream.reset();
}

}  // namespace kivo
