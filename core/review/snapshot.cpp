/*
 * Makes review snapshots from the running buffer and keeps their folder small.
 * take_buffer_snapshot gathers the session, tools and spared id from the engine and hands them to
 * take_snapshot, which waits for the newest segment, pins and copies the segments, writes the
 * layout, probes the copy and makes the media. The snapshot id ties it together: it starts the
 * name of every file, so cleaning up after a failure or pruning an old snapshot means deleting by
 * prefix. Pruning comes after the last step that can fail, so a failed attempt does not cost an
 * older snapshot.
 */
#include "core/review/snapshot.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/engine/engine.hpp"
#include "core/library/media.hpp"
#include "core/review/layout.hpp"
#include "core/review/snapshot_internal.hpp"
#include "core/review/snapshot_media.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// The length of a ULID in its text form, which is what new_ulid_string gives each snapshot.
constexpr std::size_t kSnapshotIdLength = 26;

using Clock = std::chrono::steady_clock;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Letters and digits alone leave no room for a slash or a dot, so an id cannot lead out of the
// snapshot folder. The fixed length also means no id is the beginning of another, which deleting
// by prefix relies on.
Status check_snapshot_id(std::string_view id) {
    if (id.size() != kSnapshotIdLength || !std::all_of(id.begin(), id.end(), is_ascii_alnum))
        return AppError::invalid(std::string(kUnknownSnapshot));
    return {};
}

std::vector<std::string> list_snapshots(const fs::path& folder) {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || name.size() < 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) continue;
        // The id check on the stem sorts out the other videos: "{id}-view-1.mp4" ends in ".mp4"
        // too, but its stem is longer than 26 characters.
        std::string stem = name.substr(0, name.size() - 4);
        if (check_snapshot_id(stem)) ids.push_back(std::move(stem));
    }
    return ids;
}

namespace {

// Deletes every file of one snapshot. The id must have passed the id check.
void remove_snapshot(const fs::path& folder, std::string_view id) { remove_files_with_prefix(folder, id); }

}  // namespace

void prune_snapshots(const fs::path& folder, std::optional<std::string_view> spare) {
    std::vector<std::string> ids = list_snapshots(folder);
    std::sort(ids.begin(), ids.end());
    if (ids.size() <= kKeptSnapshots) return;
    // Writing the condition as a sum avoids an unsigned subtraction. With five sorted ids and two
    // to keep, i runs over 0, 1 and 2, the three oldest. A spared id among them is kept in
    // addition to the newest two, so three can remain.
    for (std::size_t i = 0; i + kKeptSnapshots < ids.size(); ++i) {
        if (spare && ids[i] == *spare) continue;
        remove_snapshot(folder, ids[i]);
    }
}

std::string snapshot_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long offset = local.tm_gmtoff;
    // Works on the absolute offset and prints the sign separately, so that neither hours nor
    // minutes come out negative. An offset of -12600 s gives 210 minutes and prints as "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
}

