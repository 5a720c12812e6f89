// Waiting for the sharing server to finish processing one uploaded clip: one status request at a
// time on the blocking pool, and between two requests a timer task, so no thread waits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/desktop/commands/runtime.hpp"
#include "core/base/result.hpp"
#include "core/share/server_client.hpp"

namespace kivo::commands {

enum class WaitOutcome { Ready, Failed, Timeout };

// Fixes the deadline (now + the client's processing limit), sends the first request at once and one
// more after each poll interval while the clip is still processing; the clock is compared with the
// deadline only after a request that did not end the wait. `done` runs once, on a worker of the
// runtime, with the outcome or the failure of the request that ended the wait.
void wait_for_clip(Runtime& runtime, std::shared_ptr<const ServerClient> client, std::string remote_id,
                   std::function<void(Result<WaitOutcome>)> done);

}  // namespace kivo::commands
