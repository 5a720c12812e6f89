// Recovering unfinished recordings: session folders left under the cache's "sessions" folder by a
// program that ended (or failed to finish a recording) are turned into library recordings at the
// first capture start of the next run.
//
// A recording is never lost on the way: its folder is deleted only after its videos are in the
// library, or when it holds no recording at all (no recording.json, or one whose content is not a
// recording). A recording.json that cannot be read for a reason that may pass (permissions, I/O
// errors, too many open files) keeps the folder for a later run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/library/library.hpp"

namespace kivo {

inline constexpr std::string_view kSessionsFolderName = "sessions";
inline constexpr std::string_view kSessionFolderPrefix = "session-";

// What to do with one session folder.
struct RecoveryPlan {
    enum class Action {
        Recover,  // `recording` and `inputs` are set
        Keep,     // something could not be read for now; a later run looks again
        Delete,   // a leftover: no recording, or nothing of it is left
    };
    Action action = Action::Delete;
    std::optional<Recording> recording;
    // Media files joined into the recovered video, relative to the session folder: the parts that
    // exist, then the segment files from the recording's next index on, by segment number.
    std::vector<std::string> inputs;
    // Why the folder is kept or deleted, for the log.
    std::string reason;
};

// The inputs of a recording in its session folder (see `RecoveryPlan::inputs`); none when a part's
// presence or the folder's listing could not be checked.
std::optional<std::vector<std::string>> recovery_inputs(const std::filesystem::path& session_dir,
                                                        const Recording& recording);

// One recovered video: output `index` of the join, with its own video stream when `separate`.
struct RecoveryOutput {
    bool separate = false;
    std::size_t index = 0;
    std::string id;  // the file stem, also the library item's id
    std::filesystem::path path;
};

// Makes a library media path (kind recording, extension "mp4") for a stem.
using RecordingPathMaker = std::function<Result<std::filesystem::path>(std::string_view stem)>;

// What recovery needs of the engine and the library.
struct RecoveryServices {
    // The FFmpeg executable; none when FFmpeg was not found.
    std::function<std::optional<std::filesystem::path>()> ffmpeg;
    RecordingPathMaker media_path;
    // Joins the inputs (relative to the session folder) into the outputs by stream copy, each output
    // written under a temporary name and moved into place.
    std::function<Status(const std::filesystem::path& ffmpeg, const std::filesystem::path& session_dir,
                         const std::vector<std::string>& inputs, const std::vector<RecoveryOutput>& outputs)>
        join;
    // Adds the outputs to the library as recordings with the title (and the display names when
    // there are two or more), announcing each added item; an error leaves nothing half-added that
    // a later recovery could not redo.
    std::function<Status(const std::vector<RecoveryOutput>& outputs, const std::string& title,
                         const std::vector<std::string>& display_names)>
        add_to_library;
    // Tells the user (a warning event).
    std::function<void(const std::string& message)> warn;
};

// Recovery over FFmpeg and the library: `ffmpeg` finds the executable, `announce` receives every
// added item in order once all of a recording's outputs are in, `warn` tells the user.
RecoveryServices library_recovery_services(Library& library,
                                           std::function<std::optional<std::filesystem::path>()> ffmpeg,
                                           std::function<void(const LibraryItem&)> announce,
                                           std::function<void(const std::string&)> warn);

// Recovers the recordings of the session folders in `sessions_dir`, sparing `spared`. The first
// folder whose recovery fails stops the run with one warning; it and the folders after it stay.
void recover_sessions(const std::filesystem::path& sessions_dir, const std::optional<std::filesystem::path>& spared,
                      const RecoveryServices& services);

}  // namespace kivo
