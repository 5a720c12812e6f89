// Saving clips from the replay buffer and adding finished files to the library.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/save_plan.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/engine/engine.hpp"
#include "core/library/media.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::chrono::nanoseconds since(MonotonicInstant start) { return MonotonicClock::now() - start; }

// A still that takes longer is given up (the library step then makes the thumbnail itself), so a
// save never waits on it for ever.
constexpr std::chrono::seconds kStillTimeLimit{20};

// Thumbnails of a save are made from the segment holding the clip's thumbnail key frame (see
// still_segment), one FFmpeg per copied output (a cropped output's thumbnail is made from the
// written file later), side by side with the wait and the writing.
struct Stills {
    std::string segment;  // the segment they are made from; empty: none started
    // One per file; by the time `runs` is joined, a still that could not be made is removed and
    // its entry reset, so the library step makes that thumbnail itself.
    std::vector<std::optional<fs::path>> paths;
    std::vector<std::jthread> runs;

    // Runs begun from a segment that turned out not to be the one, with their stills: left to end
    // on their own (a run's entry moves with its list) and removed last.
    std::vector<std::vector<std::optional<fs::path>>> missed_paths;
    std::vector<std::jthread> missed_runs;

    Stills() = default;
    Stills(const Stills&) = delete;
    Stills& operator=(const Stills&) = delete;
    ~Stills() {
        drop();
        missed_runs.clear();
        for (const auto& list : missed_paths)
            for (const auto& still : list)
                if (still) ::unlink(still->c_str());
    }

    void start(const Pipeline& session, const std::string& name, const std::vector<SaveOutput>& outputs,
               const std::vector<Engine::SavedFile>& files, Library& library) {
        // Moving a list keeps its entries where the runs write them.
        missed_paths.push_back(std::move(paths));
        for (std::jthread& run : runs) missed_runs.push_back(std::move(run));
        runs.clear();
        paths = {};
        segment = name;
        paths.assign(files.size(), std::nullopt);
        const std::string input = session.segment_location(name);
        for (std::size_t i = 0; i < outputs.size() && i < files.size(); ++i) {
            const VideoSource& video = outputs[i].video;
            if (!video.is_copy()) continue;
            auto path = library.new_still_path(files[i].id);
            if (!path) continue;
            Command command =
                segment_thumbnail_command(session.shared()->ffmpeg.native(), input,
                                          video.kind == VideoSource::Kind::CopyStream ? video.stream : 0, *path);
            command.cwd = session.session_dir();
            command.out = Stdio::Null;
            command.err = Stdio::Pipe;
            std::optional<fs::path>& still = paths[i];
            still = std::move(*path);
            try {
                runs.emplace_back([command = std::move(command), &still] {
                    std::error_code ec;
                    const bool made =
                        run_to_completion(command, kStillTimeLimit).ok() && fs::is_regular_file(*still, ec);
                    if (!made) {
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

    // Waits for the runs; what they made stays.
    void finish() { runs.clear(); }

    // Waits for the runs and removes what they made (the library step renames what it takes).
    void drop() {
        runs.clear();
        for (auto& still : paths)
            if (still) ::unlink(still->c_str());
        paths.clear();
        segment.clear();
    }
};

// The segment a clip asked for at `moment` will most likely take its thumbnail from, guessed
// before the segment holding the moment is listed: the segments listed now followed by ones as
// long as the newest until the moment, cut as the save cuts them. None while that would be a
// segment not listed yet.
std::optional<std::string> expected_still_segment(PipelineShared& shared, double moment, double seconds) {
    std::vector<SegmentEntry> segments = shared.segment_lock.lock()->segments;
    if (segments.empty()) return std::nullopt;
    const std::size_t listed = segments.size();
    const SegmentEntry& newest = segments.back();
    const double length = newest.end - newest.start;
    if (!(length >= 0.25 && length <= 10.0)) return std::nullopt;
    for (int added = 0; segments.back().end < moment - kMomentTolerance; ++added) {
        if (added > 10) return std::nullopt;
        const SegmentEntry& last = segments.back();
        segments.push_back({std::string(), last.index + 1, last.end, last.end + length, 0});
    }
    const double buffer = shared.buffer_seconds ? static_cast<double>(shared.buffer_seconds->load()) : seconds;
    const TrimmedRange range = trim_range(segments, std::min(seconds, buffer > 0 ? buffer : seconds));
    if (range.shortfall || range.segments.empty()) return std::nullopt;
    const SegmentEntry& chosen = range.segments[still_segment(range.segments)];
    if (chosen.index > segments[listed - 1].index) return std::nullopt;
    return chosen.name;
}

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

    // Wait until FFmpeg has closed the segment in which the request arrived. The thumbnails are
    // begun meanwhile from the segment they will most likely come from.
    const MonotonicInstant wait_start = MonotonicClock::now();
    const double requested_clock = capture_clock(shared);
    // A buffer that cannot hold the clip even after the wait is refused now, not a wait later.
    KIVO_TRY(precheck_clip_length(shared, static_cast<double>(wanted), requested_clock));
    Stills stills;
    if (const auto expected = expected_still_segment(shared, requested_clock, static_cast<double>(wanted)))
        stills.start(*session, *expected, outputs, files, library_);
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
        // A guess that missed is made again from the right segment, while the pin keeps it.
        if (!pinned.segments.empty()) {
            const std::string& still_from = pinned.segments[still_segment(pinned.segments)].name;
            if (stills.segment != still_from) stills.start(*session, still_from, outputs, files, library_);
        }
        std::vector<std::string> entries;
        entries.reserve(pinned.segments.size());
        for (const std::string& name : segment_names(pinned.segments))
            entries.push_back(session->segment_location(name));
        std::vector<OutputFile> targets;
        for (std::size_t i = 0; i < outputs.size(); ++i) targets.push_back({outputs[i].video, files[i].path});
        written =
            export_cut(shared.ffmpeg, session->session_dir(), entries, targets, [this] { return reencode_plan(); });
        stills.finish();
    }
    if (!written && stopped()) return AppError::not_capturing();
    KIVO_TRY(std::move(written));
    const MonotonicInstant library_start = MonotonicClock::now();

    KIVO_ASSIGN_OR_RETURN(std::vector<LibraryItem> items,
                          add_saved_items(ItemKind::Clip, files, output_labels(outputs), std::nullopt, stills.paths));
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
                                                         const std::optional<std::string>& title,
                                                         std::vector<std::optional<fs::path>> stills) {
    // One base title for all files of a save, so they show the same time.
    const std::string base = title ? *title : default_title(kind);
    std::vector<Library::NewItem> adds;
    // The files were just written from the buffer's segments by FFmpeg's MP4 writer.
    for (std::size_t i = 0; i < files.size(); ++i)
        adds.push_back({files[i].id, files[i].path, saved_item_title(labels, i, title, base), true});
    // All or none: a save that is tried again (a recording stays in its session after a failed
    // add) must not find the first displays listed already under ids it no longer uses.
    // Each caller announces the new items with its clipSaved or recordingSaved event, which the
    // page takes as the library's change too: no libraryChanged beside it.
    auto items = library_.add_items(kind, std::move(adds), std::move(stills), false);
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
