// What alsa_devices.cpp shares with alsa_stream.cpp.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

#include "core/base/result.hpp"

namespace kivo {

// ALSA's complaints go to the debug log instead of stderr; installed once, on the first call.
void install_alsa_error_handler();
// ALSA's text for an error number.
std::string alsa_text(int err);

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const {
        if (pcm) snd_pcm_close(pcm);
    }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens the device non-blocking (a device held by another program answers "busy"). Errors are
// Device errors with ALSA's text.
Result<PcmHandle> open_pcm(const std::string& device, snd_pcm_stream_t stream);

}  // namespace kivo
