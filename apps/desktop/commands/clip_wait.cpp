/*
 * Polls the server for one clip's state by passing a shared object between the blocking pool and
 * the runtime's timer. A request runs on the pool, its outcome either ends the wait through the
 * callback or sets a timer, and the timer sends the next request. The pending callbacks own the
 * object, so it lives until the wait ends; the runtime is held by reference and must outlive it.
 */
#include "apps/desktop/commands/clip_wait.hpp"

#include <chrono>

#include "core/share/account.hpp"

namespace kivo::commands {

namespace {

struct ClipWait : std::enable_shared_from_this<ClipWait> {
    Runtime& runtime;
    std::shared_ptr<const ServerClient> client;
    std::string remote_id;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Result<WaitOutcome>)> done;

    ClipWait(Runtime& r, std::shared_ptr<const ServerClient> c, std::string id,
             std::function<void(Result<WaitOutcome>)> d)
        : runtime(r), client(std::move(c)), remote_id(std::move(id)), done(std::move(d)) {}

    void poll() {
        auto self = shared_from_this();
        runtime.spawn_blocking<Result<ClipState>>(
            [self] { return fetch_clip_state(*self->client, self->remote_id); },
            [self](JobOutcome<Result<ClipState>> outcome) { self->polled(std::move(outcome)); });
    }

    void polled(JobOutcome<Result<ClipState>> outcome) {
        if (!outcome.completed()) return done(AppError::invalid("Background task failed: " + outcome.failure));
        Result<ClipState>& state = *outcome.value;
        if (!state.ok()) return done(std::move(state).error());
        switch (state.value()) {
            case ClipState::Ready: return done(WaitOutcome::Ready);
            case ClipState::Failed: return done(WaitOutcome::Failed);
            case ClipState::Processing: break;
        }
        // Checked after the state, so a clip found ready past the deadline still counts as ready.
        // With a limit of 5 s, an interval of 2 s and instant answers, requests go out at 0, 2, 4
        // and 6 s, and the last one times out.
        if (std::chrono::steady_clock::now() >= deadline) return done(WaitOutcome::Timeout);
        runtime.run_after(client->poll_interval, [self = shared_from_this()] { self->poll(); });
    }
};

}  // namespace

void wait_for_clip(Runtime& runtime, std::shared_ptr<const ServerClient> client, std::string remote_id,
                   std::function<void(Result<WaitOutcome>)> done) {
    auto wait = std::make_shared<ClipWait>(runtime, std::move(client), std::move(remote_id), std::move(done));
    // Must be set before the first poll, since polled() compares against it.
    wait->deadline = std::chrono::steady_clock::now() + wait->client->processing_limit;
    wait->poll();
}

}  // namespace kivo::commands
