// The commands only a run driven by a test knows (their rows are marked CommandUse::Tests).
#include <algorithm>
#include <chrono>
#include <thread>

#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/bodies.hpp"

namespace kivo::commands {

using shell::Invocation;

// {seconds, value}: answers `value` after the given seconds (0 to 120), from a thread of its own,
// as a slow command would.
void test_late_answer(Invocation& call) {
    const Args args(call);
    KIVO_ARG(seconds, args.optional<double>("seconds"));
    KIVO_ARG(value, args.optional<nlohmann::json>("value"));
    std::thread([responder = call.responder, seconds = std::clamp(seconds.value_or(0.0), 0.0, 120.0),
                 value = value.value_or(nullptr)] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        responder.ok(value);
    }).detach();
}

}  // namespace kivo::commands
