// One capture session: the FFmpeg process that fills the replay buffer, the audio feeds that give it
// sound through named pipes, the threads that watch it, and the record through which the rest of the
// program reaches the session while it runs and after it stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/audio_feed.hpp"
#include "core/base/process.hpp"
#include "core/base/result.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/capture/capture_command.hpp"
#include "core/settings/settings_enums.hpp"

namespace kivo {

// One captured display as saved clips and the review describe it, in capture order.
struct CapturedDisplay {
    std::string id;
    std::string name;

    bool operator==(const CapturedDisplay&) const = default;
};

// Timing of a session. A start fails when FFmpeg shows no sign of life (output on its standard
// error, a connection to the store, segment bytes) for kFirstSegmentTimeout before its first
// segment; FFmpeg that keeps showing them is waited for at most kFirstSegmentCeiling in all, as a
// busy machine can take that long to get the first second encoded.
inline constexpr std::chrono::seconds kFirstSegmentTimeout{8};
inline constexpr std::chrono::seconds kFirstSegmentCeiling{20};
// The first segment is looked for this often on disk (the in-memory store wakes the start at once),
// and FFmpeg's exit at least this often.
inline constexpr std::chrono::milliseconds kFirstSegmentPoll{5};
inline constexpr std::chrono::seconds kStopGrace{5};
inline constexpr std::chrono::milliseconds kStopPoll{50};
// FFmpeg does not wait for the store's answer to its last uploads before it exits: the stop waits
// at most this long for the store to take in the last segment and the list's last line.
inline constexpr std::chrono::seconds kLastUploadWait{5};
inline constexpr std::chrono::milliseconds kWatchdogPeriod{250};
inline constexpr std::chrono::seconds kStallLimit{15};
inline constexpr std::chrono::milliseconds kExitExplainPause{200};
inline constexpr std::chrono::milliseconds kHousekeepingPeriod{200};
// FFmpeg's standard error is read in pieces of this size; failure texts take at most the last
// kLogTailBytes of the kept log.
inline constexpr std::size_t kOutputReadBytes = 4096;
inline constexpr std::size_t kLogTailBytes = 2000;

inline constexpr std::string_view kMemoryLimitNotice =
    "The in-memory replay buffer reached its memory limit, so it holds less time than its set length. Shorten "
    "the buffer, lower the quality, or keep the buffer on disk.";

// Everything a start needs, read only.
struct SessionPlan {
    std::filesystem::path ffmpeg;
    std::filesystem::path sessions_dir;       // the "sessions" folder of the cache folder
    std::optional<std::uint64_t> memory_cap;  // present: keep the buffer in memory with this cap
    CaptureSource capture_source = CaptureSource::Screens;
    std::vector<DisplayInput> displays;  // FFmpeg input of each captured display
    std::vector<OutputSpec> outputs;     // at least one
    std::vector<AudioSourceSpec> audio_sources;
    std::vector<CapturedDisplay> captured_displays;
    OutputLayout layout;
    std::optional<std::uint32_t> max_height;
    std::uint32_t fps = 30;
    std::size_t app_track_count = 0;   // the last this many audio sources are app tracks
    SharedSecondsCell buffer_seconds;  // shared with the engine; changes reach the session
    SharedSecondsCell part_seconds;
    // The recording's step inside each segment refresh (see PipelineShared::recording_step); given
    // here because it must be in place before the session's threads start.
    PipelineShared::RecordingStep recording_step;
    // How long the watchdog waits for a new segment before it calls the session stalled. Only tests
    // shorten it.
    std::chrono::milliseconds stall_limit = kStallLimit;
};

// The engine's answers to what a session reports. Each may be called from any session thread and
// must hold only a weak reference to the engine.
struct SessionHooks {
    std::function<void(std::string)> on_failure;  // once, when the session has failed
    std::function<void()> on_status;              // the buffer changed
    std::function<void(std::string)> on_event;    // a notice for the user
    // The recording's segments held in memory passed the cap because its parts cannot be written:
    // the recording must end (once per recording; must not block the calling session thread).
    std::function<void()> on_recording_over_cap;
};

// A snapshot of a session for the status and the review.
struct PipelineStats {
    std::optional<std::string> error;
    double buffered_seconds = 0.0;  // at most the set replay length
    std::uint64_t buffer_bytes = 0;
    double recording_seconds = 0.0;
    bool running = false;  // no error and not stopping
    bool recording = false;

