// The state of one running capture session, shared by its worker threads, the engine and the
// readers of the buffer.
//
// Lock order: the segment lock first; inside it (one at a time) the store's list and map locks,
// last_progress and clock_origin, or failure. error_slot is taken before the session's child lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/segments.hpp"

namespace kivo {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// A recording in progress, kept in recording.json after every step. Guarded by the segment lock.
struct Recording {
    std::string id;                              // ULID, upper-case text
    std::string started_at;                      // RFC 3339 UTC, whole seconds
    std::uint64_t next_index = 0;                // first segment not yet written into a part
    std::vector<std::string> parts;              // part files relative to the session folder
    std::vector<std::string> separate_displays;  // display names when each display is its own output
    MonotonicInstant started{};                  // not stored; the recording length is measured from it
    // Not stored. With the buffer in memory each closed segment is appended to the last part as
    // it closes; the part stays open for more until it holds a part length. `open_part_bytes`
    // is its length on disk as recorded and `open_part_seconds` the time it holds.
    bool part_open = false;
    std::uint64_t open_part_bytes = 0;
    double open_part_seconds = 0.0;
};

// The fields guarded by the segment lock.
struct SegmentState {
    // Highest index ever accepted; a listed segment at or below it is never accepted again.
    std::optional<std::uint64_t> last_index;
    // The segments the session keeps, oldest first.
    std::vector<SegmentEntry> segments;
    // Index of the first segment each reader is copying; nothing at or above the smallest is pruned.
    std::vector<std::uint64_t> pins;
    std::optional<Recording> recording;
    std::optional<MonotonicInstant> part_retry_at;
    // Bytes of the list file already consumed.
    std::uint64_t csv_offset = 0;
    bool part_in_flight = false;
};

// Cells the engine shares with every session, so settings changes reach a running session.
using SharedSecondsCell = std::shared_ptr<std::atomic<std::uint32_t>>;

// Trouble keeping the recording on disk, for the warnings the session's housekeeping sends.
struct PartTrouble {
    std::optional<std::string> failing;  // the system's text of the first failed part write in a row
    bool failure_warned = false;         // the warning for `failing` was sent
    bool over_cap = false;               // the recording's memory passed the cap (warned once)
};

struct PipelineShared : std::enable_shared_from_this<PipelineShared> {
    // The recording's step inside refresh_segments: runs with the segment lock held, after
    // pruning; may answer the start of one part-write job, which refresh_segments runs after it
    // has released the lock. Set before the session's threads start, read-only afterwards.
    using RecordingStep = std::function<std::function<void()>(PipelineShared&, SegmentState&)>;

    PipelineShared(std::filesystem::path session_dir_, std::filesystem::path ffmpeg_,
                   std::optional<MemStorage> storage_, SharedSecondsCell buffer_seconds_,
                   SharedSecondsCell part_seconds_, std::uint64_t memory_cap_ = kNoMemoryCap);
    PipelineShared(const PipelineShared&) = delete;
    PipelineShared& operator=(const PipelineShared&) = delete;

    const std::filesystem::path session_dir;
    const std::filesystem::path ffmpeg;
    // Absent: the segments are files in session_dir. Dropping it shuts the store down.
    std::optional<MemStorage> storage;
    const SharedSecondsCell buffer_seconds;
    const SharedSecondsCell part_seconds;

    Guarded<SegmentState> segment_lock;

    // Why the session ended, as the watchdog wrote it after FFmpeg exited.
    Guarded<std::optional<std::string>> failure;
    // The last kFfmpegLogBytes of FFmpeg's standard error.
    Guarded<std::string> log;
    // The instant of time 0 on FFmpeg's segment clock.
    Guarded<MonotonicInstant> clock_origin;
    // When new segments were last accepted.
    Guarded<MonotonicInstant> last_progress;
    // The first failure the watchdog saw while FFmpeg still ran.
    Guarded<std::optional<std::string>> error_slot;

    const std::uint64_t memory_cap;
    // Signalled (notify all) when segments were accepted, a part write ended, or FFmpeg exited;
    // waiters hold the segment lock.
    std::condition_variable segments_changed;

    std::atomic<bool> shutdown{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> memory_limit_hit{false};
    std::atomic<bool> memory_notice_sent{false};
    // Set (under the clock_origin lock) once clock_origin comes from FFmpeg's own start time.
    std::atomic<bool> clock_tied{false};
    // Bytes FFmpeg wrote to its standard error so far (its signs of life while a start waits).
    std::atomic<std::uint64_t> output_bytes{0};

    RecordingStep recording_step;

    Guarded<PartTrouble> part_trouble;

    static constexpr std::size_t kFfmpegLogBytes = 16384;
};

}  // namespace kivo
