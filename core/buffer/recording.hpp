// Recordings in parts: recording.json in the session folder, the recording's step inside the
// segment refresh, and the part writer that appends closed segments to part files.
//
// A recording protects every segment from its next index on against pruning. With the buffer on
// disk the segments are files of the session folder already: whenever a part length of them has
// gathered they are joined, in order, into a new "parts/part_{:04}.ts" and released. With the
// buffer in memory every closed segment is appended to the open part as soon as it is listed, so
// that a crash loses at most the segment being written; a part is closed once it holds a part
// length. The state is written to recording.json after every step so that an unfinished recording
// can be recovered by a later capture start.
//
// recording.json's id and part names become file paths when the recording is finished or
// recovered, so its reader accepts only a ULID id and "parts/part_{digits}.ts" names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/result.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/segments.hpp"

namespace kivo {

inline constexpr std::string_view kRecordingFileName = "recording.json";
// A failed part write is tried again, with the same segments and part name, after this delay.
inline constexpr std::chrono::seconds kPartRetryDelay{60};
// A segment belongs to a new recording when it ends after the start time less this tolerance.
inline constexpr double kRecordingStartTolerance = 0.25;
inline constexpr std::size_t kPartWriteBuffer = 8192;

// Whether the text is a part name the program writes: "parts/part_" followed by at least four
// ASCII digits and ".ts". Nothing else (no other folder, no "..", no absolute path) is accepted.
bool is_part_name(std::string_view name);

// ---- recording.json ------------------------------------------------------------------------

// What reading a session folder's recording.json found.
struct RecordingFile {
    enum class State {
        Found,       // `recording` holds it
        Missing,     // there is no recording.json (or no folder)
        Invalid,     // it is there, but it is not a regular file or its content is no recording
        Unreadable,  // reading failed for a reason that may pass (EACCES, EIO, EMFILE, ...)
    };
    State state = State::Missing;
    std::optional<Recording> recording;
    // Invalid: the reader's error ("... at line L column C"); Unreadable: the system's error.
    std::string detail;
};

// Reads folder/recording.json. A file that is not a regular file (a folder, a named pipe) is
// Invalid without being read, so a crafted folder cannot block the caller.
RecordingFile read_recording_file(const std::filesystem::path& session_dir);

// Deletes folder/recording.json and each of the recording's part files; errors are ignored. Only
// to be called once the recording's outputs are safely in the library.
void delete_recording_files(const std::filesystem::path& session_dir, const Recording& recording);

// ---- Starting a recording ------------------------------------------------------------------

// Starts a recording in the session at `clock` (seconds on FFmpeg's clock), from the segment
// recording_start_index gives; `separate_displays` names the displays when each is its own
// output. Writes recording.json (a failed write is left to the next part write). Invalid when a
// recording is in progress already. The recording's length is measured from `started` (the
// instant of the first frame it holds, for a recording that started the capture), else from now.
Status begin_recording(PipelineShared& shared, std::string id, std::string started_at,
                       std::vector<std::string> separate_displays, double clock,
                       std::optional<MonotonicInstant> started = std::nullopt);

// ---- Parts -----------------------------------------------------------------------------------

// What the part writer is handed: the segments of the part in list order, the part's name
// relative to the session folder, the id of the recording it belongs to, and the session.
struct PartWriteJob {
    std::vector<SegmentEntry> segments;
    std::string part;
    std::string recording_id;
    std::shared_ptr<PipelineShared> shared;
    // None: a whole new part, written under a temporary name and moved into place. Set (buffer in
    // memory): the segments go into the part file itself from this byte on, over anything a
    // failed earlier try left there; 0 starts a new part, more appends to the open one.
    std::optional<std::uint64_t> append_at;
};

// The recording's step inside refresh_segments (install it as `PipelineShared::recording_step`).
// Runs with the segment lock held: when a recording runs, no part write is in flight, the retry
// time (if any) has passed and segments wait (on disk: at least a part length of them; in memory:
// any), it marks a part write in flight and answers the start of the part-writer thread, which
// refresh_segments runs after it released the lock.
std::function<void()> recording_step(PipelineShared& shared, SegmentState& state);

// The bytes of the recording that live only in memory: its segments not yet written into a part,
// when the buffer is in memory (0 otherwise). Call with the segment lock held.
std::uint64_t recording_memory_bytes(const PipelineShared& shared, const SegmentState& state);

// Takes the recording out of a session that goes on running (waiting for a part write first). With
// `keep`, its recording.json and parts move into a new session folder beside the session's own, for
// recovery by a later capture start; answers whether they did. Otherwise, or when the move fails,
// its files are deleted.
bool set_recording_aside(PipelineShared& shared, bool keep);

// For a stopped session whose recording could not be saved: writes the recording's segments that
// live only in memory into a last part, rewrites recording.json, and answers whether the session
// folder now holds the whole recording for recovery. False without a recording.
bool keep_recording_on_disk(PipelineShared& shared);

}  // namespace kivo