    bool operator==(const PipelineStats&) const = default;
};

// What finishing a recording is handed once the session's segment list covers everything captured
// so far and no part write is pending: the recording as it stands, and its inputs in order (its part
// files relative to the session folder, then its remaining segments as FFmpeg reads them: names in
// the session folder, or store addresses when the buffer is in memory).
struct RecordingInputs {
    Recording recording;
    std::vector<std::string> locations;
    // The entries of the remaining segments, in the order of their locations (the last ones).
    std::vector<SegmentEntry> segments;
};

// The library side of finishing a recording, which lives with the engine.
struct RecordingFinisher {
    // Chooses the output files for the recording with this id; an error ends the save at once.
    std::function<Status(const std::string& recording_id)> prepare;
    // Waits until FFmpeg has closed the segment it writes now (only called while the session runs
    // without an error); absent: the segment list is refreshed once instead.
    std::function<Status()> settle;
    // Writes the outputs from the inputs. On an error the recording stays in the session.
    std::function<Status(const RecordingInputs&)> write;
    // Adds the written outputs to the library. Runs before the recording is taken out of the
    // session and its recording.json and part files are deleted, so that on an error the recording
    // stays whole, for another save or for recovery.
    std::function<Status(const RecordingInputs&)> add;
};

class Pipeline;

struct PipelineStart {
    std::shared_ptr<Pipeline> pipeline;
    std::vector<std::string> notices;  // texts for the user, such as sources that are off
};

class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    // Starts a session: answers it once FFmpeg's first segment exists, or an error after undoing
    // everything it started (the session folder included).
    static Result<PipelineStart> start(const SessionPlan& plan, SessionHooks hooks);

    // Stopping is also what happens when the last holder lets go of a running session.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Asks FFmpeg to quit ("q"), kills it after kStopGrace, stops the audio feeds, joins the
    // session's threads, lists the last segments (in memory, once the store has taken in FFmpeg's
    // last uploads) and waits for a pending part write. Never fails;
    // a second call finds nothing left to do. The session folder stays.
    void stop();

    // The session's failure text, once the watchdog has written it.
    std::optional<std::string> error() const;
    bool is_recording() const;
    PipelineStats buffer_stats() const;
    // The highest segment index accepted so far; none before the first (for tests and benchmarks).
    std::optional<std::uint64_t> newest_segment_index() const;

    // Finishes the recording in progress: answers the recording that was written, added to the
    // library and only then taken out of the session (its recording.json and part files removed).
    // Invalid "Not recording." without one. The segments being copied are pinned against pruning
    // meanwhile, since a part write may release them while the copy runs.
    Result<Recording> save(const RecordingFinisher& finisher);

    // Where FFmpeg reads a segment or part file of this session from.
    std::string segment_location(const std::string& name) const;

    const std::shared_ptr<PipelineShared>& shared() const noexcept { return shared_; }
    const std::filesystem::path& session_dir() const noexcept { return session_dir_; }
    const std::vector<std::string>& encoders() const noexcept { return encoders_; }
    const std::vector<CapturedDisplay>& displays() const noexcept { return displays_; }
    const std::vector<Tile>& tiles() const noexcept { return tiles_; }
    bool separate_displays() const noexcept { return separate_displays_; }
    const std::vector<std::string>& audio_labels() const noexcept { return audio_labels_; }
    const std::vector<std::string>& app_track_labels() const noexcept { return app_track_labels_; }
    bool in_memory() const noexcept { return in_memory_; }
    // The running flag and its lock: the engine takes and releases this lock to wait for a stop
    // that is clearing the flag. False until the engine sets it.
    std::mutex& running_lock() noexcept { return running_lock_; }
    bool& running_flag() noexcept { return running_; }
    // The FFmpeg process id (for tests and diagnostics).
    pid_t ffmpeg_pid() const;

private:
    Pipeline() = default;

    // The steps of start that need the record: building it from what the start set going, and
    // starting the watchdog (on failure the session is stopped and its folder removed).
    static std::shared_ptr<Pipeline> make_record(const SessionPlan& plan, bool in_memory,
                                                 std::shared_ptr<PipelineShared> shared,
                                                 const std::filesystem::path& session_dir, std::vector<AudioFeed> feeds,
                                                 std::unique_ptr<Child> child, std::vector<std::thread> threads);
    Status start_watchdog(const SessionPlan& plan, const SessionHooks& hooks);

    friend void watchdog_loop(std::weak_ptr<Pipeline> pipeline, std::function<void(std::string)> on_failure,
                              std::optional<std::chrono::nanoseconds> simulated_failure,
                              MonotonicInstant simulated_since, std::chrono::nanoseconds stall_limit);

    std::shared_ptr<PipelineShared> shared_;
    std::filesystem::path session_dir_;
    std::vector<std::string> encoders_;
    std::vector<CapturedDisplay> displays_;
    std::vector<Tile> tiles_;
    bool separate_displays_ = false;
    std::vector<std::string> audio_labels_;
    std::vector<std::string> app_track_labels_;
    bool in_memory_ = false;

    std::mutex threads_lock_;
    std::vector<std::thread> threads_;
    std::mutex feeds_lock_;
    std::vector<AudioFeed> feeds_;
    mutable std::mutex child_lock_;
    std::unique_ptr<Child> child_;
    std::mutex stdin_lock_;
    UniqueFd stdin_;
    std::mutex running_lock_;
    bool running_ = false;
};

// refresh_segments for the session's own threads and its stop: a part write that could not be
// started must not leave the session waiting for it for ever, so its pending flag is cleared.
bool refresh_session_segments(PipelineShared& shared);

}  // namespace kivo
