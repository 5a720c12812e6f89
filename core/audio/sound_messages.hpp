// The sound libraries' own messages. ALSA and its plugins (and through its JACK plugin, libjack)
// write their complaints to standard error while devices are listed and opened: "Cannot get card
// index", "Cannot open device /dev/dsp", "jack server is not running" and the like, dozens of lines
// on a machine without those devices. These go to the log at debug level instead, and JACK is kept
// from starting a server of its own just because a device was listed.
#pragma once

#include <string>

namespace kivo {

// Call once, first thing in main(), before any thread starts: it sets environment variables
// (JACK_NO_START_SERVER, JACK_NO_AUDIO_RESERVATION; a value the user set is kept), installs ALSA's
// error handler and, when libjack is installed, its error and information handlers.
void quiet_sound_libraries();

}  // namespace kivo
