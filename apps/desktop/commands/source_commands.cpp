// What can be captured: displays and sound devices; and the window, application and preview
// features this platform does not have, which answer as it allows.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/base/text.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/forms/capture_forms.hpp"
#include "core/engine/engine.hpp"

namespace kivo::commands {

namespace {

// Never written: a window preview always ends in an error on this platform.
JsonResult<std::string> write_no_preview(const Nothing&) { return std::string("null"); }

// An optional sign and one or more decimal digits that fit a signed 64-bit number.
bool is_i64_text(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    return magnitude <= limit;
}

// The names of ALSA's PCM hints that can be opened in the direction and offer a configuration.
Result<std::vector<std::string>> alsa_device_names(snd_pcm_stream_t stream) {
    void** hints = nullptr;
    const int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return AppError::invalid(std::string("Could not list audio devices: ") + snd_strerror(err));
    std::vector<std::string> names;
    for (void** hint = hints; *hint; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        if (!name) continue;
        if (std::strcmp(name, "null") != 0) {
            snd_pcm_t* pcm = nullptr;
            if (snd_pcm_open(&pcm, name, stream, SND_PCM_NONBLOCK) == 0) {
                snd_pcm_hw_params_t* params = nullptr;
                if (snd_pcm_hw_params_malloc(&params) == 0) {
                    if (snd_pcm_hw_params_any(pcm, params) >= 0) names.emplace_back(name);
                    snd_pcm_hw_params_free(params);
                }
                snd_pcm_close(pcm);
            }
        }
        std::free(name);
    }
    snd_device_name_free_hint(hints);
    return names;
}

JsonResult<std::string> write_empty_list(const Nothing&) { return std::string("[]"); }

}  // namespace

void list_displays(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<std::vector<DisplayInfo>>(
        call,
        [engine = state->engine]() {
            (void)engine->tools();
            return engine->capture_backend()->displays();
        },
        displays_text);
}

void capture_preview(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call.name, call.payload);
    KIVO_ARG(display_id, args.optional<std::string>("displayId"));
    KIVO_ARG(max_width, args.required<std::uint32_t>("maxWidth"));
    run_job<PreviewImage>(
        call,
        [engine = state->engine, display_id = std::move(display_id), max_width]() {
            return engine->capture_preview(display_id, max_width);
        },
        preview_text);
}

void window_preview(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call.name, call.payload);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(max_width, args.required<std::uint32_t>("maxWidth"));
    (void)max_width;
    run_job<Nothing>(
        call,
        [id = std::move(id)]() -> Result<Nothing> {
            if (is_i64_text(trim_unicode(id)))
                return AppError::unsupported("Window previews are only available on Windows.");
            return AppError::invalid("Unknown window.");
        },
        write_no_preview);
}

void list_windows(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<Nothing>(
        call, []() -> Result<Nothing> { return Nothing{}; }, write_empty_list);
}

void list_running_apps(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<Nothing>(
        call,
        []() -> Result<Nothing> {
            return AppError::unsupported("Choosing apps that start capture is only available on Windows.");
        },
        write_empty_list);
}

void list_audio_apps(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<Nothing>(
        call,
        []() -> Result<Nothing> {
            return AppError::unsupported("Choosing apps to record is only available on Windows.");
        },
        write_empty_list);
}

void list_audio_devices(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<SoundDevices>(
        call,
        []() -> Result<SoundDevices> {
            SoundDevices devices;
            KIVO_ASSIGN_OR_RETURN(devices.inputs, alsa_device_names(SND_PCM_STREAM_CAPTURE));
            KIVO_ASSIGN_OR_RETURN(devices.outputs, alsa_device_names(SND_PCM_STREAM_PLAYBACK));
            return devices;
        },
        sound_devices_text);
}

void auto_capture_support(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    call.responder.ok_json(R"({"steamGames":false,"chosenApps":false,"fullscreenGames":false,"steamInstalled":false})");
}

}  // namespace kivo::commands
