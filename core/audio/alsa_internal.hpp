// What alsa_devices.cpp shares with alsa_stream.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <alsa/asoundlib.h>

#include "core/audio/audio_capture.hpp"
#include "core/base/result.hpp"

namespace kivo {

// ALSA's complaints go to the debug log instead of stderr; installed once, on the first call.
void install_alsa_error_handler();
// ALSA's text for an error number.
std::string alsa_text(int err);

// Held by this process's threads while they are inside ALSA calls that take ALSA's own global
// locks (opening and closing a device), and across the fork of every device probe, so that no
// probe starts with one of those locks held by a thread it does not have.
std::timed_mutex& alsa_fork_gate();

// Closes the device (under the fork gate).
void close_pcm(snd_pcm_t* pcm);

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const {
        if (pcm) close_pcm(pcm);
    }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens the device non-blocking (a device held by another program answers "busy"). Errors are
// Device errors with ALSA's text.
Result<PcmHandle> open_pcm(const std::string& device, snd_pcm_stream_t stream);

// list_audio_devices for a capture start: only the devices whose lower-cased name contains
// `containing`, lower-cased, are probed and listed (all that find_input_device could pick for
// that name).
Result<std::vector<AudioDevice>> list_audio_devices_containing(AudioDirection direction,
                                                               std::vector<AudioDevice>* silent,
                                                               const std::string& containing);

// What reading a device's default format in a probe process came to: the format, or ALSA's text
// for why it could not be read, or neither when the device did not answer within the limit.
struct FormatProbe {
    std::optional<DeviceFormat> format;
    std::string error;
    bool silent() const { return !format && error.empty(); }
};
FormatProbe probe_default_format(const std::string& device, AudioDirection direction);

}  // namespace kivo
