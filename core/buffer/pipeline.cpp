#include "core/buffer/pipeline.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/fsutil.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/pipeline_internal.hpp"
#include "core/buffer/recording.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/buffer/segments.hpp"

namespace kivo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The operating system's own text of an error, for the messages that quote it.
std::string system_text(const AppError& error) {
    if (error.io_error()) return error.io_error()->description();
    return error.message();
}

template <class F, class... Args>
Result<std::thread> start_thread(F&& body, Args&&... args) {
    try {
        return std::thread(std::forward<F>(body), std::forward<Args>(args)...);
    } catch (const std::system_error& error) {
        return AppError::io_errno(error.code().value());
    }
}

void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Writes FFmpeg's quit command. FFmpeg may be gone already: the write must then fail with an
// error, not end the program with SIGPIPE, so the signal is held back on this thread meanwhile and
// a signal the write raised is taken back before it is let through again.
void write_quit(int fd) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const char* data = "q\n";
    std::size_t left = 2;
    bool broken = false;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            broken = errno == EPIPE;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (broken && !sigismember(&previous, SIGPIPE)) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Joins a session thread; the thread that is itself stopping the session lets its own handle go.
void join_or_detach(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void remove_pipe(const fs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

// FFmpeg has gone, but the store may still be reading its last segment and the list's last line
// from the sockets it left behind: the list is read until its upload has ended and each of its
// lines is taken (a line waits for its segment), or until kLastUploadWait has passed.
void list_last_uploads(PipelineShared& shared) {
    MemStore& store = *shared.storage->store;
    const auto deadline = MonotonicClock::now() + kLastUploadWait;
    while (true) {
        const std::uint64_t arrivals = memstore_arrivals(store);
        std::uint64_t complete = 0;
        const bool ended = memstore_list_ended(store, complete);
        refresh_session_segments(shared);
        if (ended && shared.segment_lock.lock()->csv_offset >= complete) return;
        if (MonotonicClock::now() >= deadline) return;
        memstore_wait_arrival(store, arrivals, std::min(MonotonicClock::now() + kStopPoll, deadline));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log and environment

std::optional<std::chrono::nanoseconds> simulated_failure_delay(const char* value) {
    if (!value) return std::nullopt;
    const auto seconds = parse_double(value);
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.0) return std::nullopt;
    const double limit = static_cast<double>(std::chrono::nanoseconds::max().count()) / 1e9;
    if (*seconds >= limit) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
}

void append_ffmpeg_log(PipelineShared& shared, std::string_view bytes) {
    auto log = shared.log.lock();
    log->append(bytes);
    if (log->size() > PipelineShared::kFfmpegLogBytes) log->erase(0, log->size() - PipelineShared::kFfmpegLogBytes);
}

std::string ffmpeg_log_tail(PipelineShared& shared) {
    const auto log = shared.log.lock();
    return error_tail(*log, kLogTailBytes);
}

std::string ffmpeg_exit_summary(PipelineShared& shared, const ExitStatus& status) {
    // FFmpeg that was killed or crashed wrote no last word: whatever its log ends with was said
    // earlier, about something else. The log itself keeps it.
    if (!status.exited) return fmt::format("FFmpeg exited with {}.", status.to_string());
    std::string tail = ffmpeg_log_tail(shared);
    return tail.empty() ? fmt::format("FFmpeg exited with {}.", status.to_string()) : tail;
}

bool refresh_session_segments(PipelineShared& shared) {
    try {
        return refresh_segments(shared);
    } catch (const std::exception& error) {
        spdlog::warn("Refreshing the segment list failed: {}", error.what());
        {
            auto state = shared.segment_lock.lock();
            state->part_in_flight = false;
        }
        shared.segments_changed.notify_all();
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Start

namespace {

// What a start has set going so far; fail() undoes it when a later step fails.
struct Launch {
    fs::path session_dir;
    std::vector<AudioFeed> feeds;
    std::unique_ptr<Child> child;
    std::shared_ptr<PipelineShared> shared;
    std::vector<std::thread> threads;

    void stop_feeds() {
        for (auto& feed : feeds) stop_audio_feed(feed);
    }

    // Undoes everything started so far; FFmpeg is killed unless it has ended.
    AppError fail(std::string text) {
        if (!child->try_wait()) {
            child->kill();
            child->wait();
        }
        join_threads();
        stop_feeds();
        remove_folder(session_dir);
        child.reset();
        return AppError::ffmpeg(std::move(text));
    }

    void join_threads() {
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    }
};

// The session folder, "session-{id}" in the sessions folder. Both private: segments and parts are
// the user's screen, like the in-memory buffer, which refuses other users too.
Result<fs::path> make_session_folder(const SessionPlan& plan, const std::string& session_id) {
    const fs::path session_dir = plan.sessions_dir / ("session-" + session_id);
    KIVO_TRY(create_private_folder(plan.sessions_dir));
    KIVO_TRY(create_private_folder(session_dir));

    // Window capture is not available here.
    if (plan.capture_source == CaptureSource::Window) {
        remove_folder(session_dir);
        return AppError::unsupported(
            fmt::format("Window capture failed: {}", "Capturing a single window is only available on Windows."));
    }
    return session_dir;
}

// Audio feeds; a source that cannot start is left out with a notice.
std::vector<AudioFeed> start_feeds(const SessionPlan& plan, const std::string& session_id, const fs::path& session_dir,
                                   std::vector<std::string>& notices) {
    AudioFeedSetup audio = start_audio_feeds(plan.audio_sources, session_id, session_dir);
    for (auto& notice : audio.notices) notices.push_back(std::move(notice));
    return std::move(audio.feeds);
}

// The in-memory store; when it cannot listen the buffer is kept on disk.
std::optional<MemStorage> start_store(const SessionPlan& plan, std::vector<std::string>& notices) {
    std::optional<MemStorage> storage;
    if (plan.memory_cap) {
        auto started = memstore_start();
        if (started) {
            storage = std::move(*started);
        } else {
            notices.push_back(
                fmt::format("The replay buffer is kept on disk: the in-memory buffer could not start ({}).",
                            system_text(started.error())));
        }
    }
    return storage;
}

// The command line.
CaptureCommandSpec command_spec(const SessionPlan& plan, const std::vector<AudioFeed>& feeds,
                                const std::optional<MemStorage>& storage) {
    CaptureCommandSpec spec;
    spec.displays = plan.displays;
    spec.outputs = plan.outputs;
    spec.layout = plan.layout;
    spec.max_height = plan.max_height;
    spec.fps = plan.fps;
    for (const auto& feed : feeds) spec.feeds.push_back({feed.label, feed.pipe_path, feed.sample_rate, feed.channels});
    if (storage) spec.store = StoreAddress{storage->port, storage->store_id};
    return spec;
}

// FFmpeg, in the session folder. When it cannot start, the feeds, the folder and the store go.
Status spawn_ffmpeg(const SessionPlan& plan, Launch& launch, std::optional<MemStorage>& storage) {
    Command command(plan.ffmpeg.string(), capture_command_args(command_spec(plan, launch.feeds, storage)));
    command.cwd = launch.session_dir;
    command.in = Stdio::Pipe;
    command.out = Stdio::Null;
    command.err = Stdio::Pipe;
    auto spawned = Child::spawn(command);
    if (!spawned) {
        launch.stop_feeds();
        remove_folder(launch.session_dir);
        storage.reset();
        return AppError::ffmpeg(fmt::format("Could not start FFmpeg: {}", system_text(spawned.error())));
    }
    launch.child = std::move(*spawned);
    return {};
}

Status start_output_reader(Launch& launch) {
    auto reader = start_thread(output_reader_loop, launch.shared, std::move(launch.child->stderr_pipe()));
    if (!reader) return launch.fail(fmt::format("Could not start FFmpeg: {}", system_text(reader.error())));
    launch.threads.push_back(std::move(*reader));
    return {};
}

// Waits until FFmpeg's first segment exists (has bytes on disk, or in memory the store received
// any), guessing the clock origin at FFmpeg's first output meanwhile. Fails when FFmpeg exits
// first, shows no sign of life for kFirstSegmentTimeout, or has no segment after
// kFirstSegmentCeiling.
Status wait_for_first_segment(Launch& launch) {
    PipelineShared& shared = *launch.shared;
    const auto spawned = MonotonicClock::now();
    const auto ceiling = spawned + kFirstSegmentCeiling;
    auto deadline = spawned + kFirstSegmentTimeout;
    const fs::path first_segment = launch.session_dir / "seg_00000000.ts";
    bool seen = false;
    std::uint64_t signs = 0;
    std::optional<ExitStatus> exit_status;
    bool timed_out = false;
    while (true) {
        bool output = false;
        bool ready = false;
        const std::uint64_t arrivals = shared.storage ? memstore_arrivals(*shared.storage->store) : 0;
        std::uint64_t now_signs = shared.output_bytes.load();
        if (shared.storage) {
            const MemStore& store = *shared.storage->store;
            output = store.received_bytes.load() != 0;
            ready = output;
            now_signs += store.connections.load() + store.received_bytes.load();
        } else {
            std::error_code ec;
            const auto size = fs::file_size(first_segment, ec);
            output = !ec;
            ready = !ec && size > 0;
            if (!ec) now_signs += 1 + size;
        }
        if (now_signs != signs) {
            // Alive and getting on: the limit counts from here, up to the ceiling.
            signs = now_signs;
            deadline = std::min(MonotonicClock::now() + kFirstSegmentTimeout, ceiling);
        }
        if (output && !seen) {
            seen = true;
            // Only a guess until FFmpeg's own start time is known; that one is never replaced.
            auto origin = shared.clock_origin.lock();
            if (!shared.clock_tied.load()) *origin = MonotonicClock::now();
        }
        if ((exit_status = launch.child->try_wait())) break;
        if (ready) break;
        if (MonotonicClock::now() >= deadline) {
            timed_out = true;
            break;
        }
        const auto wake = std::min(MonotonicClock::now() + kFirstSegmentPoll, deadline);
        if (shared.storage)
            memstore_wait_arrival(*shared.storage->store, arrivals, wake);
        else
            std::this_thread::sleep_until(wake);
    }
    if (exit_status) {
        launch.join_threads();
        return launch.fail(ffmpeg_exit_summary(shared, *exit_status));
    }
    if (timed_out) {
        launch.child->kill();
        launch.child->wait();
        launch.join_threads();
        // The time waited: kFirstSegmentTimeout for FFmpeg that never showed life, more for one
        // that did.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(MonotonicClock::now() - spawned);
        std::string text = fmt::format("FFmpeg produced no video within {} s.",
                                       std::max(waited.count(), std::int64_t{kFirstSegmentTimeout.count()}));
        std::string tail = ffmpeg_log_tail(shared);
        if (!tail.empty()) text += " " + tail;
        return launch.fail(std::move(text));
    }
    *shared.last_progress.lock() = MonotonicClock::now();
    return {};
}

Status start_housekeeping(Launch& launch, const SessionHooks& hooks) {
    std::vector<std::pair<std::string, std::shared_ptr<SampleQueue>>> queues;
    for (const auto& feed : launch.feeds) queues.emplace_back(feed.label, feed.queue);
    auto keeper = start_thread(housekeeping_loop, std::move(queues), launch.shared, hooks);
    if (!keeper) return launch.fail(fmt::format("Could not start FFmpeg: {}", system_text(keeper.error())));
    launch.threads.push_back(std::move(*keeper));
    return {};
}

}  // namespace

Result<PipelineStart> Pipeline::start(const SessionPlan& plan, SessionHooks hooks) {
    const std::string session_id = ascii_lower(new_ulid_string());
    Launch launch;
    KIVO_ASSIGN_OR_RETURN(launch.session_dir, make_session_folder(plan, session_id));
    std::vector<std::string> notices;
    launch.feeds = start_feeds(plan, session_id, launch.session_dir, notices);
    std::optional<MemStorage> storage = start_store(plan, notices);
    KIVO_TRY(spawn_ffmpeg(plan, launch, storage));

    // The shared state.
    const bool in_memory = storage.has_value();
    launch.shared =
        std::make_shared<PipelineShared>(launch.session_dir, plan.ffmpeg, std::move(storage), plan.buffer_seconds,
                                         plan.part_seconds, plan.memory_cap.value_or(kNoMemoryCap));
    launch.shared->recording_step = plan.recording_step;

    KIVO_TRY(start_output_reader(launch));
    KIVO_TRY(wait_for_first_segment(launch));
    KIVO_TRY(start_housekeeping(launch, hooks));

    std::shared_ptr<Pipeline> pipeline =
        make_record(plan, in_memory, std::move(launch.shared), launch.session_dir, std::move(launch.feeds),
                    std::move(launch.child), std::move(launch.threads));
    // From here on the session stops through the record.
    KIVO_TRY(pipeline->start_watchdog(plan, hooks));
    return PipelineStart{std::move(pipeline), std::move(notices)};
}

std::shared_ptr<Pipeline> Pipeline::make_record(const SessionPlan& plan, bool in_memory,
                                                std::shared_ptr<PipelineShared> shared, const fs::path& session_dir,
                                                std::vector<AudioFeed> feeds, std::unique_ptr<Child> child,
                                                std::vector<std::thread> threads) {
    std::shared_ptr<Pipeline> pipeline(new Pipeline());
    pipeline->shared_ = std::move(shared);
    pipeline->session_dir_ = session_dir;
    for (const auto& output : plan.outputs) pipeline->encoders_.push_back(output.encoder);
    pipeline->displays_ = plan.captured_displays;
    if (plan.layout.kind == OutputLayout::Kind::Combined) pipeline->tiles_ = plan.layout.tiles;
    pipeline->separate_displays_ =
        plan.layout.kind == OutputLayout::Kind::Separate && plan.captured_displays.size() >= 2;
    for (const auto& feed : feeds) pipeline->audio_labels_.push_back(feed.label);
    const std::size_t apps = std::min(plan.app_track_count, plan.audio_sources.size());
    for (std::size_t i = plan.audio_sources.size() - apps; i < plan.audio_sources.size(); ++i)
        pipeline->app_track_labels_.push_back(plan.audio_sources[i].label);
    pipeline->in_memory_ = in_memory;
    pipeline->stdin_ = std::move(child->stdin_pipe());
    pipeline->child_ = std::move(child);
    pipeline->feeds_ = std::move(feeds);
    pipeline->threads_ = std::move(threads);
    return pipeline;
}

Status Pipeline::start_watchdog(const SessionPlan& plan, const SessionHooks& hooks) {
    const auto simulated = simulated_failure_delay(std::getenv("KIVO_CRASH_AFTER"));
    const auto since = MonotonicClock::now();
    auto watchdog =
        start_thread(watchdog_loop, std::weak_ptr<Pipeline>(shared_from_this()), hooks.on_failure, simulated, since,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(plan.stall_limit));
    if (!watchdog) {
        AppError error = AppError::ffmpeg(fmt::format("Could not start FFmpeg: {}", system_text(watchdog.error())));
        stop();
        remove_folder(session_dir_);
        return error;
    }
    {
        // The watchdog runs already and may end the session meanwhile.
        std::lock_guard lock(threads_lock_);
        threads_.push_back(std::move(*watchdog));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Stop, drop, reads

void Pipeline::stop() {
    shared_->stopping.store(true);

    {
        std::lock_guard lock(stdin_lock_);
        if (stdin_.valid()) {
            write_quit(stdin_.get());
            stdin_.reset();
        }
    }

    {
        const auto deadline = MonotonicClock::now() + kStopGrace;
        std::unique_lock lock(child_lock_);
        while (child_) {
            if (child_->try_wait()) break;
            if (MonotonicClock::now() >= deadline) {
                child_->kill();
                child_->stdin_pipe().reset();
                child_->wait();
                break;
            }
            lock.unlock();
            std::this_thread::sleep_for(kStopPoll);
            lock.lock();
        }
    }

    {
        std::lock_guard lock(running_lock_);
        running_ = false;
    }

    {
        std::lock_guard lock(feeds_lock_);
        std::vector<AudioFeed> feeds = std::move(feeds_);
        feeds_.clear();
        for (auto& feed : feeds) {
            stop_audio_feed(feed);
            // The pipe has no use once its feed is gone; the folder itself stays.
            remove_pipe(feed.pipe_path);
        }
    }

    shared_->shutdown.store(true);

    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_lock_);
        threads = std::move(threads_);
        threads_.clear();
    }
    for (auto& thread : threads) join_or_detach(thread);

    if (shared_->storage) {
        list_last_uploads(*shared_);
    } else {
        refresh_session_segments(*shared_);
    }

    auto state = shared_->segment_lock.lock();
    shared_->segments_changed.wait(state.unique_lock(), [&] { return !state->part_in_flight; });
}

Pipeline::~Pipeline() {
    if (shared_ && !shared_->stopping.load()) stop();
    // Whatever is still listed goes without waiting.
    for (auto& thread : threads_)
        if (thread.joinable()) thread.detach();
}

pid_t Pipeline::ffmpeg_pid() const {
    std::lock_guard lock(child_lock_);
    return child_ ? child_->pid() : -1;
}

std::optional<std::string> Pipeline::error() const { return *shared_->failure.lock(); }

bool Pipeline::is_recording() const { return shared_->segment_lock.lock()->recording.has_value(); }

std::optional<std::uint64_t> Pipeline::newest_segment_index() const { return shared_->segment_lock.lock()->last_index; }

PipelineStats pipeline_stats(const SegmentState& state, std::uint32_t buffer_seconds, std::optional<std::string> error,
                             bool stopping, MonotonicInstant now) {
    PipelineStats stats;
    stats.running = !error && !stopping;
    stats.error = std::move(error);
    double total = 0.0;
    for (const auto& segment : state.segments) {
        const double length = segment.end - segment.start;
        if (length > 0.0) total += length;
        stats.buffer_bytes += segment.size;
    }
    stats.buffered_seconds = std::min(total, static_cast<double>(buffer_seconds));
    if (state.recording) {
        stats.recording = true;
        const auto started = state.recording->started;
        if (started.time_since_epoch().count() != 0 && started <= now)
            stats.recording_seconds = std::chrono::duration<double>(now - started).count();
    }
    return stats;
}

PipelineStats Pipeline::buffer_stats() const {
    auto state = shared_->segment_lock.lock();
    const std::uint32_t limit = shared_->buffer_seconds ? shared_->buffer_seconds->load() : 0;
    return pipeline_stats(*state, limit, error(), shared_->stopping.load(), MonotonicClock::now());
}

std::string Pipeline::segment_location(const std::string& name) const {
    if (shared_->storage && segment_index(name))
        return memstore_url(shared_->storage->port, shared_->storage->store_id, name);
    return name;
}

Result<Recording> Pipeline::save(const RecordingFinisher& finisher) {
    std::string recording_id;
    {
        auto state = shared_->segment_lock.lock();
        if (!state->recording) return AppError::invalid("Not recording.");
        recording_id = state->recording->id;
    }
    if (finisher.prepare) KIVO_TRY(finisher.prepare(recording_id));

    if (error() || shared_->stopping.load() || !finisher.settle) {
        refresh_session_segments(*shared_);
    } else {
        KIVO_TRY(finisher.settle());
    }

    RecordingInputs inputs;
    // Removes the pin (one occurrence) whatever the outcome.
    SegmentPin pin;
    {
        auto state = shared_->segment_lock.lock();
        shared_->segments_changed.wait(state.unique_lock(), [&] { return !state->part_in_flight; });
        if (!state->recording) return AppError::invalid("Not recording.");
        inputs.recording = *state->recording;
        inputs.locations = state->recording->parts;
        // The outputs read the parts as they are now: segments that close meanwhile go into a
        // new part, never onto the end of one that FFmpeg may be reading.
        state->recording->part_open = false;
        std::optional<std::uint64_t> pinned;
        for (const auto& segment : state->segments) {
            if (segment.index < state->recording->next_index) continue;
            if (!pinned) pinned = segment.index;
            inputs.locations.push_back(segment.name);
            inputs.segments.push_back(segment);
        }
        if (pinned) pin = SegmentPin(*shared_, *state, *pinned);
    }

    for (std::size_t i = inputs.recording.parts.size(); i < inputs.locations.size(); ++i)
        inputs.locations[i] = segment_location(inputs.locations[i]);

    if (finisher.write) KIVO_TRY(finisher.write(inputs));
    // The outputs are in the library before anything of the recording is deleted.
    if (finisher.add) KIVO_TRY(finisher.add(inputs));

    Recording finished;
    {
        auto state = shared_->segment_lock.lock();
        // A part write that began while the outputs were made must end first: it writes
        // recording.json (with its new part) outside the lock, and would otherwise put the file
        // back after it was deleted here. Once it ended, its part is listed and deleted too.
        shared_->segments_changed.wait(state.unique_lock(), [&] { return !state->part_in_flight; });
        if (state->recording) finished = std::move(*state->recording);
        state->recording.reset();
        // Parts written while the outputs were made are covered by them too.
        delete_recording_files(session_dir_, finished);
    }
    return finished;
}

}  // namespace kivo
