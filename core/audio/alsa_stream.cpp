#include "core/audio/audio_capture.hpp"

#include "core/base/text.hpp"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/process.hpp"

namespace kivo {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// SampleQueue

SampleQueue::SampleQueue(std::uint32_t channels, std::size_t bound)
    : channels_(std::max<std::uint32_t>(channels, 1)), bound_(bound) {}

std::shared_ptr<SampleQueue> SampleQueue::for_stream(std::uint32_t sample_rate, std::uint32_t channels) {
    const std::uint32_t c = std::max<std::uint32_t>(channels, 1);
    return std::make_shared<SampleQueue>(c, static_cast<std::size_t>(sample_rate) * c * 2);
}

void SampleQueue::append(std::span<const float> samples) {
    std::lock_guard guard(samples_lock_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    trim_locked();
}

void SampleQueue::trim_locked() {
    const std::size_t size = samples_.size();
    if (size <= bound_) return;
    // Whole frames go, oldest first, so the queue still starts at a frame's first channel.
    const std::size_t excess = size - bound_;
    const std::size_t frames = (excess + channels_ - 1) / channels_;
    const std::size_t remove = std::min(frames * channels_, size);
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(remove));
}

std::vector<float> SampleQueue::take_whole_frames() {
    std::lock_guard guard(samples_lock_);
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

// ---------------------------------------------------------------------------------------------
// ALSA helpers

namespace {

// ALSA prints its complaints to stderr by default; they go to the debug log instead.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    spdlog::debug("ALSA {}:{} {}: {}{}{}", file ? file : "?", line, function ? function : "?", text,
                  err ? ": " : "", err ? snd_strerror(err) : "");
}

void install_alsa_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(alsa_error_handler); });
}

std::string alsa_text(int err) { return snd_strerror(err); }

snd_pcm_stream_t alsa_stream(AudioDirection direction) {
    return direction == AudioDirection::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const {
        if (pcm) snd_pcm_close(pcm);
    }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

Result<PcmHandle> open_pcm(const std::string& device, snd_pcm_stream_t stream) {
    install_alsa_error_handler();
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so that a device held by another program answers "busy" instead of waiting.
    int err = snd_pcm_open(&pcm, device.c_str(), stream, SND_PCM_NONBLOCK);
    if (err < 0) return AppError::device(alsa_text(err));
    return PcmHandle(pcm);
}

}  // namespace

std::optional<SampleFormat> sample_format_from_alsa(int alsa_format) {
    switch (static_cast<snd_pcm_format_t>(alsa_format)) {
        case SND_PCM_FORMAT_S8: return SampleFormat::I8;
        case SND_PCM_FORMAT_S16: return SampleFormat::I16;
        case SND_PCM_FORMAT_S32: return SampleFormat::I32;
        case SND_PCM_FORMAT_U8: return SampleFormat::U8;
        case SND_PCM_FORMAT_U16: return SampleFormat::U16;
        case SND_PCM_FORMAT_FLOAT: return SampleFormat::F32;
        case SND_PCM_FORMAT_FLOAT64: return SampleFormat::F64;
        default: return std::nullopt;
    }
}

std::string alsa_format_label(int alsa_format) {
    if (auto f = sample_format_from_alsa(alsa_format)) return std::string(sample_format_name(*f));
    if (alsa_format == SND_PCM_FORMAT_U32) return std::string(sample_format_name(SampleFormat::U32));
    const char* name = snd_pcm_format_name(static_cast<snd_pcm_format_t>(alsa_format));
    return name ? name : fmt::format("{}", alsa_format);
}

int choose_alsa_format(std::span<const int> supported) {
    // Sixteen bits first: what most hardware delivers natively, so no conversion plugin is needed.
    static constexpr snd_pcm_format_t preference[] = {
        SND_PCM_FORMAT_S16,  SND_PCM_FORMAT_S32, SND_PCM_FORMAT_FLOAT, SND_PCM_FORMAT_U8,
        SND_PCM_FORMAT_S8,   SND_PCM_FORMAT_U16, SND_PCM_FORMAT_FLOAT64,
    };
    for (snd_pcm_format_t f : preference)
        if (std::find(supported.begin(), supported.end(), static_cast<int>(f)) != supported.end()) return f;
    return supported.empty() ? SND_PCM_FORMAT_UNKNOWN : supported.front();
}

