// What dispatcher.cpp keeps to itself and its tests.
#pragma once

#include "apps/desktop/commands/dispatcher.hpp"

namespace kivo::commands {

// Every command, in the order of the page's command list.
std::span<const CommandEntry> command_table();

// The entry named exactly (byte for byte) by `name`.
const CommandEntry* find_command(std::string_view name);

std::string failure_log_text(std::string_view answer_json);

}  // namespace kivo::commands
