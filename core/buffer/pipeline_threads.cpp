// The session's threads: the reader of FFmpeg's standard error, the housekeeping that refreshes the
// segment list and passes on warnings, and the watchdog that notices a stalled or ended FFmpeg.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/buffer/ffmpeg_log.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/buffer/pipeline_internal.hpp"
#include "core/buffer/recording.hpp"

namespace kivo {

namespace {

// Sets the clock origin to the instant FFmpeg grabbed its first frame (time 0 of its segment
// clock); the first-output guess of the session start no longer replaces it.
void tie_clock_origin(PipelineShared& shared, MonotonicInstant origin) {
    auto clock_origin = shared.clock_origin.lock();
    *clock_origin = origin;
    shared.clock_tied.store(true);
}

}  // namespace

void output_reader_loop(std::shared_ptr<PipelineShared> shared, UniqueFd stderr_pipe) {
    char buffer[kOutputReadBytes];
    FfmpegLogFilter filter;
    bool clock_tied = false;
    while (true) {
        const ssize_t n = ::read(stderr_pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        shared->output_bytes.fetch_add(static_cast<std::uint64_t>(n));
        const std::string kept = filter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (!kept.empty()) append_ffmpeg_log(*shared, kept);
        if (!clock_tied && filter.first_input_start()) {
            clock_tied = true;
            if (const auto origin = monotonic_from_wall_clock(*filter.first_input_start()))
                tie_clock_origin(*shared, *origin);
        }
    }
    if (const std::string rest = filter.finish(); !rest.empty()) append_ffmpeg_log(*shared, rest);
    stderr_pipe.reset();
    shared.reset();
}

std::string part_failure_warning(std::string_view system_text, bool in_memory) {
    return fmt::format("Part of the recording could not be written to disk ({}). {}", system_text,
                       in_memory ? "It is held in memory meanwhile and tried again in a minute; free some disk space "
                                   "or the recording ends when the memory it takes reaches its limit."
                                 : "It is tried again in a minute; free some disk space.");
}

std::string recording_over_cap_warning(std::uint64_t cap) {
    return fmt::format(
        "The recording holds more than {} in memory because its parts cannot be written to disk, so "
        "it is ended now.",
        size_text(cap));
}

void report_part_trouble(PipelineShared& shared, const SessionHooks& hooks) {
    std::optional<std::string> failure;
    bool over_cap = false;
    {
        auto state = shared.segment_lock.lock();
        const std::uint64_t held = recording_memory_bytes(shared, *state);
        auto trouble = shared.part_trouble.lock();
        if (trouble->failing && !trouble->failure_warned) {
            trouble->failure_warned = true;
            failure = trouble->failing;
        }
        if (!state->recording) {
            trouble->over_cap = false;
        } else if (held > shared.memory_cap && !trouble->over_cap) {
            trouble->over_cap = true;
            over_cap = true;
        }
    }
    if (failure && hooks.on_event) hooks.on_event(part_failure_warning(*failure, shared.storage.has_value()));
    if (over_cap) {
        if (hooks.on_event) hooks.on_event(recording_over_cap_warning(shared.memory_cap));
        if (hooks.on_recording_over_cap) hooks.on_recording_over_cap();
    }
}

void housekeeping_loop(std::vector<std::pair<std::string, std::shared_ptr<SampleQueue>>> feeds,
                       std::shared_ptr<PipelineShared> shared, SessionHooks hooks) {
    // The status goes out for every newest segment, whoever listed it: a save waiting for its
    // segment reads the list too, and the buffered time must not stand still meanwhile.
    std::optional<std::uint64_t> reported;
    while (!shared->shutdown.load()) {
        refresh_session_segments(*shared);
        if (const auto newest = shared->segment_lock.lock()->last_index; newest != reported) {
            reported = newest;
            if (hooks.on_status) hooks.on_status();
        }
        if (shared->memory_limit_hit.load() && !shared->memory_notice_sent.exchange(true) && hooks.on_event)
            hooks.on_event(std::string(kMemoryLimitNotice));
        report_part_trouble(*shared, hooks);
        for (const auto& [label, queue] : feeds) {
            if (!queue) continue;
            if (auto error = queue->take_error(); error && hooks.on_event)
                hooks.on_event(audio_track_stopped_warning(label, *error));
        }
        std::this_thread::sleep_for(kHousekeepingPeriod);
    }
}

void watchdog_loop(std::weak_ptr<Pipeline> weak, std::function<void(std::string)> on_failure,
                   std::optional<std::chrono::nanoseconds> simulated_failure, MonotonicInstant simulated_since,
                   std::chrono::nanoseconds stall_limit) {
    while (true) {
        std::this_thread::sleep_for(kWatchdogPeriod);
        std::shared_ptr<Pipeline> pipeline = weak.lock();
        if (!pipeline) return;
        PipelineShared& shared = *pipeline->shared_;
        if (shared.stopping.load()) return;

        const auto now = MonotonicClock::now();
        std::optional<std::string> reason;
        if (simulated_failure && now - simulated_since >= *simulated_failure) {
            reason = fmt::format("Simulated failure of the {} encoder (KIVO_CRASH_AFTER).",
                                 pipeline->encoders_.empty() ? std::string() : pipeline->encoders_.front());
        } else {
            const auto last = *shared.last_progress.lock();
            if (now > last && now - last >= stall_limit) {
                reason = fmt::format(
                    "Capture stalled: no video for {} s (the display may have been unplugged or changed mode, or "
                    "the graphics driver restarted).",
                    std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count());
            }
        }
        if (reason) {
            auto slot = shared.error_slot.lock();
            if (!*slot) {
                *slot = std::move(*reason);
                std::lock_guard child(pipeline->child_lock_);
                if (pipeline->child_) pipeline->child_->kill();
            }
        }

        std::optional<ExitStatus> exited;
        {
            std::lock_guard child(pipeline->child_lock_);
            if (pipeline->child_) exited = pipeline->child_->try_wait();
        }
        if (!exited) continue;
        if (shared.stopping.load()) return;

        // The output reader takes FFmpeg's last lines meanwhile.
        std::this_thread::sleep_for(kExitExplainPause);
        std::optional<std::string> text = std::exchange(*shared.error_slot.lock(), std::nullopt);
        if (!text) text = ffmpeg_exit_summary(shared, *exited);
        {
            // Under the segment lock, so a reader waiting on segments_changed cannot miss it.
            auto state = shared.segment_lock.lock();
            *shared.failure.lock() = *text;
        }
        shared.segments_changed.notify_all();
        // This may be the last reference: the session then stops on this thread, which lets its own
        // handle go rather than joining itself.
        pipeline.reset();
        if (on_failure) on_failure(*text);
        return;
    }
}

}  // namespace kivo
