// Turning buffered segments into files: waiting for the segment that covers the present moment,
// picking the newest segments that cover a length, checking free disk space, naming the segments
// for FFmpeg, and running FFmpeg over a concat list (stream copy, or a crop and re-encode when only
// some displays of a combined picture are wanted). The program never reads the segments itself:
// FFmpeg reads them through "concatf" from the session folder or from the loopback store.
//
// Every file is written under "<path>.tmp" and renamed into place only after FFmpeg succeeded; the
// outputs of one call are written all or none.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/review_records.hpp"
#include "core/buffer/segments.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/encoder.hpp"

namespace kivo {

// A segment ending this close before the wanted moment still covers it.
inline constexpr double kTailTolerance = 0.05;
// A segment ending this close before the present moment still holds it: only the rounding of the
// listed times, so a clip never ends before the moment it was asked for.
inline constexpr double kMomentTolerance = 0.001;
// A buffer this much shorter than the wanted length is still accepted.
inline constexpr double kShortfallTolerance = 0.5;
// How long FFmpeg may take to close a new segment.
inline constexpr std::chrono::seconds kSegmentWaitLimit{3};
// The longest a wait goes on while FFmpeg keeps closing segments that do not reach the moment yet
// (FFmpeg running behind the clock).
inline constexpr std::chrono::seconds kSegmentWaitCeiling{12};
// How often a wait reads the segment list when nothing wakes it sooner.
inline constexpr std::chrono::milliseconds kSegmentWaitPoll{10};

inline constexpr std::string_view kNothingToSave = "There is nothing to save yet.";
inline constexpr std::string_view kSegmentStalled = "FFmpeg did not close a segment in time; capture may be stalled.";
// The protocols a concat run may open: the list file, the segment files, the loopback store.
inline constexpr std::string_view kConcatProtocols = "concatf,concat,file,subfile,http,tcp";

// Which picture goes into an output file.
struct VideoSource {
    enum class Kind { CopyAll, CopyStream, Crop };

    Kind kind = Kind::CopyAll;
    std::uint32_t stream = 0;  // CopyStream: the video stream copied (with every audio stream)
    std::vector<Tile> tiles;   // Crop: the parts of the source picture cut out and stacked

    static VideoSource copy_all() { return {}; }
    static VideoSource copy_stream(std::uint32_t index) { return {Kind::CopyStream, index, {}}; }
    static VideoSource crop(std::vector<Tile> tiles) { return {Kind::Crop, 0, std::move(tiles)}; }
    bool is_copy() const noexcept { return kind != Kind::Crop; }

    bool operator==(const VideoSource&) const = default;
};

// One file to write; FFmpeg writes "<path>.tmp" first.
struct OutputFile {
    VideoSource video;
    std::filesystem::path path;

    bool operator==(const OutputFile&) const = default;
};

// Answers the encoder plan for a cropped output; asked once per cropped output, never for copies.
using ReencodeProvider = std::function<Result<EncoderPlan>()>;

// The newest segments that cover a length, or, when they cannot, the seconds all of them cover.
struct TrimmedRange {
    std::vector<SegmentEntry> segments;
    std::optional<double> shortfall;  // present: the buffer is too short; the seconds available
};

// Seconds on the session's FFmpeg clock now; 0 while its origin lies in the future.
double capture_clock(const PipelineShared& shared);

// Waits until the newest listed segment ends at or after `t` (less the moment tolerance), reading
// the list itself as soon as something new arrives (the in-memory store wakes it) or every poll
// interval (disk). Every segment accepted meanwhile gives FFmpeg another wait limit, up to the
// ceiling. Fails with the session's failure text when it has one, or with the stall message when
// no segment was accepted for the whole wait limit; a wait that saw segments arrive but ran out of
// time succeeds with what there is.
Status segment_wait(PipelineShared& shared, double t);
// The same for a running session, at the present moment of its clock.
Status segment_wait(Pipeline& session);

// The newest segments that cover `seconds` within the tail tolerance (a segment whose end lies
// before its start counts as 0 s). A buffer short of `seconds` by more than the shortfall tolerance
// gives the shortfall; one short by less is taken whole.
TrimmedRange trim_range(const std::vector<SegmentEntry>& segments, double seconds);

// Fails with Invalid when the drive of `folder` has less than `needed` plus the spare free; passes
// when the free space cannot be measured. `label` names what is being saved ("this clip").
Status disk_space_check(const std::filesystem::path& folder, std::uint64_t needed, std::string_view label);

std::vector<std::string> segment_names(const std::vector<SegmentEntry>& segments);

// Which of a clip's segments (oldest first, each opening with its one key frame) holds the key
// frame that is the clip's thumbnail: the last one starting at or before a tenth of the clip's
// length, the position to the millisecond as a thumbnail's seek gives it. 0 for no segments.
std::size_t still_segment(const std::vector<SegmentEntry>& segments);

// One FFmpeg run that stream-copies the concat of `entries` into every output (CopyAll: every
// stream; CopyStream i: video stream i and all audio). Runs in `work_dir`, where the concat list
// "concat-{ULID}.txt" lives for the run. Invalid for no entries, for an entry that would break the
// list's lines, and for a cropped output.
Status concat_save(const std::filesystem::path& ffmpeg, const std::filesystem::path& work_dir,
                   const std::vector<std::string>& entries, const std::vector<OutputFile>& outputs);

// The filter graph that cuts the tiles out of input 0's picture and, for two or more, stacks them
// at their places inside their bounding box (black elsewhere), ending in `suffix` and "[vout]".
// `tiles` must not be empty.
std::string crop_filter(const std::vector<Tile>& tiles, std::string_view suffix);

// Writes every output: all copies in one concat_save run, then each cropped output in a run of its
// own with the provider's encoder. On any failure no output is left under its final name.
Status export_cut(const std::filesystem::path& ffmpeg, const std::filesystem::path& work_dir,
                  const std::vector<std::string>& entries, const std::vector<OutputFile>& outputs,
                  const ReencodeProvider& provider);

// Splits a file with one video stream per display into "{id}-view-{i}.mp4" files in `folder`, each
// with display i's video and all audio. `id` is used in file names, so it must be a ULID.
Result<std::vector<SnapshotPreview>> split_per_display(const std::filesystem::path& ffmpeg,
                                                       const std::filesystem::path& folder, std::string_view id,
                                                       const std::filesystem::path& input,
                                                       const std::vector<CapturedDisplay>& displays);

}  // namespace kivo
