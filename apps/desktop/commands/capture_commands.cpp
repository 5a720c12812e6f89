// Capture control: thin doors onto the engine's start, stop, clip and recording operations.
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/forms/json_forms.hpp"

namespace kivo::commands {

namespace {

// Gives run_job a writer whose result has ok(), which answer_outcome tests before it sends the
// text.
JsonResult<std::string> write_status(const EngineStatus& status) { return status_to_json(status); }

}  // namespace

void get_status(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    // Answered on the calling thread without a job, so the status goes out before this function
    // returns.
    call.responder.ok_json(status_to_json(state->engine->status()));
}

void start_capture(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    // The job holds its own copy of the engine pointer, because `state` is gone once this function
    // returns.
    run_job<EngineStatus>(
        call, [engine = state->engine] { return engine->start(); }, write_status);
}

void stop_capture(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<EngineStatus>(
        call, [engine = state->engine] { return engine->stop(); }, write_status);
}

void save_clip(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    // Both arguments are decoded before the job is queued: a wrong type, such as "30" in quotes
    // for `seconds`, is answered as text and no clip is begun. A missing key or null reaches the
    // engine as an empty optional.
    KIVO_ARG(seconds, args.optional<std::uint32_t>("seconds"));
    KIVO_ARG(displays, args.optional<std::vector<std::string>>("displays"));
    run_job<LibraryItem>(
        call,
        [engine = state->engine, seconds, displays = std::move(displays)]() mutable {
            // Moving the list out of the capture needs the lambda to be mutable and leaves it
            // spent after one run.
            return engine->save_clip(seconds, std::move(displays));
        },
        write_item);
}

void start_recording(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    run_job<EngineStatus>(
        call, [engine = state->engine] { return engine->start_recording(); }, write_status);
}

void stop_recording(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    // Unlike start_recording, this answers with a library item, not the engine status, hence
    // write_item.
    run_job<LibraryItem>(
        call, [engine = state->engine] { return engine->stop_recording(); }, write_item);
}

}  // namespace kivo::commands
