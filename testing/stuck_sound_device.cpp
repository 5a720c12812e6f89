/*
 * Builds a capture device that blocks on opening by giving ALSA's file plugin a FIFO as its input,
 * and probes whether a reader is held there. The FIFO lives in the object's temporary folder, so
 * configuration text that names it is useful only while the object exists.
 */
#include "testing/stuck_sound_device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <alsa/asoundlib.h>

namespace kivo::testing {

StuckSoundDevice::StuckSoundDevice() {
    if (::mkfifo((dir_ / "input").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

std::string StuckSoundDevice::config(bool as_default) const {
    std::string text =
        "pcm.kivostuck {\n"
        "  type file\n"
        "  slave.pcm \"null\"\n"
        "  file \"/dev/null\"\n"
        "  infile \"" +
        (dir_ / "input").string() +
        "\"\n"
        "  format \"raw\"\n"
        "  hint { show on description \"Kivo stuck device\" }\n"
        "}\n";
    // The "!" makes ALSA replace an existing default definition instead of merging with it.
    if (as_default) text += "pcm.!default \"kivostuck\"\n";
    return text;
}

std::string StuckSoundDevice::alsa_config_path() const {
    const auto file = dir_.write("asound.conf", config() +
                                                    "pcm.kivozero {\n"
                                                    "  type file\n"
                                                    "  slave.pcm \"null\"\n"
                                                    "  file \"/dev/null\"\n"
                                                    "  infile \"/dev/zero\"\n"
                                                    "  format \"raw\"\n"
                                                    "  hint { show on description \"Kivo silence\" }\n"
                                                    "}\n");
    // ALSA loads the colon-separated files in order, so the system's definitions are in place
    // before this one is added.
    return std::string(snd_config_topdir()) + "/alsa.conf:" + file.string();
}

bool StuckSoundDevice::waited_on() const {
    // A non-blocking open for writing fails at once when a FIFO has no reader, so success shows
    // one.
    const int fd = ::open((dir_ / "input").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace kivo::testing
