/*
 * Keeps at most one capture pipeline in a locked slot and ties it to the settings, the clip
 * library, the FFmpeg tool report and an event sink. Start, stop, toggle and settings changes take
 * turns through operation_lock_, while the shared state sits behind separate locks of its own. The
 * callbacks handed out here carry weak handles, so they do nothing once the engine is gone, and
 * those that would wait for their own caller continue on a detached thread. A detached watcher
 * thread ends captures that carry an automatic trigger. Where two locks nest, the tools cache
 * comes before the settings.
 */
#include "core/engine/engine.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fsutil.hpp"
#include "core/buffer/capture_start.hpp"
#include "core/buffer/recording.hpp"
#include "core/buffer/recovery.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/capture/capture_plan.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Linux thread names hold at most 15 bytes.
constexpr const char* kWatcherThreadName = "kivo-auto-captu";
constexpr std::chrono::seconds kWatcherPass{3};

// Best effort: a path that does not exist is no error, and a failed removal is ignored.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Every entry of the review folder except the kept snapshot's files.
void keep_only_snapshot(const fs::path& review, const std::string& id) {
    std::error_code ec;
    fs::directory_iterator it(review, ec);
    // A review folder that is missing or cannot be read leaves nothing to clean.
    if (ec) return;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Matches by prefix, so the id "a1" keeps both "a1.mp4" and "a1-2.png".
        if (name.rfind(id, 0) == 0) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

// The body of the automatic-capture watcher: a pass every 3 s until its stop flag is set (which
// wakes it at once) or the engine is gone.
void auto_capture_loop(std::shared_ptr<AutoCaptureStop> stop, std::weak_ptr<Engine> engine);

// A deep copy of a kept snapshot (for events and the buffer_kept answer).
ReviewSnapshot kept_snapshot_clone(const ReviewSnapshot& snapshot) { return snapshot.clone(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and drop

Engine::Engine(EngineConfig config)
    : data_dir_(std::move(config.data_dir)),
      cache_dir_(std::move(config.cache_dir)),
      event_sink_(std::move(config.event_sink)),
      buffer_seconds_cell_(std::make_shared<std::atomic<std::uint32_t>>(config.settings.bufferSeconds)),
      part_seconds_cell_(
          std::make_shared<std::atomic<std::uint32_t>>(part_seconds_of(config.settings.recordingPartMinutes))),
      tools_cache_(std::move(config.tools_report_file)),
      injected_backend_(std::move(config.capture_backend)),
      test_tones_(config.test_tones),
      snapshot_maker_(std::move(config.snapshot_maker)),
      library_(config.settings.libraryDir),
      pending_notes_(std::move(config.pending_notes)) {
    *settings_.lock() = std::move(config.settings);
}

// The callbacks, the tool refresh and the watcher need a weak handle to the engine, which exists
// only once a shared_ptr owns it; that is why this wiring is done here and not in the constructor.
std::shared_ptr<Engine> Engine::create(EngineConfig config) {
    const bool on_demand = config.find_tools_on_demand;
    std::shared_ptr<Engine> engine(new Engine(std::move(config)));
    const std::weak_ptr<Engine> weak = engine;
    engine->library_.set_change_listener(library_changed_notifier(weak));
    engine->library_.set_notice_sink([warn = warning_notifier(weak)](const std::string& text) { warn(text); });
    if (on_demand) {
        // The engine owns the library, so the library's call never outlives it; the weak handle
        // keeps the call from holding it.
        engine->library_.expect_tools([weak] {
            if (auto alive = weak.lock()) alive->refresh_tools();
        });
    } else {
        engine->refresh_tools();
    }
    // Comes last because the watcher thread it may start can use the engine from then on.
    engine->apply_auto_capture();
    return engine;
}

// The watcher is told to stop but not joined: during a pass it holds a strong handle, so this
// destructor can run on the watcher thread itself, where a join would wait for itself.
Engine::~Engine() {
    {
        auto watcher = auto_capture_watcher_.lock();
        if (*watcher) {
            std::lock_guard lock((*watcher)->stop->mutex);
            (*watcher)->stop->stop = true;
            (*watcher)->stop->wake.notify_all();
        }
    }
    // Moved out under the lock and stopped after its release, so the slot is already empty while
    // the session winds down.
    std::shared_ptr<Pipeline> session;
    {
        auto slot = running_pipeline_.lock();
        session = std::move(*slot);
    }
    if (session) {
        // A recording is finished into the library; should that fail it stays for recovery.
        settle_recording_before_stop(*session);
        session->stop();
        finish_stopped_session(*session);
    }
}

// Gives a healthy recording the chance to complete its current segment. It does nothing when no
// recording runs, when the session has failed or when it is already stopping, so it has to be
// called before the session's stop().
void Engine::settle_recording_before_stop(Pipeline& session) {
    if (!session.is_recording() || session.error() || session.shared()->stopping.load()) return;
    // A wait that fails (FFmpeg stalled or failed) leaves the rest to what the stop collects.
    if (auto waited = segment_wait(session); !waited.ok())
        spdlog::warn("Waiting for the recording's last segment before the stop failed: {}", waited.error().debug());
}

// The folder of a session that is still recording is left in place, because recovery works from
// what is on disk.
void Engine::discard_session(Pipeline& session) {
    if (!session.is_recording()) remove_tree(session.session_dir());
}

// ---------------------------------------------------------------------------------------------
// Events

// The log's one line for each saved clip and recording and for a capture that a failure ended;
// the start and the user's stop are logged where they happen.
static void log_engine_event(const EngineEvent& event) {
    if (const auto* saved = std::get_if<EngineEvent::ClipSaved>(&event.event))
        spdlog::info("clip saved: {} ({:.1f} s)", utf8_lossy(saved->item.path.native()), saved->item.duration_seconds);
    else if (const auto* recorded = std::get_if<EngineEvent::RecordingSaved>(&event.event))
        spdlog::info("recording saved: {} ({:.1f} s)", utf8_lossy(recorded->item.path.native()),
                     recorded->item.duration_seconds);
    else if (const auto* stopped = std::get_if<EngineEvent::CaptureStopped>(&event.event))
        spdlog::info("capture stopped: {}", stopped->error.value_or("no error"));
}

// The sink runs on the sender's thread. stop_locked and apply_settings send while operation_lock_
// is held, so a sink that calls start() or stop() directly would wait on its own caller. Logging
// comes first because the event is moved into the sink.
void Engine::send_event(EngineEvent event) const {
    log_engine_event(event);
    if (event_sink_) event_sink_(std::move(event));
}

std::function<void()> Engine::status_notifier(std::weak_ptr<Engine> engine) {
    // The strong handle lives only for the call, so a stored notifier does not prolong the
    // engine's life.
    return [engine = std::move(engine)] {
        if (auto strong = engine.lock()) strong->send_event(EngineEvent{EngineEvent::Status{strong->status()}});
    };
}

std::function<void(std::string)> Engine::warning_notifier(std::weak_ptr<Engine> engine) {
    return [engine = std::move(engine)](std::string text) {
        if (auto strong = engine.lock()) strong->send_event(EngineEvent{EngineEvent::Warning{std::move(text)}});
    };
}

std::function<void()> Engine::library_changed_notifier(std::weak_ptr<Engine> engine) {
    return [engine = std::move(engine)] {
        if (auto strong = engine.lock()) strong->send_event(EngineEvent{EngineEvent::LibraryChanged{}});
    };
}

// Needs both the engine and the session alive; if either is gone the report is dropped. The strong
// handles move into the new thread and keep both alive until the recording has been ended.
std::function<void()> Engine::over_cap_notifier(std::weak_ptr<Engine> engine, std::weak_ptr<Pipeline> session) {
    return [engine = std::move(engine), session = std::move(session)] {
        auto strong = engine.lock();
        auto running = session.lock();
        if (!strong || !running) return;
        // Saving waits for the session's housekeeping, which is the caller: a thread of its own.
        try {
            std::thread([strong = std::move(strong), running = std::move(running)] {
                strong->end_oversized_recording(running);
            }).detach();
        } catch (const std::system_error& error) {
            spdlog::error("Could not start ending the recording: {}", error.what());
        }
    };
}

// Returns to the reporting thread at once. The new thread owns a strong handle, so the engine
// cannot be destroyed before the handler has finished.
std::function<void(std::string)> Engine::failure_notifier(std::weak_ptr<Engine> engine) {
    return [engine = std::move(engine)](std::string text) {
        auto strong = engine.lock();
        if (!strong) return;
        // The handler stops the session, which joins the thread that reported the failure, so it
        // runs on a thread of its own.
        try {
            std::thread([strong = std::move(strong), text = std::move(text)] {
                strong->handle_pipeline_failure(text);
            }).detach();
        } catch (const std::system_error& error) {
            // The failed session stays installed with its error; the status shows it.
            spdlog::error("Could not start the capture failure handler: {}", error.what());
        }
    };
}

// ---------------------------------------------------------------------------------------------
// Start, stop, reads

Result<EngineStatus> Engine::start() {
    std::lock_guard operation(operation_lock_);
    return start_locked();
}

Result<EngineStatus> Engine::stop(std::optional<ReviewSnapshot> kept) {
    std::lock_guard operation(operation_lock_);
    return stop_locked(std::move(kept));
}

// The state is read and acted on under one lock, so of two toggles at the same moment the second
// sees the outcome of the first.
Result<EngineStatus> Engine::toggle_capture() {
    std::lock_guard operation(operation_lock_);
    if (status().capturing) return stop_locked(std::nullopt);
    return start_locked();
}

// The caller holds operation_lock_. The restart count and the remembered window and audio choices
// are cleared first, so a start asked for here does not inherit them from an earlier capture.
Result<EngineStatus> Engine::start_locked() {
    restart_count_.store(0);
    *window_target_memory_.lock() = std::nullopt;
    *audio_plan_memory_.lock() = std::nullopt;
    KIVO_ASSIGN_OR_RETURN(std::shared_ptr<Pipeline> session, start_capture_session());
    // Reached only after a successful start. Clearing the trigger next marks the capture as one
    // not started automatically, and auto_capture_pass leaves captures without a trigger running.
    session.reset();
    *auto_capture_trigger_.lock() = std::nullopt;
    return status();
}

// The caller holds operation_lock_. The trigger, target and remembered choices are cleared before
// the slot is looked at, so they are gone even when the answer is "not capturing".
Result<EngineStatus> Engine::stop_locked(std::optional<ReviewSnapshot> kept) {
    *auto_capture_trigger_.lock() = std::nullopt;
    *window_target_memory_.lock() = std::nullopt;
    *audio_plan_memory_.lock() = std::nullopt;
    *capture_target_.lock() = std::nullopt;
    *capture_source_.lock() = std::nullopt;
    // The slot's lock is released before the slow stop, so status() can answer meanwhile and
    // already finds no pipeline.
    std::shared_ptr<Pipeline> session;
    {
        auto slot = running_pipeline_.lock();
        session = std::move(*slot);
    }
    // Without a session the review folder and the kept snapshot stay as they are.
    if (!session) return AppError::not_capturing();

    // The order matters: the last segment can only be waited for while the session still runs, and
    // the session is finished after its threads have been stopped.
    settle_recording_before_stop(*session);
    session->stop();
    spdlog::info("capture stopped");
    finish_stopped_session(*session);

    // The review folder ends up matching kept_snapshot_: only files of the new snapshot remain, or
    // no folder at all when nothing is kept.
    if (kept)
        keep_only_snapshot(review_dir(), kept->id);
    else
        remove_tree(review_dir());
    *kept_snapshot_.lock() = std::move(kept);

    // Taken after all the state above has changed, so the event and the answer carry the same
    // final status.
    EngineStatus now = status();
    send_event(EngineEvent{EngineEvent::Status{now}});
    return now;
}

// A session that has failed stays in the slot but counts as none here. status() reads the slot
// directly and so still sees the failed session.
std::shared_ptr<Pipeline> Engine::current_pipeline() const {
    auto slot = running_pipeline_.lock();
    if (!*slot || (*slot)->error()) return nullptr;
    return *slot;
}

// Most values are copied under a lock held for one statement, so they can stem from slightly
// different moments. The summary is built from the copies with no lock held.
EngineStatus Engine::status() const {
    EngineStatusInputs inputs;
    inputs.last_error = *last_error_.lock();
    inputs.pipeline = *running_pipeline_.lock();
    inputs.capture_target = *capture_target_.lock();
    inputs.starting = starting_recording_.load();
    inputs.saving_at = *saving_recording_.lock();
    {
        // The trigger's lock stays held while the source is read; code that nests these two locks
        // must take them in this order.
        auto trigger = auto_capture_trigger_.lock();
        inputs.auto_capture_trigger = *trigger;
        inputs.capture_target_kind = *capture_source_.lock();
    }
    return engine_status_snapshot(inputs);
}

// An injected backend is shared by all calls; otherwise each call makes a new X11 backend.
std::shared_ptr<CaptureBackend> Engine::capture_backend() const {
    if (injected_backend_) return injected_backend_;
    return std::make_shared<X11Backend>();
}

void Engine::set_auto_capture_trigger(std::optional<std::string> trigger) {
    *auto_capture_trigger_.lock() = std::move(trigger);
}

std::optional<ReviewSnapshot> Engine::kept_snapshot() const { return *kept_snapshot_.lock(); }

bool Engine::discard_kept_snapshot(std::string_view id) {
    std::optional<ReviewSnapshot> taken;
    {
        auto kept = kept_snapshot_.lock();
        // A different id means the snapshot was replaced meanwhile, and the newer one must not be
        // dropped.
        if (!*kept || (*kept)->id != id) return false;
        taken = std::move(*kept);
        // Moving from an optional leaves it engaged with a moved-from value, so it has to be
        // emptied explicitly.
        kept->reset();
    }
    return true;  // the copy is dropped outside the lock
}

// Hands the notes over once: the list is swapped for an empty one under the lock, so a second call
// returns only notes added since.
std::vector<std::string> Engine::take_pending() {
    auto notes = pending_notes_.lock();
    return std::exchange(*notes, {});
}

// ---------------------------------------------------------------------------------------------
// Settings and tools

Settings Engine::settings() const { return *settings_.lock(); }

// Checks come first, then the save, then the changes in memory, so a refusal or a failed write
// returns with the engine unchanged.
Status Engine::apply_settings(Settings next) {
    normalize_settings(next);
    KIVO_TRY(validate_settings(next));

    std::lock_guard operation(operation_lock_);
    const Settings current = settings();
    // A failed session does not block the change, since current_pipeline() reports it as none.
    if (current_pipeline() && needs_restart(current, next)) return AppError::invalid(std::string(kStopCaptureFirst));

    // Saved before it is applied: a failed write leaves the engine on the settings on disk.
    KIVO_TRY(save_settings(next, settings_path()));

    buffer_seconds_cell_->store(next.bufferSeconds);
    part_seconds_cell_->store(part_seconds_of(next.recordingPartMinutes));
    library_.set_root(next.libraryDir);
    // Both comparisons read `next`, so they must be done before it is moved into settings_.
    const bool ffmpeg_changed = !same_optional_path(current.ffmpegPath, next.ffmpegPath);
    const bool library_changed = !same_path(current.libraryDir, next.libraryDir);
    *settings_.lock() = std::move(next);
    // Must precede refresh_tools(), which would otherwise pass on the cached report of the
    // previous FFmpeg.
    if (ffmpeg_changed) tools_cache_.clear();
    // Also needed when the path is unchanged, because it hands the quality setting to the library.
    refresh_tools();
    if (library_changed) send_event(EngineEvent{EngineEvent::LibraryChanged{}});
    // Reads the rules from settings_, so it has to follow the assignment above.
    apply_auto_capture();
    return {};
}

ToolSearch Engine::tool_search() const {
    std::optional<std::string> setting;
    {
        auto settings = settings_.lock();
        if (settings->ffmpegPath) setting = settings->ffmpegPath->string();
    }
    // data_dir_ serves as the configuration folder, so "bin/ffmpeg" below it is searched right
    // after the setting.
    return ToolSearch::from_environment(std::move(setting), data_dir_);
}

ToolsStatus Engine::probe_ffmpeg(bool probe_again) {
    // The tools cache lock is held while the search reads the settings (cache before settings).
    return tools_cache_.probe([this] { return tool_search(); }, probe_again);
}

// Probes before taking the settings lock: the probe takes that lock itself while holding the cache
// lock, so the reverse order could deadlock.
void Engine::refresh_tools() {
    const ToolsStatus report = probe_ffmpeg();
    const std::weak_ptr<Engine> weak = weak_from_this();
    LibraryTools tools;
    tools.encoders = report.encoders;
    if (report.ffmpeg) tools.ffmpeg = report.ffmpeg->string();
    if (report.ffprobe) tools.ffprobe = report.ffprobe->string();
    // Runs later, when the library asks for an encoder, so it reads the setting and the tool
    // report of that moment instead of the ones seen here.
    tools.encoder_chooser = [weak]() -> Result<std::string> {
        auto engine = weak.lock();
        if (!engine) return AppError::not_capturing();
        // The lock ends with this statement; keeping it through the probe below would break the
        // lock order.
        const std::optional<std::string> setting = engine->settings_.lock()->encoder;
        const ToolsStatus current = engine->probe_ffmpeg();
        KIVO_ASSIGN_OR_RETURN(EncoderChoice choice, choose_encoder(engine->encoder_tests_, current, setting));
        return std::move(choice.encoder);
    };
    // The settings lock is held while the library's tool settings are replaced (settings first).
    auto settings = settings_.lock();
    // Read under the same lock as the hand-over, so of two refreshes at once the later cannot
    // leave an older quality behind.
    tools.quality = settings->quality;
    library_.set_tools(std::move(tools));
}

// Only the first call forces FFmpeg to run; the refresh and the answer then use the report it left
// in the cache.
ToolsStatus Engine::reprobe_tools() {
    probe_ffmpeg(true);
    refresh_tools();
    return probe_ffmpeg();
}

ToolsStatus Engine::tools() { return probe_ffmpeg(); }

void Engine::confirm_tools() {
    // An answer comes only when the check found something different from the stored report, so an
    // unchanged FFmpeg costs the library no update.
    if (tools_cache_.confirm([this] { return tool_search(); })) refresh_tools();
}

// ---------------------------------------------------------------------------------------------
// Automatic capture switch

void Engine::apply_auto_capture() {
    const bool wanted = auto_capture_wanted(settings_.lock()->autoCapture);
    auto slot = auto_capture_watcher_.lock();
    if (!wanted) {
        // Each watcher has its own stop flag. The old thread can still be finishing a pass when a
        // new one is started, and the new flag does not revive it.
        if (*slot) {
            std::lock_guard lock((*slot)->stop->mutex);
            (*slot)->stop->stop = true;
            (*slot)->stop->wake.notify_all();
        }
        slot->reset();
        return;
    }
    if (*slot) return;  // the running watcher reads the rules again on every pass
    auto stop = std::make_shared<AutoCaptureStop>();
    try {
        // The thread gets only a weak handle, so it does not keep the engine alive between passes.
        std::thread thread(auto_capture_loop, stop, weak_from_this());
        // The name and the id must be taken before detach(), after which the thread object no
        // longer refers to the thread.
        pthread_setname_np(thread.native_handle(), kWatcherThreadName);
        const std::thread::id id = thread.get_id();
        thread.detach();
        *slot = Watcher{std::move(stop), id};
    } catch (const std::system_error&) {
        // Left off; the next apply tries again.
    }
}

bool Engine::auto_capture_watcher_running() const { return auto_capture_watcher_.lock()->has_value(); }

namespace {

void auto_capture_loop(std::shared_ptr<AutoCaptureStop> stop, std::weak_ptr<Engine> engine) {
    std::optional<MonotonicInstant> closed_since;
    while (true) {
        {
            std::unique_lock lock(stop->mutex);
            // True means the flag is set, even if that happened before the wait began; false means
            // 3 s went by. The mutex is released before the pass, so a stop request need not wait
            // for one.
            if (stop->wake.wait_for(lock, kWatcherPass, [&] { return stop->stop; })) return;
        }
        auto strong = engine.lock();
        if (!strong) return;
        // closed_since lives in this thread and carries the start of the wait from one pass to the
        // next.
        strong->auto_capture_pass(closed_since);
    }
}

}  // namespace

// Stops a capture that has a trigger once the delay has run out, optionally keeping its buffer for
// review first. It takes no operation lock until it calls stop(), so the session and the trigger
// are read again before acting.
void Engine::auto_capture_pass(std::optional<MonotonicInstant>& closed_since) {
    AutoCapture rules;
    {
        auto settings = settings_.lock();
        rules = settings->autoCapture;
    }
    if (!auto_capture_wanted(rules)) return;

    std::shared_ptr<Pipeline> session = current_pipeline();
    // With no working session the trigger is stale and would otherwise attach to the next capture.
    if (!session) *auto_capture_trigger_.lock() = std::nullopt;
    const bool triggered = auto_capture_trigger_.lock()->has_value();
    const MonotonicInstant now = MonotonicClock::now();
    const bool recording = session && session->is_recording();
    // Whenever one of these conditions fails the wait is forgotten, so a recording made in between
    // starts the full delay over.
    if (!triggered || !session || recording || !rules.stopWhenClosed) {
        closed_since.reset();
        return;
    }
    if (!closed_since) closed_since = now;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *closed_since).count();
    // The delay is checked only once per pass. With a delay of 10 s and passes 3 s apart, the
    // waits 3, 6 and 9 return here and the pass at about 12 s stops the capture. A delay of 0
    // stops in the first pass that qualifies.
    if (waited < static_cast<std::int64_t>(rules.stopDelaySeconds)) return;

    // The stop sequence.
    if (!auto_capture_trigger_.lock()->has_value()) {
        closed_since.reset();
        return;
    }
    closed_since.reset();
    session = current_pipeline();
    // The session may have ended or begun recording since the first look; a recording is left to
    // go on.
    if (!session || session->is_recording()) return;
    const bool review = settings_.lock()->autoCapture.reviewWhenClosed;

    std::optional<ReviewSnapshot> kept;
    // With review switched off the null session skips the snapshot, and the stop below keeps
    // nothing.
    session = review ? current_pipeline() : nullptr;
    if (session) {
        // The lambda gathers the ways a snapshot can fail into one result. A failure only sends a
        // warning; the capture is stopped all the same.
        Result<ReviewSnapshot> snapshot = [&]() -> Result<ReviewSnapshot> {
            const ToolsStatus report = probe_ffmpeg();
            if (!report.ffmpeg || !report.ffprobe) return AppError::ffmpeg_missing();
            if (!snapshot_maker_) return AppError::unsupported("This build cannot keep review snapshots.");
            SnapshotRequest request{*report.ffmpeg, *report.ffprobe, review_dir(), kKeepWholeBuffer, {}};
            if (auto previous = kept_snapshot()) request.spare = previous->id;
            return snapshot_maker_(*session, request);
        }();
        if (snapshot)
            kept = std::move(*snapshot);
        else
            send_event(
                EngineEvent{EngineEvent::Warning{fmt::format(kKeepBufferFailed, error_message(snapshot.error()))}});
    }
    session.reset();

    // stop() takes over a clone because the original is still needed for the BufferKept event.
    auto stopped = stop(kept ? std::optional<ReviewSnapshot>(kept_snapshot_clone(*kept)) : std::nullopt);
    // The capture may have been stopped by someone else meanwhile; then no automatic stop is
    // announced.
    if (!stopped) return;
    send_event(EngineEvent{
        EngineEvent::AutoCapture{AutoCaptureAction::Stopped, std::string(kAutoCaptureTriggerText), std::nullopt}});
    if (kept) send_event(EngineEvent{EngineEvent::BufferKept{std::move(*kept), std::string(kAutoCaptureTriggerText)}});
    send_event(EngineEvent{EngineEvent::Status{status()}});
}

// ---------------------------------------------------------------------------------------------
// Recordings

void Engine::recover_unfinished_recordings() {
    // The running session's folder is spared (normally there is none at this point).
    std::optional<fs::path> spared;
    {
        auto slot = running_pipeline_.lock();
        if (*slot) spared = (*slot)->session_dir();
    }
    // Recovered recordings are announced with the same event as ordinary ones. The FFmpeg path is
    // looked up through the tools cache when the recovery asks for it.
    recover_sessions(
        sessions_dir(), spared,
        library_recovery_services(
            library_, [this] { return probe_ffmpeg().ffmpeg; },
            [this](const LibraryItem& item) { send_event(EngineEvent{EngineEvent::RecordingSaved{item.clone()}}); },
            [this](const std::string& message) { send_event(EngineEvent{EngineEvent::Warning{message}}); }));
}

// The qualified name is needed: inside the class a plain recording_step would mean this member,
// not the free function.
PipelineShared::RecordingStep Engine::recording_step() { return &kivo::recording_step; }

}  // namespace kivo
