// ALSA devices: the PCM devices of the name hints, finding the one asked for, and the format a
// device opens with by default.
#include "core/audio/alsa_internal.hpp"
#include "core/audio/audio_capture.hpp"
#include "core/audio/audio_capture_internal.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/text.hpp"

namespace kivo {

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
    spdlog::debug("ALSA {}:{} {}: {}{}{}", file ? file : "?", line, function ? function : "?", text, err ? ": " : "",
                  err ? snd_strerror(err) : "");
}

snd_pcm_stream_t alsa_stream(AudioDirection direction) {
    return direction == AudioDirection::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

}  // namespace

void install_alsa_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(alsa_error_handler); });
}

std::string alsa_text(int err) { return snd_strerror(err); }

Result<PcmHandle> open_pcm(const std::string& device, snd_pcm_stream_t stream) {
    install_alsa_error_handler();
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so that a device held by another program answers "busy" instead of waiting.
    int err = snd_pcm_open(&pcm, device.c_str(), stream, SND_PCM_NONBLOCK);
    if (err < 0) return AppError::device(alsa_text(err));
    return PcmHandle(pcm);
}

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
        SND_PCM_FORMAT_S16, SND_PCM_FORMAT_S32, SND_PCM_FORMAT_FLOAT,   SND_PCM_FORMAT_U8,
        SND_PCM_FORMAT_S8,  SND_PCM_FORMAT_U16, SND_PCM_FORMAT_FLOAT64,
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
        if (name && usable)
            devices.push_back(AudioDevice{name, desc ? std::optional<std::string>(desc) : std::nullopt});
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

}  // namespace kivo
