// The command dispatcher: the commands the page may call (the table in dispatcher.cpp), each
// answered inline on the main thread (sync) or as a detached task on the runtime (async). The
// shell's own commands (window, events, dialogs, updater, restart) are rows of the same kind in
// the shell's table (shell/shell_commands.cpp), whose bodies get the calling window as well.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/app/invocation.hpp"

namespace kivo::commands {

enum class CommandKind { Sync, Async };

// Who may call a command: the page, or only a run driven by a test (KIVO_TEST_AUTOMATION=1); for
// any other run a test command is not there at all ("Command {} not found").
enum class CommandUse { Page, Tests };

// One command: its name as the page sends it, how it runs, its body, and the argument keys the
// body reads, separated by spaces ("id title"), in the order the page sends them. The body reads
// its arguments through `Args` (args.hpp), which refuses a key its row does not declare.
template <class Call>
struct CommandRow {
    std::string_view name;
    CommandKind kind;
    void (*body)(Call&);
    std::string_view keys;
    CommandUse use = CommandUse::Page;
};

using CommandEntry = CommandRow<shell::Invocation>;

// Whether this run is driven by a test (KIVO_TEST_AUTOMATION=1), read once.
bool test_automation();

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
