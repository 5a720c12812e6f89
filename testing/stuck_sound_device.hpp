// A sound device whose opening for capture never returns, as a device held by a killed JACK
// client behaves: ALSA's file plugin whose input is a named pipe nobody writes (opening the input
// waits for a writer, also when the device is opened non-blocking).
#pragma once

#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"

namespace kivo::testing {

class StuckSoundDevice {
public:
    StuckSoundDevice();

    // ALSA configuration text that defines the device "kivostuck" and, when asked, makes it the
    // default device.
    std::string config(bool as_default = false) const;

    // A value for ALSA_CONFIG_PATH: the system's alsa.conf, then a file that defines "kivostuck"
    // and a working capture device "kivozero" (the file plugin over null reading /dev/zero).
    std::string alsa_config_path() const;

    // Whether some process is still waiting to open the device (a waiting reader lets a writer
    // open the pipe without blocking). The check lets that waiting open return.
    bool waited_on() const;

private:
    TempDir dir_{"kivo-stuck-sound"};
};

}  // namespace kivo::testing
