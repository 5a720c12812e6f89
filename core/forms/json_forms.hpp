// The JSON forms in which the page receives the shared records: command answers and the payload of
// the engine's events. Compact; members in fixed order; absent optional values as null (except an
// upload's remoteId, left out); floats, texts and paths as in json_writer.hpp.
//
// The writers append to a caller's buffer. Their only failure is a path that is not UTF-8:
// "path contains invalid UTF-8 characters"; the buffer is then left as it was before the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/buffer/review_records.hpp"
#include "core/engine/engine_status.hpp"
#include "core/engine/engine_types.hpp"
#include "core/forms/item_json.hpp"
#include "core/library/library.hpp"
#include "core/review/export.hpp"
#include "core/share/s3.hpp"
#include "core/share/uploader.hpp"

namespace kivo {

// {"type":"...", members...}; a status event carries the status members directly.
JsonStatus engine_event_to_json(const EngineEvent& event, std::string& out);
// The answer of the status and start/stop commands. Holds no path, so it cannot fail.
std::string status_to_json(const EngineStatus& status);
JsonStatus library_item_to_json(const LibraryItem& item, std::string& out);
JsonStatus review_snapshot_to_json(const ReviewSnapshot& snapshot, std::string& out);

// {id, filmstrip, audio}: one part of a snapshot's media made after its answer (the
// "kivo://snapshot-media" event); the part not told is null, the other as in the snapshot record.
JsonResult<std::string> snapshot_media_text(const SnapshotMediaPart& part);
// {number, step, steps}: the step a snapshot has begun (the "kivo://snapshot-progress" event).
// Its step names are plain text, so it cannot fail.
std::string snapshot_progress_text(std::string_view step, int number, int steps);

// The room left for the buffer as the buffer_room command answers it.
struct BufferRoom {
    std::optional<std::uint64_t> disk_free;  // bytes free where the cache folder is, when measured
    std::uint64_t memory_cap = 0;
    std::uint64_t auto_memory_bytes = 0;
};
// {diskFree, memoryAvailable, memoryTotal, memoryCap, autoMemoryBytes}: the memory figures the
// system does not give are null.
std::string buffer_room_text(const BufferRoom& room);
// A path as a JSON string.
JsonResult<std::string> path_text(const std::filesystem::path& path);

// {path, sizeBytes, width, height, durationSeconds}: the answer of an export (a duration that is not
// finite as null).
JsonResult<std::string> export_result_text(const ExportResult& result);
// {id, fraction}: an export's progress event (a fraction that is not finite as null).
JsonResult<std::string> export_progress_text(std::string_view id, double fraction);
// {url, remoteId, processing}: the answer of an upload (no remote id as null). Text that is not
// UTF-8 is replaced, so it cannot fail.
JsonResult<std::string> upload_outcome_text(const UploadOutcome& outcome);
// {url, linkWorks}: the answer of an S3 target test. Text that is not UTF-8 is replaced.
JsonResult<std::string> target_test_text(const S3TestOutcome& outcome);

}  // namespace kivo