Result<DeviceFormat> read_default_format(const std::string& device, AudioDirection direction) {
    KIVO_ASSIGN_OR_RETURN(PcmHandle pcm, open_pcm(device, alsa_stream(direction)));
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm.get(), hw);
    if (err < 0) return AppError::device(alsa_text(err));

    std::vector<int> formats;
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f)
        if (snd_pcm_hw_params_test_format(pcm.get(), hw, static_cast<snd_pcm_format_t>(f)) == 0) formats.push_back(f);
    if (formats.empty()) return AppError::device("the device offers no sample format");

    unsigned int rate_min = 0, rate_max = 0;
    int dir = 0;
    if ((err = snd_pcm_hw_params_get_rate_min(hw, &rate_min, &dir)) < 0) return AppError::device(alsa_text(err));
    if ((err = snd_pcm_hw_params_get_rate_max(hw, &rate_max, &dir)) < 0) return AppError::device(alsa_text(err));
    unsigned int rate = 0;
    if (rate_min <= 48000 && 48000 <= rate_max) {
        rate = 48000;
    } else if (rate_min <= 44100 && 44100 <= rate_max) {
        rate = 44100;
    } else {
        rate = 48000;
        dir = 0;
        if ((err = snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate, &dir)) < 0)
            return AppError::device(alsa_text(err));
    }
    if (rate == 0) return AppError::device("the device reports a sample rate of 0");

    unsigned int ch_min = 0, ch_max = 0;
    if ((err = snd_pcm_hw_params_get_channels_min(hw, &ch_min)) < 0) return AppError::device(alsa_text(err));
    if ((err = snd_pcm_hw_params_get_channels_max(hw, &ch_max)) < 0) return AppError::device(alsa_text(err));
    const unsigned int channels = std::clamp(2u, std::max(ch_min, 1u), std::max({ch_max, ch_min, 1u}));

    DeviceFormat format;
    format.sample_rate = rate;
    format.channels = static_cast<std::uint16_t>(std::min(channels, 65535u));
    format.alsa_format = choose_alsa_format(formats);
    return format;
}

// ---------------------------------------------------------------------------------------------
// Devices

Result<std::vector<AudioDevice>> list_audio_devices(AudioDirection direction) {
    install_alsa_error_handler();
    void** hints = nullptr;
    int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return AppError::device(alsa_text(err));
    std::vector<AudioDevice> devices;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* desc = snd_device_name_get_hint(*h, "DESC");
        char* ioid = snd_device_name_get_hint(*h, "IOID");
        // No IOID means the device works both ways.
        const bool usable = !ioid || (direction == AudioDirection::Capture ? std::strcmp(ioid, "Input") == 0
                                                                           : std::strcmp(ioid, "Output") == 0);
        if (name && usable) devices.push_back(AudioDevice{name, desc ? std::optional<std::string>(desc) : std::nullopt});
        std::free(name);
        std::free(desc);
        std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return devices;
}

std::optional<AudioDevice> find_input_device(const std::vector<AudioDevice>& devices, std::string_view wanted) {
    for (const auto& d : devices)
        if (d.name == wanted) return d;
    const std::string needle = unicode_lower(wanted);
    for (const auto& d : devices)
        if (unicode_lower(d.name).find(needle) != std::string::npos) return d;
    return std::nullopt;
}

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
        return AppError::device(fmt::format("Unsupported audio sample format {}.", alsa_format_label(format.alsa_format)));
    auto fail = [](int err) { return AppError::device(fmt::format("Could not open the audio stream: {}", alsa_text(err))); };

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

    std::string device = "default";
    if (*wanted) {
        auto devices = list_audio_devices(direction);
        std::optional<AudioDevice> found;
        if (devices) found = find_input_device(*devices, **wanted);
        if (!found)
            return AppError::device(fmt::format("{} device \"{}\" was not found.", input ? "Input" : "Output", **wanted));
        device = found->name;
    }

    auto format = read_default_format(device, direction);
    if (!format)
        return AppError::device(
            fmt::format("Could not read the {} format: {}", input ? "input" : "output", format.error().text()));

    auto queue = SampleQueue::for_stream(format->sample_rate, format->channels);
    // An output device is captured all the same (a loopback or monitor), in its playback format.
    KIVO_ASSIGN_OR_RETURN(auto stream, AlsaCaptureStream::open(device, *format, queue));
    OpenedAudioFormat opened{std::move(queue), format->sample_rate, std::max<std::uint16_t>(format->channels, 1)};
    return std::pair{std::move(stream), std::move(opened)};
}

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

