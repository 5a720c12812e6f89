// Recordings through the engine (start, stop, finishing a stopped session's recording) and the
// handling of a session that failed on its own.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/timefmt.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/recording.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/segments.hpp"
#include "core/engine/engine.hpp"
#include "core/library/media.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += separator;
        out += text;
    }
    return out;
}

// A recording's still that takes longer is given up (the library step then makes the thumbnail
// from the written file), so a stop never waits on it for ever.
constexpr std::chrono::seconds kStillTimeLimit{20};

std::vector<std::string> distinct(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start and stop

Result<EngineStatus> Engine::start_recording() {
    std::lock_guard operation(operation_lock_);
    return start_recording_locked();
}

Result<LibraryItem> Engine::stop_recording() {
    // The stop shows from the moment it is asked for, also while another operation holds the lock.
    mark_saving_recording();
    std::lock_guard operation(operation_lock_);
    return stop_recording_locked();
}

Result<EngineStatus> Engine::toggle_recording() {
    std::lock_guard operation(operation_lock_);
    if (!status().recording) return start_recording_locked();
    mark_saving_recording();
    auto finished = stop_recording_locked();
    if (!finished) return std::move(finished).error();
    return status();
}

Result<EngineStatus> Engine::start_recording_locked() {
    std::shared_ptr<Pipeline> session = current_pipeline();
    // Cleared on every way out, so the status never stays "starting".
    struct StartingMark {
        explicit StartingMark(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
        StartingMark(const StartingMark&) = delete;
        StartingMark& operator=(const StartingMark&) = delete;
        ~StartingMark() { flag_.store(false); }
        std::atomic<bool>& flag_;
    };
    std::optional<StartingMark> starting;
    const bool from_idle = !session;
    if (from_idle) {
        // A user start: one automatic restart is available again, and the restart memories of
        // an earlier capture no longer apply.
        restart_count_.store(0);
        *window_target_memory_.lock() = std::nullopt;
        *audio_plan_memory_.lock() = std::nullopt;
        // Until the first frame is captured the recording has not begun: the status says so.
        starting.emplace(starting_recording_);
        send_event(EngineEvent{EngineEvent::Status{status()}});
        auto started = start_capture_session();
        if (!started) {
            starting.reset();
            send_event(EngineEvent{EngineEvent::Status{status()}});
            return std::move(started).error();
        }
        session = std::move(*started);
    }

    std::string id = new_ulid_string();
    std::string started_at = utc_timestamp();
    if (auto failure = session->error()) return AppError::ffmpeg(std::move(*failure));
    PipelineShared& shared = *session->shared();
    if (shared.stopping.load()) return AppError::not_capturing();

    refresh_session_segments(shared);
    // A recording that started the capture holds it from its first frame on, and its clock runs
    // from that frame; otherwise it begins now.
    const double clock = from_idle ? 0.0 : capture_clock(shared);
    std::optional<MonotonicInstant> first_frame;
    if (from_idle) first_frame = *shared.clock_origin.lock();
    std::vector<std::string> separate;
    if (session->separate_displays())
        for (const CapturedDisplay& display : session->displays()) separate.push_back(display.name);
    KIVO_TRY(begin_recording(shared, std::move(id), std::move(started_at), std::move(separate), clock, first_frame));
    starting.reset();

    EngineStatus now = status();
    send_event(EngineEvent{EngineEvent::Status{now}});
    return now;
}

bool Engine::mark_saving_recording() {
    const EngineStatus now = status();
    if (!now.recording || now.saving) return false;
    {
        auto slot = saving_recording_.lock();
        if (*slot) return false;
        *slot = now.recording_seconds;
    }
    send_event(EngineEvent{EngineEvent::Status{status()}});
    return true;
}

void Engine::clear_saving_recording() { *saving_recording_.lock() = std::nullopt; }

Result<LibraryItem> Engine::stop_recording_locked() {
    std::shared_ptr<Pipeline> session = *running_pipeline_.lock();
    if (!session || !session->is_recording()) {
        clear_saving_recording();
        return AppError::invalid("Not recording.");
    }

    auto saved = save_session_recording(*session);
    // Saved or not, the recording is no longer being saved: a failed save leaves it running.
    clear_saving_recording();
    if (!saved) {
        send_event(EngineEvent{EngineEvent::Status{status()}});
        return std::move(saved).error();
    }
    std::vector<LibraryItem> items = std::move(*saved);
    for (const LibraryItem& item : items) send_event(EngineEvent{EngineEvent::RecordingSaved{item.clone()}});
    send_event(EngineEvent{EngineEvent::Status{status()}});
    if (items.empty()) return AppError::invalid("Nothing was saved.");
    return std::move(items.front());
}

// ---------------------------------------------------------------------------------------------
// Finishing

Result<std::vector<LibraryItem>> Engine::save_session_recording(Pipeline& session) {
    std::vector<SavedFile> files;
    std::vector<LibraryItem> items;
    const bool separate = session.separate_displays();

    RecordingFinisher finisher;
    finisher.prepare = [&](const std::string& id) -> Status {
        files.clear();
        KIVO_ASSIGN_OR_RETURN(fs::path first, library_.media_path(ItemKind::Recording, id, "mp4"));
        files.push_back({id, std::move(first)});
        if (separate) {
            for (std::size_t i = 1; i < session.displays().size(); ++i) {
                std::string more = new_ulid_string();
                KIVO_ASSIGN_OR_RETURN(fs::path path, library_.media_path(ItemKind::Recording, more, "mp4"));
                files.push_back({std::move(more), std::move(path)});
            }
        }
        return {};
    };
    finisher.settle = [&]() -> Status { return segment_wait(session); };
    // The thumbnails, made while the outputs are written (one entry per file; none: the library
    // step makes it from the written file).
    std::vector<std::optional<fs::path>> stills;
    finisher.write = [&](const RecordingInputs& inputs) -> Status {
        std::vector<OutputFile> targets;
        for (std::size_t i = 0; i < files.size(); ++i)
            targets.push_back(
                {separate ? VideoSource::copy_stream(static_cast<std::uint32_t>(i)) : VideoSource::copy_all(),
                 files[i].path});
        stills.assign(files.size(), std::nullopt);
        std::vector<std::jthread> runs;
        // A recording held in buffered segments only takes its thumbnail key frame from the
        // segment that holds it, as a clip does, beside the writing; one with parts on disk gets
        // it from the written file afterwards.
        if (inputs.recording.parts.empty() && !inputs.segments.empty() &&
            inputs.segments.size() <= inputs.locations.size()) {
            const std::string& input =
                inputs.locations[inputs.locations.size() - inputs.segments.size() + still_segment(inputs.segments)];
            for (std::size_t i = 0; i < files.size(); ++i) {
                auto path = library_.new_still_path(files[i].id);
                if (!path) continue;
                Command command = segment_thumbnail_command(session.shared()->ffmpeg.native(), input,
                                                            separate ? static_cast<std::uint32_t>(i) : 0, *path);
                command.cwd = session.session_dir();
                command.out = Stdio::Null;
                command.err = Stdio::Pipe;
                std::optional<fs::path>& still = stills[i];
                still = std::move(*path);
                try {
                    runs.emplace_back([command = std::move(command), &still] {
                        std::error_code ec;
                        if (!run_to_completion(command, kStillTimeLimit).ok() || !fs::is_regular_file(*still, ec)) {
                            ::unlink(still->c_str());
                            still.reset();
                        }
                    });
                } catch (const std::system_error&) {
                    ::unlink(still->c_str());
                    still.reset();
                }
            }
        }
        Status written = export_cut(session.shared()->ffmpeg, session.session_dir(), inputs.locations, targets, [] {
            return Result<EncoderPlan>(AppError::invalid("Recordings are copied as captured."));
        });
        runs.clear();
        if (!written) {
            for (auto& still : stills)
                if (still) ::unlink(still->c_str());
            stills.assign(files.size(), std::nullopt);
        }
        return written;
    };
    finisher.add = [&](const RecordingInputs&) -> Status {
        std::vector<std::string> labels;
        if (separate)
            for (const CapturedDisplay& display : session.displays()) labels.push_back(display.name);
        KIVO_ASSIGN_OR_RETURN(items, add_saved_items(ItemKind::Recording, files, labels, std::nullopt, stills));
        return {};
    };

    auto saved = session.save(finisher);
    if (!saved) return std::move(saved).error();
    return items;
}

bool Engine::finish_stopped_session(Pipeline& session) {
    bool saved = false;
    if (session.is_recording()) {
        auto items = save_session_recording(session);
        if (items) {
            saved = true;
            for (const LibraryItem& item : *items) send_event(EngineEvent{EngineEvent::RecordingSaved{item.clone()}});
        } else {
            spdlog::warn("Saving the recording failed: {}", items.error().debug());
            // The promise of recovery is made only when the folder really holds the recording.
            const bool kept = keep_recording_on_disk(*session.shared());
            const std::string message = error_message(items.error());
            send_event(EngineEvent{EngineEvent::Warning{
                kept
                    ? fmt::format("The recording could not be saved ({}); it will be recovered on next start.", message)
                    : fmt::format("The recording could not be saved ({}), and it could not be kept for recovery.",
                                  message)}});
        }
    }
    discard_session(session);
    return saved;
}

void Engine::end_oversized_recording(const std::shared_ptr<Pipeline>& session) {
    std::lock_guard operation(operation_lock_);
    if (*running_pipeline_.lock() != session || !session->is_recording()) return;
    mark_saving_recording();
    auto items = save_session_recording(*session);
    clear_saving_recording();
    if (items) {
        for (const LibraryItem& item : *items) send_event(EngineEvent{EngineEvent::RecordingSaved{item.clone()}});
        send_event(EngineEvent{EngineEvent::Status{status()}});
        return;
    }
    spdlog::warn("Saving the recording that outgrew its memory failed: {}", items.error().debug());
    // Whatever happens, the recording leaves the session, so its memory is freed.
    const bool kept = keep_recording_on_disk(*session->shared()) && set_recording_aside(*session->shared(), true);
    if (!kept) set_recording_aside(*session->shared(), false);
    const std::string message = error_message(items.error());
    send_event(EngineEvent{EngineEvent::Warning{
        kept ? fmt::format("The recording could not be saved ({}); it will be recovered on next start.", message)
             : fmt::format("The recording could not be saved ({}), and it could not be kept for recovery.", message)}});
    send_event(EngineEvent{EngineEvent::Status{status()}});
}

// ---------------------------------------------------------------------------------------------
// A failed session

void Engine::handle_pipeline_failure(const std::string& failure) {
    std::lock_guard operation(operation_lock_);
    std::shared_ptr<Pipeline> session;
    {
        auto slot = running_pipeline_.lock();
        // Gone already, or taken over by a stop.
        if (!*slot || !(*slot)->error()) return;
        session = std::move(*slot);
    }
    session->stop();
    const bool recording_saved = finish_stopped_session(*session);

    // An encoder named by the failure is not offered again for this FFmpeg.
    if (auto blamed = classify_ffmpeg_failure(session->encoders(), failure)) {
        const ToolsStatus report = probe_ffmpeg();
        if (report.ffmpeg) {
            spdlog::warn("Marking the {} encoder as failed after: {}", *blamed, short_failure_text(failure));
            mark_encoder_failed(encoder_tests_, *report.ffmpeg, *blamed);
        }
    }

    // Displays that are gone; a failed listing counts as none connected.
    std::vector<std::string> connected;
    if (auto listed = capture_backend()->displays())
        for (const DisplayInfo& display : *listed) connected.push_back(display.id);
    std::vector<std::string> missing;
    for (const CapturedDisplay& display : session->displays())
        if (std::find(connected.begin(), connected.end(), display.id) == connected.end())
            missing.push_back(display.name);
    const bool some_lost = !missing.empty() && missing.size() < session->displays().size();

    // Lost displays restart every time; anything else once between two user starts.
    const bool restart = some_lost || restart_count_.fetch_add(1) == 0;
    if (!restart) {
        *last_error_.lock() = failure;
        send_event(EngineEvent{EngineEvent::CaptureStopped{failure}});
        send_event(EngineEvent{EngineEvent::Status{status()}});
        return;
    }

    auto started = start_capture_session();
    if (!started) {
        std::string text = fmt::format("{} Restarting failed: {}", failure, error_message(started.error()));
        *last_error_.lock() = text;
        send_event(EngineEvent{EngineEvent::CaptureStopped{std::move(text)}});
        send_event(EngineEvent{EngineEvent::Status{status()}});
        return;
    }

    std::string description;
    if (some_lost) {
        description =
            fmt::format("{} disconnected, so capture restarted with the other displays", join_texts(missing, ", "));
    } else if ((*started)->encoders() == session->encoders()) {
        description = "restarted";
    } else {
        description = fmt::format("restarted with the {} encoder", join_texts(distinct((*started)->encoders()), " + "));
    }
    send_event(EngineEvent{EngineEvent::Warning{
        fmt::format("Capture stopped unexpectedly ({}); {}. The replay buffer starts again from now.{}",
                    short_failure_text(failure), description,
                    recording_saved ? " The recording up to that point was saved; start a new one if needed." : "")}});
}

}  // namespace kivo
