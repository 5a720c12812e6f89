// The capture engine: the one controller of capture. It owns the settings in force, the running
// capture session, the clip library, the FFmpeg tool report and the encoder test results, and it
// reports everything that happens through one event sink.
//
// The engine is shared by reference counting (`Engine::create` answers a shared handle). Threads
// that must not keep it alive (session callbacks, the automatic-capture watcher, the encoder
// provider handed to the library) hold weak references; when the last strong handle goes, a running
// session is stopped, a recording in it is finished into the library (kept on disk for recovery when
// that fails) and its folder removed.
//
// Lock order: `operation_lock` first (held for the whole of start, stop, settings update and the
// failure handler); then the engine's small locks one at a time; the tools cache before the
// settings; the settings before the library's tool settings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_feed.hpp"
#include "core/base/guarded.hpp"
#include "core/base/result.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/buffer/review_records.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/encoder.hpp"
#include "core/capture/ffmpeg_tools.hpp"
#include "core/engine/engine_status.hpp"
#include "core/engine/engine_types.hpp"
#include "core/library/library.hpp"
#include "core/settings/settings.hpp"

namespace kivo {

// Receives every event of the engine, from any thread, in the order each thread sends them. It
// must not block for long.
using EventSink = std::function<void(EngineEvent)>;

// What the engine is made with.
struct EngineConfig {
    // The configuration folder: settings.json lives here, and its "bin" folder is searched for FFmpeg.
    std::filesystem::path data_dir;
    // The per-user cache folder: capture sessions under "sessions", snapshots under "review".
    std::filesystem::path cache_dir;
    EventSink event_sink;
    // Already cleaned up (normalize_settings).
    Settings settings;
    // Notes for the user from the start-up (for example about a damaged settings.json).
    std::vector<std::string> pending_notes;
    // A display backend to use in place of a new X11 backend per start (tests).
    std::shared_ptr<CaptureBackend> capture_backend;
    // Capture records sine tones in place of the sound devices (tests, with a display backend of
    // their own, so that a capture has sound on machines without any).
    bool test_tones = false;
    // Makes review snapshots (the review module's `snapshot_maker()`); the automatic-capture
    // watcher keeps the buffer through it. Without one the buffer cannot be kept.
    SnapshotMaker snapshot_maker;
    // Looks for FFmpeg when something first needs it (the report, a capture start, the library's
    // tool settings) instead of inside create(), so that a program can show its window first.
    bool find_tools_on_demand = false;
    // Where the FFmpeg report is kept between runs (see ToolsCache); none keeps it in memory only.
    std::optional<std::filesystem::path> tools_report_file;
};

// A still picture of a display for the page: a JPEG as a data URL, with the frame's size.
struct PreviewImage {
    std::string data_url;  // "data:image/jpeg;base64,..."
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PreviewImage&) const = default;
};

inline constexpr std::string_view kKeepBufferFailed = "The buffer could not be kept for Zuradi ({}).";
// The trigger text of automatic-capture events.
inline constexpr std::string_view kAutoCaptureTriggerText = "the game";

// Where the time of one clip save went (for measurements).
struct SaveClipTimings {
    std::chrono::nanoseconds segment_wait{0};  // waiting for FFmpeg to close the current segment
    std::chrono::nanoseconds writing{0};       // choosing segments and FFmpeg writing the files
    std::chrono::nanoseconds library{0};       // probing, thumbnails and library.json
    MonotonicInstant requested{};              // when the present moment was read
    double requested_clock = 0.0;              // that moment on FFmpeg's segment clock
    double clip_end = 0.0;                     // end of the clip's last segment on that clock
};

// The stop flag shared by the engine and one automatic-capture watcher thread.
struct AutoCaptureStop {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Makes the engine, hands the library its tool settings (probing FFmpeg once) and applies the
    // automatic-capture rules.
    static std::shared_ptr<Engine> create(EngineConfig config);

    // Stops a running session and finishes a recording in it (kept on disk for recovery when that
    // fails).
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Capture ----------------------------------------------------------------------------

