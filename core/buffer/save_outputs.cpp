/*
 * Takes buffered segments through to finished files: wait until the segment list reaches a moment,
 * trim it to the newest part, check the drive, then give FFmpeg a concat list of file names or
 * loopback URLs. A run reads its list from the work folder and writes temporary files beside the
 * final paths; they are renamed only after success and removed after a failure. export_cut joins
 * one copy run with separate crop runs and withdraws finished outputs when a later one fails. The
 * wait shares the clock origin, segment list and failure text with the session, and the code here
 * holds those locks one at a time.
 */
#include "core/buffer/save_outputs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/fsutil.hpp"
#include "core/base/fsutil_internal.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/save_outputs_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Appends to the whole name, so "clip.mp4" becomes "clip.mp4.tmp" in the same folder. Staying in
// that folder keeps the later rename on one drive.
fs::path temporary_path(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

// For cleanup on paths that may not exist; an error here must not replace the one that led to the
// cleanup.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// FFmpeg runs in the work folder, so a relative output path would land there while the rename
// looks for it here; absolute paths mean the same file to both.
fs::path absolute_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // When the current folder cannot be resolved the path is used as given.
    return ec ? path : absolute;
}

// "-y" lets FFmpeg overwrite a temporary file left by an earlier run instead of refusing it.
std::vector<std::string> media_run_start() { return {"-hide_banner", "-loglevel", "error", "-nostats", "-y"}; }

// FFmpeg applies output options to the next output path, so this comes last in each output's
// group, after its maps and codecs. The format is named because ".tmp" does not tell FFmpeg which
// one to write; "+faststart" puts the index at the front of the file.
void append_output_tail(std::vector<std::string>& args, const fs::path& tmp) {
    for (const char* arg : {"-movflags", "+faststart", "-f", "mp4"}) args.emplace_back(arg);
    args.push_back(tmp.string());
}

// Writes "concat-{ULID}.txt" into the work folder: one entry per line. An entry holding a line
// break would add lines of its own, so none may.
Result<std::string> write_concat_list(const fs::path& work_dir, const std::vector<std::string>& entries) {
    std::string content;
    for (const std::string& entry : entries) {
        // An empty entry is refused as well, since its blank line would name no segment.
        if (entry.find_first_of("\r\n") != std::string::npos || entry.empty())
            return AppError::invalid("A segment name cannot be used in a concat list.");
        content += entry;
        content += '\n';
    }
    // A new ULID for each list keeps two saves in the same session folder from overwriting or
    // deleting each other's list.
    std::string name = "concat-" + new_ulid_string() + ".txt";
    // The work folder is a session folder that a stop may remove meanwhile: it is never made here.
    // Read once by the FFmpeg run started next and removed after it: not synced to the disk.
    KIVO_TRY(write_atomic_unsynced(work_dir / name, content, Parents::MustExist));
    // The bare name is enough, because FFmpeg runs with the work folder as its current folder.
    return name;
}

// The current folder is what makes the list name and the plain segment names inside it resolve.
// Only an error is passed on; the output of a successful run is dropped.
Status run_in(const fs::path& ffmpeg, const fs::path& work_dir, std::vector<std::string> args) {
    Command command(ffmpeg.string(), std::move(args));
    command.cwd = work_dir;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    auto run = run_to_completion(std::move(command));
    if (!run) return std::move(run).error();
    return {};
}

// Renames every temporary file into place, in order. At the first failure it removes every
// temporary file and every output already renamed, so the outputs appear all or none.
Status rename_all(const std::vector<fs::path>& finals) {
    for (std::size_t i = 0; i < finals.size(); ++i) {
        std::error_code ec;
        fs::rename(temporary_path(finals[i]), finals[i], ec);
        if (ec) {
            for (std::size_t j = 0; j < finals.size(); ++j) {
                remove_quietly(temporary_path(finals[j]));
                // Only outputs before the failing one were put there by this call. If the second
                // of three renames fails, all three temporary files and the first output go, while
                // files already standing at the second and third paths stay.
                if (j < i) remove_quietly(finals[j]);
            }
            return AppError::io_errno(ec.value());
        }
    }
    return {};
}

}  // namespace