// ---------------------------------------------------------------------------------------------
// Tone source

float tone_sample(std::uint64_t frame, float frequency) {
    // The phase is reduced to one period in double precision, so the tone stays clean however
    // long the session runs; the sine itself is taken in 32-bit floats.
    const double cycles = std::fmod(static_cast<double>(frame) * static_cast<double>(frequency),
                                    static_cast<double>(kToneSampleRate));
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

// ---------------------------------------------------------------------------------------------
// Pipe writer

AudioPaceStep pace_audio_round(std::uint64_t written, std::uint64_t target, std::uint64_t taken,
                               std::uint32_t sample_rate) {
    const std::uint64_t r = sample_rate;
    AudioPaceStep step;
    const std::uint64_t ahead = written + taken > target ? written + taken - target : 0;
    if (ahead > r / 4) step.drop = std::min(ahead - r / 10, taken);
    written += taken - step.drop;
    if (written + r * 6 / 100 < target) {
        step.silence = target - r * 3 / 100 - written;
        written = target - r * 3 / 100;
    }
    step.written = written;
    return step;
}

namespace {

enum class WriteOutcome { Done, Failed, Stopped };

// Writes all bytes to a non-blocking pipe; while the pipe is full it waits in short slices and
// gives up once the stop flag is set, so a reader that stopped reading cannot hold the writer.
WriteOutcome write_all(int fd, const unsigned char* data, std::size_t size, const std::atomic<bool>& stop) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stop.load()) return WriteOutcome::Stopped;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        return WriteOutcome::Failed;
    }
    return WriteOutcome::Done;
}

}  // namespace

void audio_writer_loop(std::filesystem::path pipe_path, std::shared_ptr<SampleQueue> queue,
                       std::shared_ptr<std::atomic<bool>> stop, std::uint32_t sample_rate,
                       std::uint16_t channels) {
    // A reader that goes away must give this thread a write error, not end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    if (stop->load()) return;
    int raw = -1;
    do {
        // Blocks until the pipe has a reader: FFmpeg, or the stop that opens it to release us.
        raw = ::open(pipe_path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return;
    UniqueFd fd(raw);
    if (stop->load()) return;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

    const std::uint32_t c = std::max<std::uint32_t>(queue->channels(), 1);
    (void)channels;  // the queue's channel count is the one its samples are interleaved with
    const std::uint32_t r = std::max<std::uint32_t>(sample_rate, 1);
    // Audio captured before FFmpeg started reading would only put the track behind.
    queue->clear();
    const auto start = Clock::now();
    std::uint64_t written = 0;
    std::vector<unsigned char> bytes;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto target = static_cast<std::uint64_t>(std::floor(elapsed * r));
        std::vector<float> samples = queue->take_whole_frames();
        const std::uint64_t taken = samples.size() / c;
        const AudioPaceStep step = pace_audio_round(written, target, taken, r);
        if (step.drop > 0)
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(step.drop * c));
        if (step.silence > 0) samples.resize(samples.size() + static_cast<std::size_t>(step.silence * c), 0.0f);
        written = step.written;

        if (!samples.empty()) {
            bytes.resize(samples.size() * sizeof(float));
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(bytes.data(), samples.data(), bytes.size());
            } else {
                for (std::size_t i = 0; i < samples.size(); ++i) {
                    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
                    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
                }
            }
            if (write_all(fd.get(), bytes.data(), bytes.size(), *stop) != WriteOutcome::Done) return;
        }
        if (stop->load()) return;
    }
}

}  // namespace kivo
