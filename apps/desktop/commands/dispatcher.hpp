// The command dispatcher: the commands the page may call (the table in dispatcher.cpp), each
// answered inline on the main thread (sync) or as a detached task on the runtime (async).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/app/invocation.hpp"

namespace kivo::commands {

enum class CommandKind { Sync, Async };

using CommandBody = void (*)(shell::Invocation&);

struct CommandEntry {
    std::string_view name;
    CommandKind kind;
    CommandBody body;
};

// Runs the named command: a sync one before returning, an async one as a detached task that owns
// the invocation. Answers false, leaving the invocation untouched, for any other name. Every
// failure it answers, whichever step gave it, is logged once as a warning "{command} failed: {text}"
// (target kivo_lib::commands).
bool invoke_handler(shell::Invocation& call);

// The text that warning carries for a failure answer (a CommandError object or a JSON string): the
// message, on one line and at most kFailureLogBytes long. An argument failure keeps only the part
// that names the key and the command: what the page sent is never written to the log.
inline constexpr std::size_t kFailureLogBytes = 2000;

}  // namespace kivo::commands