// Uses the monotonic clock, so a change of the system time does not shift the moment a save waits
// for.
double capture_clock(const PipelineShared& shared) {
    const MonotonicInstant origin = *shared.clock_origin.lock();
    const MonotonicInstant now = MonotonicClock::now();
    if (origin > now) return 0.0;
    return std::chrono::duration<double>(now - origin).count();
}

// The deadline starts 3 s away and moves with each accepted segment, up to 12 s after the start.
// With segments accepted at 2 s and 4 s it goes from 3 to 5 to 7; one accepted at 10 s would give
// 13, which the ceiling cuts to 12.
Status segment_wait(PipelineShared& shared, double t) {
    // Null when the buffer is on disk; the loop then sleeps between reads, as no arrival can wake
    // it.
    MemStore* store = shared.storage ? shared.storage->store.get() : nullptr;
    const auto started = MonotonicClock::now();
    const auto ceiling = started + kSegmentWaitCeiling;
    auto deadline = started + kSegmentWaitLimit;
    // What was listed before the wait began is no progress.
    refresh_segments(shared, false);
    std::optional<std::uint64_t> remembered = shared.segment_lock.lock()->last_index;
    bool progressed = false;
    while (true) {
        // Counted before the list is read, so an arrival during the read is not slept through.
        const std::uint64_t seen = store ? memstore_arrivals(*store) : 0;
        // The recording's part writes are left to the session's housekeeping.
        refresh_segments(shared, false);
        const auto now = MonotonicClock::now();
        {
            auto state = shared.segment_lock.lock();
            const double newest_end = state->segments.empty() ? 0.0 : state->segments.back().end;
            // Tested before the failure text, so a session that failed after covering the moment
            // still succeeds. For a moment of 20 s an end at 19.9995 is enough and one at 19.99 is
            // not.
            if (newest_end >= t - kMomentTolerance) return {};
            if (state->last_index != remembered) {
                remembered = state->last_index;
                progressed = true;
                deadline = std::min(now + kSegmentWaitLimit, ceiling);
            }
        }
        {
            auto failure = shared.failure.lock();
            if (*failure) return AppError::ffmpeg(**failure);
        }
        // The time was taken after the list was read, so a segment that arrived during the last
        // sleep has already been counted, and has moved the deadline, before the wait gives up.
        if (now >= deadline) {
            // The wanted moment is not covered yet, but FFmpeg is making progress.
            if (progressed) return {};
            return AppError::ffmpeg(std::string(kSegmentStalled));
        }
        const auto wake = std::min(now + kSegmentWaitPoll, deadline);
        if (store) {
            // Passing the earlier count makes an arrival since then end the wait at once.
            memstore_wait_arrival(*store, seen, wake);
        } else {
            std::this_thread::sleep_until(wake);
        }
    }
}

Status segment_wait(Pipeline& session) {
    PipelineShared& shared = *session.shared();
    // The moment is fixed once, before waiting. Read again in the loop, it would keep moving ahead
    // of the newest segment.
    return segment_wait(shared, capture_clock(shared));
}

TrimmedRange trim_range(const std::vector<SegmentEntry>& segments, double seconds) {
    double covered = 0.0;
    std::size_t k = segments.size();
    while (k > 0 && seconds - kTailTolerance > covered) {
        --k;
        const double length = segments[k].end - segments[k].start;
        covered += length > 0.0 ? length : 0.0;  // also for a length that is not a number
    }
    TrimmedRange range;
    if (seconds > covered + kShortfallTolerance) {
        range.shortfall = covered;
        return range;
    }
    // May be empty without a shortfall, when nothing is buffered and at most half a second was
    // wanted; concat_save then refuses the empty entry list.
    range.segments.assign(segments.begin() + static_cast<std::ptrdiff_t>(k), segments.end());
    return range;
}

