// What recording.cpp keeps to itself and its tests.
#pragma once

#include "core/buffer/recording.hpp"

namespace kivo {

// "parts/part_0001.ts" for number 1; five or more digits past 9999.
std::string part_name(std::uint64_t number);

// The file's text: pretty JSON (two-space indent) with the keys "id", "startedAt", "nextIndex",
// "parts", "separateDisplays" in this order, no final line feed. Texts that are not UTF-8 are
// written with replacement characters, so the write itself never fails.
std::string serialize_recording(const Recording& recording);

// Reads a recording from its JSON text: an object with the five keys (unknown keys are read past,
// a repeated key fails, separateDisplays may be missing) or an array of the five values in order.
// Type errors name "struct Recording"; an id that is not a ULID or a part that is not a part name
// is an invalid value.
JsonResult<Recording> parse_recording(std::string_view bytes);
// The same rules on the text reader and on a parsed value, into `out` (which keeps its defaults
// for missing optional members).
JsonStatus read_recording(JsonReader& reader, Recording& out);
JsonStatus read_recording(const nlohmann::json& value, Recording& out);

// With a recording writes folder/recording.json atomically; without one removes it. The status is
// for callers that care; the session's own upkeep drops it.
Status write_recording_json(const std::filesystem::path& session_dir, const Recording* recording);

// Called, when set, at the start of every recording.json write with the session folder. Only tests
// set it, to hold a write up and look at what waits for it meanwhile; it stays unset otherwise.
using RecordingWriteHook = void (*)(const std::filesystem::path& session_dir);
void set_recording_write_hook(RecordingWriteHook hook);

// The index of the first segment of a recording that starts at `clock` (seconds on FFmpeg's clock):
// the first listed segment that ends after clock - 0.25; without one, the index FFmpeg will give
// the segment being written now (one past last_index, plus the whole seconds that passed since the
// newest listed segment ended).
std::uint64_t recording_start_index(const std::vector<SegmentEntry>& segments, std::optional<std::uint64_t> last_index,
                                    double clock);

// The job the step would hand out now, without marking anything; none when it is not time yet.
std::optional<PartWriteJob> prepare_part_write(PipelineShared& shared, const SegmentState& state, MonotonicInstant now);

// Writes the job's part file: segments from the memory store (or the session folder) appended to
// "<part>.tmp", flushed, synced, renamed into place. Changes no shared state.
Status write_part_file(const PartWriteJob& job);

// For a job with `append_at`: cuts the part file to that length (creating it when new), appends
// the segments, syncs and answers the new length. On failure the file is cut back (a new part
// removed), so it holds what it held before. Changes no shared state.
Result<std::uint64_t> append_part_file(const PartWriteJob& job);

// The part-writer thread body: writes the part, then under the segment lock clears the in-flight
// mark and on success adds the part to the recording (when it is still the job's recording),
// moves its next index past the job's segments and rewrites recording.json; on failure sets the
// retry time. Always wakes the waiters of segments_changed.
void part_writer(PartWriteJob job);

// The first failed part write of a row is remembered (with the system's text) for a warning; a
// part that lands clears it.
void note_part_failure(PipelineShared& shared, const AppError& error);
void clear_part_failure(PipelineShared& shared);

}  // namespace kivo
