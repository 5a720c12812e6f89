// What recovery.cpp keeps to itself and its tests.
#pragma once

#include "core/buffer/recovery.hpp"

namespace kivo {

// The session folders recovery looks at, in listing order: directories (links followed) whose
// name begins with "session-", except the spared one (the running session's). An unlistable
// sessions folder gives none.
std::vector<std::filesystem::path> list_session_folders(const std::filesystem::path& sessions_dir,
                                                        const std::optional<std::filesystem::path>& spared);

RecoveryPlan plan_recovery(const std::filesystem::path& session_dir);

// One output named by the recording's id; with two or more separate displays one per display, the
// first named by the recording's id and the others by new ULIDs.
Result<std::vector<RecoveryOutput>> recovery_outputs(const Recording& recording, const RecordingPathMaker& media_path);

// "Recovered recording 2024-05-01 10:20:30" for a start of "2024-05-01T10:20:30Z".
std::string recovered_title(std::string_view started_at);
// "Could not recover a previous recording: {user message}".
std::string recovery_warning(const AppError& error);

// Runs the join; when it fails, drops the last input (usually a damaged last segment or part) and,
// when inputs remain, tries once more. The second try's error, or the first one when no input
// remained, is the answer.
Status join_with_retry(std::vector<std::string> inputs,
                       const std::function<Status(const std::vector<std::string>&)>& join);

}  // namespace kivo