    // Starts capture with the settings in force and answers the status. AlreadyCapturing while a
    // session runs; otherwise the start's own refusals (FfmpegMissing, the display server's, ...).
    // Sends the start's notices as warnings and one status event; the answered status has no
    // automatic-capture trigger.
    Result<EngineStatus> start();
    // Stops capture, finishes a running recording (recordingSaved per item, or a warning when it
    // could not be saved) and answers the status (also sent as a status event). NotCapturing
    // without a session. `kept` is the snapshot the automatic-capture watcher keeps; every other
    // caller passes nothing, which removes the review folder.
    Result<EngineStatus> stop(std::optional<ReviewSnapshot> kept = std::nullopt);
    // Stops capture when it runs, else starts it, decided and done under the operation lock (no
    // other start or stop comes between): answers as `stop()` or `start()` would. "Runs" is the
    // status's `capturing`, so a session that has failed is started over, not stopped.
    Result<EngineStatus> toggle_capture();
    // The running session; none when nothing runs or the running one has failed.
    std::shared_ptr<Pipeline> current_pipeline() const;
    // Never fails.
    EngineStatus status() const;

    // ---- Recordings ------------------------------------------------------------------------------

    // Starts a recording in the running session (starting capture first when nothing runs, which
    // also makes one automatic restart available again) and answers the status, also sent as a
    // status event. Invalid "A recording is already in progress." while one runs; Ffmpeg with the
    // session's failure text when it has failed; NotCapturing while it stops.
    Result<EngineStatus> start_recording();
    // Finishes the recording into library recordings while capture goes on: one recordingSaved
    // event per item, then a status event; answers the first item. Invalid "Not recording." without
    // one; a failed save is answered and leaves the recording running and whole.
    Result<LibraryItem> stop_recording();
    // Finishes a running recording (as `stop_recording()`), else starts one (as `start_recording()`),
    // decided and done under the operation lock. Answers the status after it; the refusals and
    // failures are those of the call made.
    Result<EngineStatus> toggle_recording();
    // The recording part length in seconds for running and later sessions, until the next settings
    // apply (tests use short parts).
    void set_part_seconds(std::uint32_t seconds) { part_seconds_cell_->store(seconds); }
    // The memory an in-memory buffer may take, for sessions started later (tests use a small one).
    void set_memory_cap(std::uint64_t bytes) { memory_cap_.store(bytes); }

    // Writes the last `seconds` of the buffer (clipSeconds when none) as MP4 clips in the library's
    // clips folder: one per display when each display is its own stream, else one (cropped to the
    // chosen displays when only some of a combined picture are asked for). Sends libraryChanged and
    // then clipSaved per item; answers the first item.
    Result<LibraryItem> save_clip(std::optional<std::uint32_t> seconds = std::nullopt,
                                  std::optional<std::vector<std::string>> displays = std::nullopt,
                                  SaveClipTimings* timings = nullptr);

    // Adds finished files to the library in order, titled "{title} — {label}" while labels remain
    // (the title defaulting to the kind's default title), else with the given title or the
    // library's default. When adding file i fails, files i.. are deleted and the error answered.
    struct SavedFile {
        std::string id;  // a ULID
        std::filesystem::path path;
    };
    // `stills`: thumbnails made while the files were written (Library::add_items). The library's
    // change listener is not called: the caller's clipSaved or recordingSaved event announces the
    // items, one announcement per save.
    Result<std::vector<LibraryItem>> add_saved_items(ItemKind kind, const std::vector<SavedFile>& files,
                                                     const std::vector<std::string>& labels,
                                                     const std::optional<std::string>& title,
                                                     std::vector<std::optional<std::filesystem::path>> stills = {});

    // ---- Settings and tools -------------------------------------------------------------------

    Settings settings() const;
    // Cleans, checks, refuses restart-only changes while capture runs, writes settings.json (and
    // its ".bak"), and only after a good write applies the record to the engine.
    Status apply_settings(Settings next);

