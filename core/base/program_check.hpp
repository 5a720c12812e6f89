// Programs the user named by path (the FFmpeg chosen in Settings and the ffprobe beside it) are run
// only when no one but the user and the system can change them, and what runs is what was checked.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/process.hpp"
#include "core/base/result.hpp"

namespace kivo {

// Opens the program at `program` (a full path) one component at a time from "/", resolving every
// symbolic link on the way itself, and answers a descriptor (O_PATH, close-on-exec) of the regular
// file it ends at. Every folder, link and the file must belong to root or to us; no folder and not
// the file may be writable by anyone else (group write counts only for a group other than root's
// or ours; a POSIX ACL entry granting write to another user or group counts as well), except that a
// sticky folder open to others is fine, as whatever we pass through in it belongs to us or root.
// Refusals are Invalid and name `label` ("FFmpeg program") and the component at fault:
//   "The FFmpeg program \"{}\" is not used: the folder \"{}\" can be changed by other users."
Result<UniqueFd> open_checked_program(const std::filesystem::path& program, std::string_view label);

// From now on Child::spawn runs `program` (the exact text of Command::program) only through
// open_checked_program, on every start, and executes the checked descriptor itself.
void require_checked_program(const std::string& program, std::string label);

// The label `program` was registered under, none when it is started as it is.
std::optional<std::string> checked_program_label(const std::string& program);

// For tests: called with the program text after its check passed and before it is started, so that
// a test can change the file in between. Null clears it.
void set_checked_program_hook(std::function<void(const std::string&)> hook);
void run_checked_program_hook(const std::string& program);

}  // namespace kivo
