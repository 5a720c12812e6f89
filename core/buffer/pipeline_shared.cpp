/*
 * Builds the state a session's threads share, taking over the store and the settings cells by
 * move.
 */
#include "core/buffer/pipeline_shared.hpp"

namespace kivo {

namespace fs = std::filesystem;

// Both instants start at construction: clock_origin is provisional until clock_tied is set, and
// last_progress has a valid time before any segment is accepted.
PipelineShared::PipelineShared(fs::path session_dir_, fs::path ffmpeg_, std::optional<MemStorage> storage_,
                               SharedSecondsCell buffer_seconds_, SharedSecondsCell part_seconds_,
                               std::uint64_t memory_cap_)
    : session_dir(std::move(session_dir_)),
      ffmpeg(std::move(ffmpeg_)),
      storage(std::move(storage_)),
      buffer_seconds(std::move(buffer_seconds_)),
      part_seconds(std::move(part_seconds_)),
      clock_origin(MonotonicClock::now()),
      last_progress(MonotonicClock::now()),
      memory_cap(memory_cap_) {}

}  // namespace kivo