    // Gives the library its tool settings from the FFmpeg report (probing when none is cached).
    void refresh_tools();
    // Forgets the cached report, probes again (a newly installed FFmpeg is seen), refreshes the
    // library's tool settings and answers the new report.
    ToolsStatus reprobe_tools();
    // The cached report, probing first when there is none.
    ToolsStatus tools();
    // When the report was taken from the report file, runs FFmpeg once to check it and, should it
    // have changed, hands the library the new tool settings. Meant for a background thread.
    void confirm_tools();

    // Starts or stops the automatic-capture watcher to match the settings. Never fails.
    void apply_auto_capture();
    // One pass of the watcher: when an automatically started capture runs without a recording and
    // the rules say to stop when it closed, counts the stop delay from `closed_since` and then
    // keeps the buffer for review (when the rules ask for it) and stops capture.
    void auto_capture_pass(std::optional<MonotonicInstant>& closed_since);
    bool auto_capture_watcher_running() const;

    // ---- Screen preview -----------------------------------------------------------------------

    // One frame of a display (the given id, else the first chosen display, else the primary)
    // from the capture backend, as a baseline JPEG (4:4:4, quality 70). The backend's refusal
    // ("A display preview is not available on this OS." on X11) is answered as it is.
    Result<PreviewImage> capture_preview(std::optional<std::string> display_id, std::uint32_t max_width);

    // ---- Small accessors ------------------------------------------------------------------------

    std::vector<std::string> take_pending();
    Library& library() noexcept { return library_; }
    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
    const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }
    std::filesystem::path sessions_dir() const { return cache_dir_ / "sessions"; }
    std::filesystem::path review_dir() const { return cache_dir_ / "review"; }
    std::filesystem::path settings_path() const { return data_dir_ / "settings.json"; }
    EncoderTests& encoder_tests() noexcept { return encoder_tests_; }
    // The injected backend, or a new X11 backend.
    std::shared_ptr<CaptureBackend> capture_backend() const;
    // What started the current capture automatically (the watcher sets it after its own start).
    void set_auto_capture_trigger(std::optional<std::string> trigger);
    std::optional<ReviewSnapshot> kept_snapshot() const;
    // Empties the kept snapshot when it is the one with this id (compared byte for byte); answers
    // whether it was.
    bool discard_kept_snapshot(std::string_view id);
    std::uint32_t restart_count() const noexcept { return restart_count_.load(); }

    // Hands an event to the sink.
    void send_event(EngineEvent event) const;

    // The callbacks handed to sessions and to the library. Each holds a weak reference and does
    // nothing once the engine is gone.
    static std::function<void()> status_notifier(std::weak_ptr<Engine> engine);
    static std::function<void(std::string)> warning_notifier(std::weak_ptr<Engine> engine);
    static std::function<void()> library_changed_notifier(std::weak_ptr<Engine> engine);
    // The session's call when its recording outgrew the memory cap: ends the recording on a new
    // detached thread.
    static std::function<void()> over_cap_notifier(std::weak_ptr<Engine> engine, std::weak_ptr<Pipeline> session);
    // The session's failure callback: runs the failure handler on a new detached thread.
    static std::function<void(std::string)> failure_notifier(std::weak_ptr<Engine> engine);