Status disk_space_verdict(std::optional<std::uint64_t> free, std::uint64_t needed, std::string_view label) {
    if (!free) return {};
    // The sum stops at the largest value instead of wrapping, as a wrapped sum would make a huge
    // need look small and pass.
    const std::uint64_t wanted = needed > std::numeric_limits<std::uint64_t>::max() - kSpareDiskBytes
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : needed + kSpareDiskBytes;
    if (*free >= wanted) return {};
    return AppError::invalid(fmt::format(
        "Not enough disk space for {}: it needs about {} and {} is free on that drive (Kivo keeps {} spare). Free "
        "some space or choose a shorter length.",
        label, size_text(needed), size_text(*free), size_text(kSpareDiskBytes)));
}

Status disk_space_check(const fs::path& folder, std::uint64_t needed, std::string_view label) {
    return disk_space_verdict(free_space(folder), needed, label);
}

std::vector<std::string> segment_names(const std::vector<SegmentEntry>& segments) {
    std::vector<std::string> names;
    names.reserve(segments.size());
    for (const SegmentEntry& segment : segments) names.push_back(segment.name);
    return names;
}

std::size_t still_segment(const std::vector<SegmentEntry>& segments) {
    if (segments.empty()) return 0;
    const double origin = segments.front().start;
    // Positions count from the clip's first segment, because listed times run on the session's
    // clock and rarely begin at 0.
    const double length = segments.back().end - origin;
    // `!(length > 0)` also catches NaN.
    const double position = !(length > 0.0) ? 0.0 : std::round(length * 100.0) / 1000.0;
    // Starts ascend, so the last match wins. Ten 2 s segments from 100 to 120 give a position of
    // 2.0, and the segment starting at 102 (index 1) is chosen; the small margin absorbs
    // floating-point error in the subtraction.
    std::size_t chosen = 0;
    for (std::size_t k = 1; k < segments.size(); ++k)
        if (segments[k].start - origin <= position + 1e-6) chosen = k;
    return chosen;
}

std::vector<std::string> segment_url(const std::optional<MemStorage>& storage, const std::vector<std::string>& names) {
    std::vector<std::string> entries;
    entries.reserve(names.size());
    for (const std::string& name : names) {
        // A name that segment_index does not accept stays a file name even with an in-memory
        // buffer, so one list can mix URLs and files. Order is kept, since it becomes the playing
        // order.
        if (storage && segment_index(name))
            entries.push_back(memstore_url(storage->port, storage->store_id, name));
        else
            entries.push_back(name);
    }
    return entries;
}

// All outputs share one run, so the segments are read once however many files are written.
// Everything is checked before the list is written, so a refused call leaves no file behind.
Status concat_save(const fs::path& ffmpeg, const fs::path& work_dir, const std::vector<std::string>& entries,
                   const std::vector<OutputFile>& outputs) {
    if (entries.empty()) return AppError::invalid(std::string(kNothingToSave));
    for (const OutputFile& output : outputs)
        if (!output.video.is_copy()) return AppError::invalid("A cropped output cannot be copied as it is.");
    std::vector<fs::path> finals;
    for (const OutputFile& output : outputs) finals.push_back(absolute_path(output.path));

    KIVO_ASSIGN_OR_RETURN(const std::string list_name, write_concat_list(work_dir, entries));

    std::vector<std::string> args = media_run_start();
    // The whitelist is an input option and has to stand before the "-i" it applies to.
    for (const char* arg : {"-protocol_whitelist", kConcatProtocols.data(), "-i"}) args.emplace_back(arg);
    // "concatf" joins the listed pieces end to end, so FFmpeg sees a single input, number 0 in the
    // maps below.
    args.push_back("concatf:" + list_name);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].video.kind == VideoSource::Kind::CopyStream) {
            // The "?" makes audio optional; without it a recording with no sound would fail the
            // run.
            args.insert(args.end(), {"-map", fmt::format("0:v:{}", outputs[i].video.stream), "-map", "0:a?"});
        } else {
            // Names every stream, because FFmpeg by default picks just one of each kind.
            args.insert(args.end(), {"-map", "0"});
        }
        args.insert(args.end(), {"-c", "copy"});
        append_output_tail(args, temporary_path(finals[i]));
    }

    Status run = run_in(ffmpeg, work_dir, std::move(args));
    // Removed before the result is looked at, so a failed run leaves no list either.
    remove_quietly(work_dir / list_name);
    if (!run) {
        for (const fs::path& final_path : finals) remove_quietly(temporary_path(final_path));
        return run;
    }
    return rename_all(finals);
}

