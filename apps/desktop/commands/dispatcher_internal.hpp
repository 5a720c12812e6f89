// What dispatcher.cpp keeps to itself and its tests.
#pragma once

#include "apps/desktop/commands/dispatcher.hpp"

namespace kivo::commands {

// Every command, in the order of the page's command list.
std::span<const CommandEntry> command_table();

// The entry named exactly (byte for byte) by `name`.
const CommandEntry* find_command(std::string_view name);

std::string failure_log_text(std::string_view answer_json);

// Logs the failure answer of command `name`: a warning, except for an "unsupported" answer (what
// this platform cannot do), which is logged at debug level once per command and message.
void log_command_failure(std::string_view name, std::string_view answer_json);

}  // namespace kivo::commands