private:
    explicit Engine(EngineConfig config);

    // The bodies of start, stop, start_recording and stop_recording; the caller holds
    // operation_lock.
    Result<EngineStatus> start_locked();
    Result<EngineStatus> stop_locked(std::optional<ReviewSnapshot> kept);
    Result<EngineStatus> start_recording_locked();
    Result<LibraryItem> stop_recording_locked();
    // The start proper; the caller holds operation_lock. On success the session is installed, its
    // notices and a status event are sent, and a second handle to it is answered.
    Result<std::shared_ptr<Pipeline>> start_capture_session();
    // A failed session's report: stops the session and saves its recording, blames and remembers an
    // encoder named by the failure, looks for unplugged displays, and restarts capture at once (once
    // per user start, every time when only some displays are gone) or gives up with captureStopped
    // and the status.
    void handle_pipeline_failure(const std::string& failure);
    // Recovers recordings that earlier runs left unfinished in the sessions folder and removes
    // leftover session folders; run by the first capture start of the engine.
    void recover_unfinished_recordings();
    // Finishes the session's recording into library recordings; answers the items. On an error
    // the recording stays in the session with its files.
    Result<std::vector<LibraryItem>> save_session_recording(Pipeline& session);
    // For a stopped session: saves a recording it holds (recordingSaved per item, or a warning that
    // says whether it will be recovered), then removes the folder unless the recording stayed.
    // Answers whether a recording was saved.
    bool finish_stopped_session(Pipeline& session);
    // Ends the recording of a running session whose parts cannot be written, as a stop would: saves
    // it (recordingSaved per item and a status), or keeps it aside for recovery, or drops it, each
    // with a warning; capture goes on.
    void end_oversized_recording(const std::shared_ptr<Pipeline>& session);
    // The recording step a new session runs inside each segment refresh.
    PipelineShared::RecordingStep recording_step();
    // Takes a stopped session out of the way: its folder goes unless it holds a recording.
    static void discard_session(Pipeline& session);
    // Before a running session with a recording is stopped: waits (bounded) until FFmpeg has
    // closed the segment that holds the present moment, as stop_recording does, so the recording
    // keeps every second up to the stop even when FFmpeg's own last flush comes late or not at all.
    static void settle_recording_before_stop(Pipeline& session);
    // Marks the running recording as being saved, its length held at this moment, and sends the
    // status at once; false (and nothing sent) when nothing records or the mark is set already.
    bool mark_saving_recording();
    void clear_saving_recording();

    // The FFmpeg report (cached).
    ToolsStatus probe_ffmpeg(bool probe_again = false);
    // Where FFmpeg is looked for: the ffmpegPath setting, then the usual places.
    ToolSearch tool_search() const;
    // The encoder plan for a cropped clip, from the settings in force.
    Result<EncoderPlan> reencode_plan();

    const std::filesystem::path data_dir_;
    const std::filesystem::path cache_dir_;
    const EventSink event_sink_;
    const SharedSecondsCell buffer_seconds_cell_;
    const SharedSecondsCell part_seconds_cell_;
    Guarded<Settings> settings_;
    ToolsCache tools_cache_;
    EncoderTests encoder_tests_;
    const std::shared_ptr<CaptureBackend> injected_backend_;
    const bool test_tones_;
    const SnapshotMaker snapshot_maker_;
    Guarded<std::shared_ptr<Pipeline>> running_pipeline_;
    Guarded<std::optional<std::string>> last_error_;
    Library library_;
    std::mutex operation_lock_;
    Guarded<std::vector<std::string>> pending_notes_;
    Guarded<std::optional<std::string>> auto_capture_trigger_;
    struct Watcher {
        std::shared_ptr<AutoCaptureStop> stop;
        std::thread::id thread;
    };
    Guarded<std::optional<Watcher>> auto_capture_watcher_;
    // What the start resolved for the current capture, for restarts of the same capture.
    Guarded<std::optional<CaptureTarget>> window_target_memory_;
    Guarded<std::optional<std::vector<AudioSourceSpec>>> audio_plan_memory_;
    Guarded<std::optional<std::string>> capture_target_;
    Guarded<std::optional<std::string>> capture_source_;
    Guarded<std::optional<ReviewSnapshot>> kept_snapshot_;
    std::atomic<std::uint32_t> restart_count_{0};
    std::atomic<std::uint64_t> memory_cap_{kMemoryBufferCap};
    std::atomic<bool> recovery_done_{false};
    // A recording was asked for while capture was off and its capture is starting.
    std::atomic<bool> starting_recording_{false};
    // The running recording's length when its stop was asked for, while it is being saved.
    Guarded<std::optional<double>> saving_recording_;
};

}  // namespace kivo