// Two 1920x1080 tiles at x 1920 and 3840 have a bounding box 3840 wide and 1080 high, which gives
// the layout "0_0|1920_0" and the pad size 3840:1080. The suffix follows a comma, so it must hold
// at least one filter.
std::string crop_filter(const std::vector<Tile>& tiles, std::string_view suffix) {
    if (tiles.size() == 1) {
        const Tile& t = tiles.front();
        return fmt::format("[0:v]crop={}:{}:{}:{},{}[vout]", t.width, t.height, t.x, t.y, suffix);
    }
    const std::size_t n = tiles.size();
    std::uint64_t x0 = std::numeric_limits<std::uint64_t>::max(), y0 = x0, x1 = 0, y1 = 0;
    for (const Tile& t : tiles) {
        x0 = std::min<std::uint64_t>(x0, t.x);
        y0 = std::min<std::uint64_t>(y0, t.y);
        // Widened before adding, so the right and bottom edges cannot wrap in a narrower type.
        x1 = std::max<std::uint64_t>(x1, std::uint64_t{t.x} + t.width);
        y1 = std::max<std::uint64_t>(y1, std::uint64_t{t.y} + t.height);
    }
    std::string split_labels, stack_labels, layout;
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < n; ++i) {
        split_labels += fmt::format("[s{}]", i);
        stack_labels += fmt::format("[c{}]", i);
        if (i > 0) layout += '|';
        // Offsets are relative to the box's corner, which is the smallest x and y, so they cannot
        // go below zero.
        layout += fmt::format("{}_{}", tiles[i].x - x0, tiles[i].y - y0);
    }
    // A label can feed only one filter, so the picture is split into one copy for each tile.
    std::string graph = fmt::format("[0:v]split={}{}", n, split_labels);
    for (std::size_t i = 0; i < n; ++i) {
        const Tile& t = tiles[i];
        graph += fmt::format(";[s{0}]crop={1}:{2}:{3}:{4}[c{0}]", i, t.width, t.height, t.x, t.y);
    }
    graph += fmt::format(";{}xstack=inputs={}:layout={}:fill=black,pad={}:{}:0:0:black,{}[vout]", stack_labels, n,
                         layout, x1 - x0, y1 - y0, suffix);
    return graph;
}

