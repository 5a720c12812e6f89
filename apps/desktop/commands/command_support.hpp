// What every command body shares: finding the application state, running one blocking job and
// turning its end into the answer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/invocation.hpp"
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/runtime.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/result.hpp"
#include "core/forms/json_forms.hpp"

namespace kivo::commands {

using shell::Invocation;
using shell::Responder;

// The registered state; when there is none, answers the failure text naming the state parameter
// and the command, and answers none.
std::shared_ptr<AppState> require_state(Invocation& call);

// Where the asynchronous commands run.
Runtime& runtime();

// The answer of a finished job: "Background task failed: {}" when it did not complete, the
// `CommandError` of its error, or its value written by `write` (a writer's refusal is answered as
// a plain text).
template <class T, class Write>
void answer_outcome(const Responder& responder, JobOutcome<Result<T>>& outcome, Write& write) {
    if (!outcome.completed()) {
        responder.error(AppError::invalid("Background task failed: " + outcome.failure));
        return;
    }
    Result<T>& result = *outcome.value;
    if (!result.ok()) {
        responder.error(std::move(result).error());
        return;
    }
    JsonResult<std::string> text = write(result.value());
    if (!text.ok()) {
        responder.error_text(text.error().message);
        return;
    }
    responder.ok_json(std::move(text).value());
}

// Runs `job` (answering Result<T>) on the blocking pool and answers the page when it ends.
template <class T, class Job, class Write>
void run_job(Invocation& call, Job job, Write write) {
    runtime().spawn_blocking<Result<T>>(
        std::function<Result<T>()>(std::move(job)),
        [responder = call.responder, write = std::move(write)](JobOutcome<Result<T>> outcome) mutable {
            answer_outcome<T>(responder, outcome, write);
        });
}

// Writes nothing: the JSON text null.
struct Nothing {};
inline JsonResult<std::string> write_null(const Nothing&) { return std::string("null"); }

// A library item in its JSON form.
inline JsonResult<std::string> write_item(const LibraryItem& item) {
    std::string out;
    KIVO_JSON_TRY(library_item_to_json(item, out));
    return out;
}

}  // namespace kivo::commands
