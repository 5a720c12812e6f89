// The capture start: from the settings in force to a running, installed session.
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/buffer/capture_start.hpp"
#include "core/engine/engine.hpp"

namespace kivo {

// Turns the current settings into a running session and installs it in `running_pipeline_`. It
// first clears away a failed session, then builds a capture plan and a `SessionPlan`, and hands
// `start_with_fallbacks` a starter that fills in the outputs and inputs of each attempt. Only a
// started session reaches the slot, after which the notices and the new status are sent.
// `start_recording_locked` and `handle_pipeline_failure` call it with `operation_lock_` held, and
// it does not take that lock itself.
Result<std::shared_ptr<Pipeline>> Engine::start_capture_session() {
    // A session that runs (one without an error) is left alone.
    if (current_pipeline()) return AppError::already_capturing();

    // A failed session still installed is cleared away; a recording in it is saved (or kept for
    // recovery when that fails).
    std::shared_ptr<Pipeline> failed;
    {
        auto slot = running_pipeline_.lock();
        // Moving the session out empties the slot under its lock; the slow stop and save below
        // then run with the lock released.
        failed = std::move(*slot);
    }
    if (failed) {
        failed->stop();
        finish_stopped_session(*failed);
        failed.reset();
    }

    // The exchange lets only the first start to get here run the recovery, even if that start
    // fails further down.
    if (!recovery_done_.exchange(true)) recover_unfinished_recordings();

    const ToolsStatus tools = probe_ffmpeg();
    if (!tools.ffmpeg) return AppError::ffmpeg_missing();
    // One copy serves the plan and every attempt, so a settings change during the start cannot mix
    // old and new values.
    const Settings settings = this->settings();
    const std::shared_ptr<CaptureBackend> backend = capture_backend();

    KIVO_ASSIGN_OR_RETURN(CaptureStartPlan plan,
                          plan_capture_start({settings, *backend, encoder_tests_, tools, cache_dir_, test_tones_}));

    const StartAttemptContext attempts{encoder_tests_,
                                       tools,
                                       *tools.ffmpeg,
                                       settings.encoder,
                                       settings.quality,
                                       settings.fps,
                                       failing_encoder_from_env(),
                                       encoder_sessions_from_env()};

    SessionPlan session_plan;
    session_plan.ffmpeg = *tools.ffmpeg;
    session_plan.sessions_dir = sessions_dir();
    // The plan only decides whether a cap applies; its size is read from `memory_cap_` now.
    session_plan.memory_cap = plan.memory_cap ? std::optional<std::uint64_t>(memory_cap_.load()) : std::nullopt;
    // No target means whole screens, a target with window 0 an area, and any other window number
    // that window.
    session_plan.capture_source = !plan.target               ? CaptureSource::Screens
                                  : plan.target->window == 0 ? CaptureSource::Area
                                                             : CaptureSource::Window;
    session_plan.audio_sources = plan.audio;
    for (const DisplayInfo& display : plan.displays)
        session_plan.captured_displays.push_back({display.id, display.name});
    session_plan.layout = plan.layout;
    session_plan.max_height = settings.maxHeight;
    session_plan.fps = settings.fps;
    session_plan.app_track_count = plan.app_tracks;
    session_plan.buffer_seconds = buffer_seconds_cell_;
    session_plan.part_seconds = part_seconds_cell_;
    session_plan.recording_step = recording_step();

    // The hooks go to a session the engine itself owns, so a strong pointer in them would keep the
    // engine alive through its own session.
    const std::weak_ptr<Engine> weak = weak_from_this();
    const SessionHooks hooks{failure_notifier(weak), status_notifier(weak), warning_notifier(weak), nullptr};
    const SessionStarter starter = [&](const std::vector<OutputSpec>& outputs,
                                       const std::vector<DisplayInput>& inputs) {
        // Each attempt fills its own copy, so nothing carries over from one to the next.
        SessionPlan attempt = session_plan;
        attempt.outputs = outputs;
        attempt.displays = inputs;
        // The session reaches itself only through the engine's slot: it is the running one when
        // its recording outgrows the cap.
        SessionHooks own = hooks;
        own.on_recording_over_cap = [weak] {
            auto engine = weak.lock();
            if (!engine) return;
            // The slot's lock is released at the end of this statement, before the notifier runs.
            // The slot may be empty or hold another session by then, which is why
            // `end_oversized_recording` compares again.
            std::shared_ptr<Pipeline> running = *engine->running_pipeline_.lock();
            over_cap_notifier(weak, running)();
        };
        return Pipeline::start(attempt, own);
    };

    auto started = start_with_fallbacks(plan, attempts, *backend, starter);
    // The slot stays empty here, and telling the user is left to the caller.
    if (!started) {
        // The notices of a start that did not happen are dropped.
        *last_error_.lock() = error_message(started.error());
        return std::move(started).error();
    }

    PipelineStart& session = *started;
    for (std::string& notice : session.notices) plan.notices.push_back(std::move(notice));
    *last_error_.lock() = std::nullopt;
    if (plan.target) {
        const bool window = plan.target->window != 0;
        *capture_source_.lock() = std::string(window ? "window" : "area");
        *capture_target_.lock() = window ? std::optional<std::string>(plan.target->label) : std::nullopt;
    } else {
        *capture_source_.lock() = std::nullopt;
        *capture_target_.lock() = std::nullopt;
    }
    *window_target_memory_.lock() = plan.target;
    *audio_plan_memory_.lock() = plan.audio;
    {
        // The flag is set before the session enters the slot, so whoever finds it there sees it
        // marked as running.
        std::lock_guard running(session.pipeline->running_lock());
        session.pipeline->running_flag() = true;
    }
    *running_pipeline_.lock() = session.pipeline;

    std::vector<std::string> names;
    for (const CapturedDisplay& display : session.pipeline->displays()) names.push_back(display.name);
    spdlog::info("capture started: {}, encoder {}", fmt::join(names, ", "),
                 join_encoder_names(session.pipeline->encoders()).value_or("none"));

    // Sent after the installation, so the status that follows already describes the new session.
    for (std::string& notice : plan.notices) send_event(EngineEvent{EngineEvent::Warning{std::move(notice)}});
    send_event(EngineEvent{EngineEvent::Status{status()}});
    return session.pipeline;
}

}  // namespace kivo