namespace {

// One cropped output in a run of its own. Leaves nothing behind when it fails.
Status crop_save(const fs::path& ffmpeg, const fs::path& work_dir, const std::vector<std::string>& entries,
                 const OutputFile& output, const fs::path& final_path, const ReencodeProvider& provider) {
    if (!provider) return AppError::invalid("No encoder was given for a cropped output.");
    if (output.video.tiles.empty()) return AppError::invalid("A cropped output needs at least one display.");
    // Asked after the tile check, so an output that cannot be cropped costs no encoder plan.
    KIVO_ASSIGN_OR_RETURN(const EncoderPlan plan, provider());
    if (entries.empty()) return AppError::invalid(std::string(kNothingToSave));
    KIVO_ASSIGN_OR_RETURN(const std::string list_name, write_concat_list(work_dir, entries));

    std::vector<std::string> args = media_run_start();
    // Global arguments go before the input, the plan's other arguments after the maps, where they
    // apply to the output.
    args.insert(args.end(), plan.global_args.begin(), plan.global_args.end());
    for (const char* arg : {"-protocol_whitelist", kConcatProtocols.data(), "-i"}) args.emplace_back(arg);
    args.push_back("concatf:" + list_name);
    args.insert(args.end(), {"-filter_complex", crop_filter(output.video.tiles, plan.filter_suffix), "-map", "[vout]",
                             "-map", "0:a?"});
    args.insert(args.end(), plan.args.begin(), plan.args.end());
    // Passthrough keeps the source's frame times, with no frame repeated or dropped to reach a
    // constant rate, so the picture stays in step with the copied audio.
    args.insert(args.end(), {"-fps_mode", "passthrough", "-c:a", "copy"});
    const fs::path tmp = temporary_path(final_path);
    append_output_tail(args, tmp);

    Status run = run_in(ffmpeg, work_dir, std::move(args));
    remove_quietly(work_dir / list_name);
    if (!run) {
        remove_quietly(tmp);
        return run;
    }
    std::error_code ec;
    fs::rename(tmp, final_path, ec);
    if (ec) {
        remove_quietly(tmp);
        return AppError::io_errno(ec.value());
    }
    return {};
}

}  // namespace

Status export_cut(const fs::path& ffmpeg, const fs::path& work_dir, const std::vector<std::string>& entries,
                  const std::vector<OutputFile>& outputs, const ReencodeProvider& provider) {
    std::vector<OutputFile> copies;
    for (const OutputFile& output : outputs)
        if (output.video.is_copy()) copies.push_back(output);

    Status result;
    // Copies go first, so a failed copy ends the export before any encoding starts. The check
    // keeps FFmpeg from being started with no output.
    if (!copies.empty()) result = concat_save(ffmpeg, work_dir, entries, copies);
    for (const OutputFile& output : outputs) {
        if (!result) break;
        if (output.video.is_copy()) continue;
        result = crop_save(ffmpeg, work_dir, entries, output, absolute_path(output.path), provider);
    }
    if (!result) {
        // Covers every requested path, including outputs not reached yet, so a file that stood at
        // one of them before the call goes too.
        for (const OutputFile& output : outputs) remove_quietly(absolute_path(output.path));
    }
    return result;
}

Result<std::vector<SnapshotPreview>> split_per_display(const fs::path& ffmpeg, const fs::path& folder,
                                                       std::string_view id, const fs::path& input,
                                                       const std::vector<CapturedDisplay>& displays) {
    if (!is_ulid(id)) return AppError::invalid("A snapshot id must be a ULID.");
    if (displays.empty()) return std::vector<SnapshotPreview>{};
    // FFmpeg runs in this folder, so both the input and the outputs are made absolute first.
    const fs::path base = absolute_path(folder);
    std::vector<fs::path> finals;
    std::vector<std::string> args = media_run_start();
    args.insert(args.end(), {"-i", absolute_path(input).string()});
    // Display i is taken from video stream i, so the displays must be in the order of the file's
    // streams.
    for (std::size_t i = 0; i < displays.size(); ++i) {
        finals.push_back(base / fmt::format("{}-view-{}.mp4", id, i));
        args.insert(args.end(), {"-map", fmt::format("0:v:{}", i), "-map", "0:a?", "-c", "copy"});
        append_output_tail(args, temporary_path(finals.back()));
    }
    Status run = run_in(ffmpeg, base, std::move(args));
    if (!run) {
        for (const fs::path& final_path : finals) remove_quietly(temporary_path(final_path));
        return std::move(run).error();
    }
    KIVO_TRY(rename_all(finals));
    std::vector<SnapshotPreview> previews;
    // Built after the renames, so each preview names a file already in place.
    for (std::size_t i = 0; i < displays.size(); ++i) previews.push_back({displays[i].id, displays[i].name, finals[i]});
    return previews;
}

}  // namespace kivo