Result<ReviewSnapshot> take_snapshot(Pipeline& session, const fs::path& ffmpeg, const fs::path& ffprobe,
                                     const fs::path& folder, std::uint32_t limit,
                                     const std::optional<std::string>& spare, SnapshotTimings* timings,
                                     const SnapshotProgress& progress, SnapshotMediaSource* media_later) {
    // With `media_later` the drawing step does not happen here, so progress counts to 3 instead of
    // 4.
    const int steps = static_cast<int>(std::size(kSnapshotSteps)) - (media_later ? 1 : 0);
    const auto step = [&](int number) {
        if (progress) progress(kSnapshotSteps[number - 1], number, steps);
    };
    // What was on the screen is for the user's eyes only.
    KIVO_TRY(create_private_folder(folder));
    const std::string id = new_ulid_string();
    const fs::path video = folder / (id + ".mp4");
    // Read before the wait, while capture goes on, so the copy may turn out longer than this
    // figure; the larger of the two is reported at the end.
    const double buffered = session.buffer_stats().buffered_seconds;

    // Asked before the stopping flag, so that a session that has failed answers with its own
    // failure text rather than with "not capturing".
    if (auto failure = session.error()) return AppError::ffmpeg(std::move(*failure));
    PipelineShared& shared = *session.shared();
    if (shared.stopping.load()) return AppError::not_capturing();
    const Clock::time_point wait_start = Clock::now();
    step(1);
    // Must come before the segments are chosen: the newest footage can only be copied once its
    // segment has been closed.
    KIVO_TRY(segment_wait(shared, capture_clock(shared)));

    const Clock::time_point copy_start = Clock::now();
    step(2);
    // The segments within the replay length in force now, cut to the limit.
    SegmentRequest request;
    request.cover = SegmentRequest::Cover::AtMost;
    request.seconds = static_cast<double>(limit);
    request.min_seconds = kMinSnapshotSeconds;
    request.folder = video.parent_path();
    request.label = "Zuradi";
    KIVO_ASSIGN_OR_RETURN(PinnedSegments chosen, pin_segments(shared, request));
    Status copied;
    {
        // The pin is moved into this block so that it lasts exactly as long as the copy: the
        // segments stay pinned while FFmpeg reads them and are released before the slower probing
        // and drawing.
        const SegmentPin pin = std::move(chosen.pin);
        std::vector<std::string> entries;
        for (const std::string& name : segment_names(chosen.segments))
            entries.push_back(session.segment_location(name));
        copied = export_cut(shared.ffmpeg, session.session_dir(), entries, {OutputFile{VideoSource::copy_all(), video}},
                            [] { return Result<EncoderPlan>(AppError::invalid(std::string(kSnapshotCopiesAsIs))); });
    }
    // Checked outside the block, when the pin is already released.
    KIVO_TRY(std::move(copied));

    const Clock::time_point probe_start = Clock::now();
    step(3);
    // A single display has nothing to be split from, so it counts as not separate even when the
    // session captures displays separately.
    const bool separate = session.separate_displays() && session.displays().size() >= 2;
    const Layout layout{session.displays(), separate, session.tiles()};
    // Only the video has been made under this id so far, so it alone is deleted. The later
    // failures use remove_snapshot, since by then there are more files.
    if (Status written = write_layout(layout_path(folder, id), layout); !written) {
        std::error_code ignored;
        fs::remove(video, ignored);
        return std::move(written).error();
    }
    auto probe = probe_media(ffprobe.string(), video);
    if (!probe) {
        remove_snapshot(folder, id);
        return std::move(probe).error();
    }
    const double duration = probe->duration_seconds;

    const Clock::time_point media_start = Clock::now();
    ReviewSnapshot snapshot;
    if (separate) {
        auto previews = split_per_display(ffmpeg, folder, id, video, session.displays());
        if (!previews) {
            remove_snapshot(folder, id);
            return std::move(previews).error();
        }
        snapshot.previews = std::move(*previews);
        for (const CapturedDisplay& display : session.displays()) snapshot.displays.push_back(display.name);
    }

    // The source holds copies of all that the media needs, session labels included, so
    // make_snapshot_media_parts can run without the session.
    if (media_later) {
        *media_later = SnapshotMediaSource{
            ffmpeg, folder, id, video, duration, session.audio_labels(), session.app_track_labels()};
    } else {
        step(4);
        SnapshotMediaFiles media = make_snapshot_media(ffmpeg, folder, id, video, duration, session.audio_labels(),
                                                       session.app_track_labels());
        snapshot.audio = std::move(media.audio);
        snapshot.filmstrip = std::move(media.filmstrip);
    }

    // Runs when the new snapshot is complete. Its id is the newest in text order, so it is among
    // those kept.
    prune_snapshots(folder, spare ? std::optional<std::string_view>(*spare) : std::nullopt);

    snapshot.id = id;
    snapshot.path = video;
    snapshot.duration_seconds = duration;
    snapshot.created_at = snapshot_timestamp();
    // Keeps the reported buffer from being shorter than the video: with 58 s read before the wait
    // and a copy of 59 s, it answers 59.
    snapshot.buffered_seconds = std::max(duration, buffered);
    snapshot.limit_seconds = limit;
    if (timings) {
        timings->wait = copy_start - wait_start;
        timings->copy = probe_start - copy_start;
        timings->probe = media_start - probe_start;
        timings->media = Clock::now() - media_start;
    }
    return snapshot;
}

// Leaves timings, progress and `media_later` at their defaults, so the media is finished before
// this answers.
Result<ReviewSnapshot> take_snapshot(Pipeline& session, const SnapshotRequest& request) {
    return take_snapshot(session, request.ffmpeg, request.ffprobe, request.folder, request.limit, request.spare);
}

Result<ReviewSnapshot> take_buffer_snapshot(Engine& engine, std::uint32_t limit, SnapshotTimings* timings,
                                            const SnapshotProgress& progress, SnapshotMediaSource* media_later) {
    // The shared pointer is held to the end of the call, so the pipeline outlives the snapshot
    // even if the engine lets go of it meanwhile.
    const std::shared_ptr<Pipeline> session = engine.current_pipeline();
    if (!session) return AppError::not_capturing();
    const ToolsStatus tools = engine.tools();
    if (!tools.ffmpeg || !tools.ffprobe) return AppError::ffmpeg_missing();
    std::optional<std::string> spare;
    if (auto kept = engine.kept_snapshot()) spare = kept->id;
    return take_snapshot(*session, *tools.ffmpeg, *tools.ffprobe, engine.review_dir(), limit, spare, timings, progress,
                         media_later);
}

SnapshotMaker snapshot_maker() {
    return [](Pipeline& session, const SnapshotRequest& request) { return take_snapshot(session, request); };
}

}  // namespace kivo
