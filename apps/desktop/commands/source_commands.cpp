// What can be captured: displays and sound devices; and the window, application and preview
// features this platform does not have, which answer as it allows.
#include <charconv>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/audio/audio_capture.hpp"
#include "core/base/text.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/engine/engine.hpp"
#include "core/forms/capture_forms.hpp"

namespace kivo::commands {

namespace {

// Never written: a window preview always ends in an error on this platform.
JsonResult<std::string> write_no_preview(const Nothing&) { return std::string("null"); }

// An optional sign and one or more decimal digits that fit a signed 64-bit number.
bool is_i64_text(std::string_view text) {
    bool negative = false;
    // The sign is taken off first because from_chars does not accept one for an unsigned type.
    // Only one is removed, so "+-5" fails the digit check below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses both an empty text and a sign with nothing after it.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Reached only with digits, so an error here means the number is too large even for 64
    // unsigned bits.
    if (error != std::errc() || end != text.data() + text.size()) return false;
    // The negative range reaches one further than the positive: "-9223372036854775808" is
    // accepted, while the same digits without the minus sign are refused.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    return magnitude <= limit;
}

// The names of the devices listed.
std::vector<std::string> device_names(const std::vector<AudioDevice>& devices) {
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const auto& device : devices) names.push_back(device.name);
    return names;
}

// The text list_windows answers with. The two application listings pass it as well, but their jobs
// return an error instead of a value.
JsonResult<std::string> write_empty_list(const Nothing&) { return std::string("[]"); }

}  // namespace

// The job calls tools() before it asks the backend for displays and drops the result, so the call
// matters only for what it does inside the engine. Keep it ahead of capture_backend() when
// changing this. The lambda holds its own copy of the engine handle, as it runs apart from this
// function.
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

// The display may be left out, and the engine then receives an empty optional and decides what
// that means; the width must be given.
void capture_preview(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(display_id, args.optional<std::string>("displayId"));
    KIVO_ARG(max_width, args.required<std::uint32_t>("maxWidth"));
    run_job<PreviewImage>(
        call,
        [engine = state->engine, display_id = std::move(display_id), max_width]() {
            return engine->capture_preview(display_id, max_width);
        },
        preview_text);
}

// Both arguments are still read as required, although the width has no effect on the answer.
void window_preview(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(max_width, args.required<std::uint32_t>("maxWidth"));
    (void)max_width;
    run_job<Nothing>(
        call,
        [id = std::move(id)]() -> Result<Nothing> {
            // The form of the id picks the error. " 42 " is trimmed and passes as a number, so the
            // answer is that previews are unsupported; "abc" or a lone "+" is an unknown window.
            if (is_i64_text(trim_unicode(id)))
                return AppError::unsupported("Window previews are only available on Windows.");
            return AppError::invalid("Unknown window.");
        },
        write_no_preview);
}

// Succeeds with an empty list, unlike the application listings below, so a caller sees no windows
// rather than a failure.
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

// Ends in an error, not an empty list, so the caller can tell a missing feature from no
// application being found.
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

// The listing call in the job needs its kivo:: prefix: this command has the same name in the inner
// namespace and would hide it.
void list_audio_devices(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<SoundDevices>(
        call,
        []() -> Result<SoundDevices> {
            // A device that does not answer is left out; the listing never waits for it.
            auto lists = kivo::list_audio_devices();
            // A failed listing fails the whole command, with the cause appended to the message; no
            // partial lists are returned.
            if (!lists) return AppError::invalid("Could not list audio devices: " + lists.error().text());
            SoundDevices devices;
            // Only names are passed on, in the order listed, so two devices with the same name
            // appear as two equal entries.
            devices.inputs = device_names(lists->inputs);
            devices.outputs = device_names(lists->outputs);
            log_target("kivo_lib::commands")
                ->info("sound devices listed: {} inputs, {} outputs", devices.inputs.size(), devices.outputs.size());
            return devices;
        },
        sound_devices_text);
}

void auto_capture_support(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    // The answer is constant, so it is sent directly without a job.
    call.responder.ok_json(R"({"steamGames":false,"chosenApps":false,"fullscreenGames":false,"steamInstalled":false})");
}

}  // namespace kivo::commands
