// Saving clips from the replay buffer and adding finished files to the library.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/engine/engine.hpp"
#include "core/base/error.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/save_plan.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/base/ulid.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::chrono::nanoseconds since(MonotonicInstant start) { return MonotonicClock::now() - start; }

}  // namespace

Result<EncoderPlan> Engine::reencode_plan() {
    const Settings current = settings();
    const ToolsStatus report = probe_ffmpeg();
    KIVO_ASSIGN_OR_RETURN(EncoderChoice choice, choose_encoder(encoder_tests_, report, current.encoder));
    return encoder_args(choice.encoder, current.quality, current.fps);
}

Result<LibraryItem> Engine::save_clip(std::optional<std::uint32_t> seconds,
                                      std::optional<std::vector<std::string>> displays, SaveClipTimings* timings) {
    const std::shared_ptr<Pipeline> session = current_pipeline();
    if (!session) return AppError::not_capturing();

    const std::uint32_t wanted = seconds ? *seconds : settings_.lock()->clipSeconds;
    if (wanted == 0) return AppError::invalid("A clip must be at least 1 second long.");

    KIVO_ASSIGN_OR_RETURN(std::vector<std::size_t> chosen,
                          pick_save_displays(session->displays(), displays.value_or(std::vector<std::string>{})));
    const std::vector<SaveOutput> outputs =
        output_plan(session->displays(), session->separate_displays(), session->tiles(), chosen);

    std::vector<SavedFile> files;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::string id = new_ulid_string();
        KIVO_ASSIGN_OR_RETURN(fs::path path, library_.media_path(ItemKind::Clip, id, "mp4"));
        files.push_back({std::move(id), std::move(path)});
    }
    if (files.empty()) return AppError::invalid("Nothing to save to.");

    if (auto failure = session->error()) return AppError::ffmpeg(std::move(*failure));
    PipelineShared& shared = *session->shared();
    if (shared.stopping.load()) return AppError::not_capturing();

    // Wait until FFmpeg has closed the segment in which the request arrived.
    const MonotonicInstant wait_start = MonotonicClock::now();
    const double requested_clock = capture_clock(shared);
    // A buffer that cannot hold the clip even after the wait is refused now, not a wait later.
    KIVO_TRY(precheck_clip_length(shared, static_cast<double>(wanted), requested_clock));
    KIVO_TRY(segment_wait(shared, requested_clock));
    const MonotonicInstant write_start = MonotonicClock::now();
    // A stop that began meanwhile removes the session folder: the save is over, not failed.
    auto stopped = [&] {
        std::error_code ec;
        return shared.stopping.load() || !fs::is_directory(session->session_dir(), ec);
    };
    if (stopped()) return AppError::not_capturing();

    const fs::path first = files.front().path;
    SegmentRequest request;
    request.cover = SegmentRequest::Cover::Exactly;
    request.seconds = static_cast<double>(wanted);
    request.folder = first.has_parent_path() ? first.parent_path() : first;
    request.label = "this clip";
    KIVO_ASSIGN_OR_RETURN(PinnedSegments pinned, pin_segments(shared, request));
    if (timings) timings->clip_end = pinned.segments.back().end;

    Status written;
    {
        const SegmentPin pin = std::move(pinned.pin);
        std::vector<std::string> entries;
        entries.reserve(pinned.segments.size());
        for (const std::string& name : segment_names(pinned.segments))
            entries.push_back(session->segment_location(name));
        std::vector<OutputFile> targets;
        for (std::size_t i = 0; i < outputs.size(); ++i) targets.push_back({outputs[i].video, files[i].path});
        written =
            export_cut(shared.ffmpeg, session->session_dir(), entries, targets, [this] { return reencode_plan(); });
    }
    if (!written && stopped()) return AppError::not_capturing();
    KIVO_TRY(std::move(written));
    const MonotonicInstant library_start = MonotonicClock::now();

    KIVO_ASSIGN_OR_RETURN(std::vector<LibraryItem> items,
                          add_saved_items(ItemKind::Clip, files, output_labels(outputs), std::nullopt));
    for (const LibraryItem& item : items) send_event(EngineEvent{EngineEvent::ClipSaved{item.clone()}});
    if (timings) {
        timings->requested = wait_start;
        timings->requested_clock = requested_clock;
        timings->segment_wait = write_start - wait_start;
        timings->writing = library_start - write_start;
        timings->library = since(library_start);
    }
    if (items.empty()) return AppError::invalid("Nothing was saved.");
    return std::move(items.front());
}

Result<std::vector<LibraryItem>> Engine::add_saved_items(ItemKind kind, const std::vector<SavedFile>& files,
                                                         const std::vector<std::string>& labels,
                                                         const std::optional<std::string>& title) {
    // One base title for all files of a save, so they show the same time.
    const std::string base = title ? *title : default_title(kind);
    std::vector<Library::NewItem> adds;
    // The files were just written from the buffer's segments by FFmpeg's MP4 writer.
    for (std::size_t i = 0; i < files.size(); ++i)
        adds.push_back({files[i].id, files[i].path, saved_item_title(labels, i, title, base), true});
    // All or none: a save that is tried again (a recording stays in its session after a failed
    // add) must not find the first displays listed already under ids it no longer uses.
    auto items = library_.add_items(kind, std::move(adds));
    if (!items) {
        for (const SavedFile& file : files) {
            std::error_code ignored;
            fs::remove(file.path, ignored);
        }
        return std::move(items).error();
    }
    return std::move(*items);
}

}  // namespace kivo
