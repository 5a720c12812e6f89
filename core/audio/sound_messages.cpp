#include "core/audio/sound_messages.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/child_call.hpp"

namespace kivo {

namespace {

// What ALSA's handler writes for one message: "ALSA: {function}: {text}" with the error's text
// appended when there is one.
std::string alsa_message_text(const char* function, int err, const std::string& text) {
    std::string out = fmt::format("ALSA: {}: {}", function ? function : "?", text);
    if (err != 0) out += fmt::format(" ({})", snd_strerror(err));
    return out;
}

// Nothing is logged from a device probe process (the log's lock may have been held by another
// thread at the fork).
void alsa_error_to_log(const char* file, int line, const char* function, int err, const char* format, ...) {
    if (in_child_call()) return;
    (void)file;
    (void)line;
    char text[1024] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    spdlog::debug("{}", alsa_message_text(function, err, text));
}

void jack_message_to_log(const char* text) {
    if (!in_child_call()) spdlog::debug("JACK: {}", text ? text : "");
}

using JackMessageSetter = void (*)(void (*)(const char*));

// libjack prints to standard error unless told otherwise. It is not linked: ALSA's JACK plugin
// loads it when the "jack" device is opened, and loading it here first means the plugin finds
// this copy, with the handlers in place. Without libjack there is nothing to quiet.
void route_jack_messages() {
    void* jack = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!jack) return;
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<JackMessageSetter>(::dlsym(jack, name))) set(&jack_message_to_log);
    // Kept loaded for the rest of the run: the plugin uses this copy.
}

}  // namespace

void quiet_sound_libraries() {
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 0);
    snd_lib_error_set_handler(&alsa_error_to_log);
    route_jack_messages();
}

}  // namespace kivo
