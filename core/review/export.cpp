/*
 * Turns a byte target into a video bit rate and encodes again at a lower rate while the file is
 * too big. The source is probed first, because its duration and audio streams decide the budget;
 * that budget is then refused, or capped by the source's own rate, before FFmpeg starts. Encoding
 * goes to a hidden file beside the destination, renamed into place once its size fits. The
 * destination check has to come before folders are created or processes started, and the path
 * guards have to exist before the first attempt, because a failed attempt relies on them for
 * cleanup.
 */
#include "core/review/export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fsutil.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/capture/encoder.hpp"
#include "core/library/media.hpp"
#include "core/review/export_internal.hpp"
#include "core/review/export_pass.hpp"

namespace kivo {

namespace fs = std::filesystem;

// ---- Texts --------------------------------------------------------------------------------------

namespace export_size {

// The unrounded value picks the format, so 9,960,000 bytes gives "10.0 MB" while 10,000,000 bytes
// gives "10 MB".
std::string size_text(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1'000'000.0;
    return mb >= 10.0 ? fmt::format("{:.0f} MB", mb) : fmt::format("{:.1f} MB", mb);
}

// Rounding comes before the choice of format, so 59.5 seconds becomes 60 and reads "1:00 min", not
// "60 s". A negative or NaN duration fails the comparison and reads "0 s".
std::string duration_text(double seconds) {
    const double rounded = std::round(seconds);
    const std::uint64_t s = rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
    if (s <= 59) return fmt::format("{} s", s);
    return fmt::format("{}:{:02} min", s / 60, s % 60);
}

}  // namespace export_size

// ---- Files --------------------------------------------------------------------------------------

void remove_path(const fs::path& path) {
    std::error_code ec;
    // The status is that of the link itself. Following it would send a link to a folder into
    // remove_all instead of plain removal.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!ec && fs::is_directory(status))
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
}

// Placing the staging file in the destination's own folder keeps the final rename on one file
// system, and the ULID keeps two exports to the same name apart.
Result<fs::path> export_staging_path(const fs::path& destination) {
    fs::path parent = destination.parent_path();
    // A bare file name such as "clip.mp4" has no parent, and create_directories needs a real
    // folder to work on.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return AppError::io_errno(ec.value());
    const fs::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") return AppError::invalid(std::string(kExportNotAFile));
    return parent / fmt::format(".{}.{}.part", utf8_lossy(name.native()), new_ulid_string());
}

Result<fs::path> make_export_work_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path base = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return AppError::io_errno(ec.value());
    // A name that is already taken (by anyone) is never used: another ULID is drawn instead.
    for (int tries = 0;; ++tries) {
        fs::path folder = base / ("plova-export-" + new_ulid_string());
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        // Only a taken name is worth another draw; a missing permission or a full disk would fail
        // the same way again. The bound ends the loop after 17 calls of mkdir.
        if (errno != EEXIST || tries >= 16) return AppError::io_errno(errno);
    }
}

// ---- Probe and numbers ----------------------------------------------------------------------------

std::optional<double> parse_frame_rate(std::string_view text) {
    // Without a slash, find returns npos and substr takes the whole text, so "25" is read as 25
    // over 1.
    const std::size_t slash = text.find('/');
    const auto numerator = parse_double(text.substr(0, slash));
    const auto denominator =
        slash == std::string_view::npos ? std::optional<double>(1.0) : parse_double(text.substr(slash + 1));
    if (!numerator || !denominator) return std::nullopt;
    const double rate = *numerator / *denominator;
    // "30000/1001" gives about 29.97. "0/0" gives NaN and "30/0" gives infinity; both end here as
    // no rate, so the caller can try another field.
    if (!std::isfinite(rate) || !(rate > 0.0)) return std::nullopt;
    return rate;
}

bool has_libx264(const std::vector<std::string>& encoders) {
    return std::find(encoders.begin(), encoders.end(), "libx264") != encoders.end();
}

namespace {

// The ffprobe arguments (after the program) of the export probe.
std::vector<std::string> export_probe_arguments(const fs::path& source) {
    return {"-v",  "error", "-show_entries", "format=duration:stream=codec_type,height,avg_frame_rate,r_frame_rate",
            "-of", "json",  source.native()};
}

struct ProbeStream {
    std::optional<std::string> codec_type;
    std::optional<std::uint32_t> height;
    std::optional<std::string> avg_frame_rate;
    std::optional<std::string> r_frame_rate;
};

template <class Source>
JsonStatus read_optional_text(Source& s, std::optional<std::string>& out) {
    return assign(read_json_optional(s, [](auto& x) { return read_json_string(x); }), out);
}

JsonResult<ProbeStream> read_probe_stream(JsonReader& reader) {
    ProbeStream out;
    // The field readers write into `out` by reference, so a key that is absent simply leaves its
    // optional empty.
    const JsonField fields[] = {
        json_field("codec_type", [&](auto& s) { return read_optional_text(s, out.codec_type); }),
        json_field("height",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& x) { return read_json_u32(x); }), out.height);
                   }),
        json_field("avg_frame_rate", [&](auto& s) { return read_optional_text(s, out.avg_frame_rate); }),
        json_field("r_frame_rate", [&](auto& s) { return read_optional_text(s, out.r_frame_rate); }),
    };
    KIVO_JSON_TRY(read_json_record(reader, {"struct Stream", "struct Stream with 4 elements"}, fields));
    return out;
}

}  // namespace

// Works in two steps: the JSON is read into plain optional texts, then the values are interpreted.
// A malformed document is an error, while an unreadable duration or frame rate just leaves the
// default in the probe.
Result<ExportProbe> read_export_probe(std::string_view json) {
    struct Output {
        std::vector<ProbeStream> streams;
        std::optional<std::string> duration;
    };
    auto answer = read_json_document(json, [](JsonReader& reader) -> JsonResult<Output> {
        Output out;
        const JsonField format_fields[] = {
            json_field("duration", [&](auto& s) { return read_optional_text(s, out.duration); }),
        };
        const JsonField fields[] = {
            JsonField{"streams",
                      [&](JsonReader& s) {
                          return read_json_list(s, [&](JsonReader& e) {
                              return assign(read_probe_stream(e), out.streams.emplace_back());
                          });
                      },
                      nullptr},
            JsonField{"format",
                      [&](JsonReader& s) {
                          return read_json_record(s, {"struct Format", "struct Format with 1 element"}, format_fields);
                      },
                      nullptr},
        };
        KIVO_JSON_TRY(read_json_record(reader, {"struct Output", "struct Output with 2 elements"}, fields));
        return out;
    });
    if (!answer.ok()) return json_error_to_app_error(std::move(answer).error());

    ExportProbe probe;
    // An unparsable duration leaves 0, which makes export_to_size fall back to the duration stored
    // with the item.
    if (answer->duration)
        if (const auto value = parse_double(*answer->duration)) probe.duration = *value;
    for (const ProbeStream& stream : answer->streams) {
        if (stream.codec_type == "audio") ++probe.audio_streams;
        // Audio streams are all counted, but the first video stream alone sets height and rate.
        // That is the stream the filter graph takes as "[0:v:0]", so a later video stream must not
        // overwrite these values.
        if (stream.codec_type != "video" || probe.has_video) continue;
        probe.has_video = true;
        probe.height = stream.height.value_or(0);
        if (stream.avg_frame_rate) probe.fps = parse_frame_rate(*stream.avg_frame_rate);
        // The average rate is preferred; r_frame_rate steps in when the average is absent or
        // unusable, for example "0/0".
        if (!probe.fps && stream.r_frame_rate) probe.fps = parse_frame_rate(*stream.r_frame_rate);
    }
    return probe;
}

// Holds back 2% and 32768 bytes of the target, then spreads the rest over the duration, which must
// be above 0. For 10,000,000 bytes and 60 s: 9,767,232 bytes are left, or about 1302.3 kbit/s;
// audio takes 96 and video gets about 1206.3. A tiny target is clamped to a total of 0, so video
// comes out at 0 or below and the caller refuses it.
ExportBudget export_budget(std::uint64_t target, double duration, bool has_audio) {
    ExportBudget budget;
    budget.total = std::max(static_cast<double>(target) * 0.98 - 32768.0, 0.0) * 8.0 / duration / 1000.0;
    if (has_audio) {
        const double t = budget.total;
        budget.audio = t >= 1500 ? 128 : t >= 800 ? 96 : t >= 400 ? 64 : t >= 250 ? 48 : 32;
    }
    budget.video = budget.total - budget.audio;
    return budget;
}

// The inverse of export_budget at its lowest rates: 132000 bit/s is 100 kbit/s of video plus the
// 32 that a total below 250 gives to audio. For 60 s with audio this is (990000 + 32768) / 0.98,
// rounded up to 1,043,641 bytes. A change to the reserve or the lowest audio rate there must be
// made here too.
std::uint64_t least_export_size(double duration, bool has_audio) {
    const double rate = has_audio ? 132000.0 : 100000.0;
    return static_cast<std::uint64_t>(std::ceil((rate * duration / 8.0 + 32768.0) / 0.98));
}

namespace {

// Converting an out-of-range double to an integer is undefined in C++, so NaN and negatives become
// 0 and large values stop at the maximum before the cast.
std::uint32_t floor_u32(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(std::floor(value));
}

}  // namespace

std::uint32_t source_capped_rate(std::uint32_t video_kbps, std::uint64_t source_bytes, double duration,
                                 std::uint32_t audio_kbps) {
    // The source's total rate less the audio rate chosen for the export. A source of 6,000,000
    // bytes over 60 s holds 800 kbit/s; with 96 for audio, a planned 1206 drops to 704. The cap
    // can only lower the rate.
    const double held = static_cast<double>(source_bytes) * 8.0 / duration / 1000.0 - audio_kbps;
    return std::min(video_kbps, floor_u32(std::max(held, static_cast<double>(kMinExportVideoKbps))));
}

// An attempt at 1206 that gave 11,000,000 bytes for a target of 10,000,000 is followed by one at
// 1041. The upper bound of one less matters when `size` is small or 0, where the quotient grows
// without limit, and the test for 0 keeps the unsigned subtraction from wrapping.
std::uint32_t next_export_rate(std::uint32_t video_kbps, std::uint64_t target, std::uint64_t size) {
    const std::uint32_t scaled =
        floor_u32(video_kbps * (static_cast<double>(target) / static_cast<double>(size)) * 0.95);
    return std::min(scaled, video_kbps > 0 ? video_kbps - 1 : 0);
}

namespace {

// The probed file as an export result.
Result<ExportResult> export_result(std::string_view ffprobe, const fs::path& file) {
    KIVO_ASSIGN_OR_RETURN(const MediaProbe probe, probe_media(ffprobe, file));
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return AppError::io_errno(ec.value());
    return ExportResult{file, static_cast<std::uint64_t>(size), probe.width, probe.height, probe.duration_seconds};
}

}  // namespace

// ---- The export ---------------------------------------------------------------------------------

namespace {

// Refuses a destination that is the item's file or another file the library keeps (library.json,
// its copy, another item's media) by its normal absolute path, or, when it exists, by being the
// same file (a symbolic or hard link to one).
Status check_destination(Library& library, const LibraryItem& item, const fs::path& destination) {
    std::vector<fs::path> kept = {item.path, library.root() / "library.json", library.root() / "library.json.bak"};
    {
        KIVO_ASSIGN_OR_RETURN(Library::Guard index, library.lock_loaded());
        for (const LibraryItem& other : index.view().items) kept.push_back(other.path);
    }
    const fs::path normal = destination.lexically_normal();
    struct stat dest {};
    // stat follows symbolic links, so a destination that links to a kept file shows that file's
    // device and inode.
    const bool exists = ::stat(destination.c_str(), &dest) == 0;
    for (const fs::path& path : kept) {
        std::error_code ec;
        // Comparing paths also covers kept files that do not exist yet, such as a library.json.bak
        // that was never written, where there is no inode to compare.
        if (fs::absolute(path, ec).lexically_normal() == normal) return AppError::invalid(std::string(kExportSameFile));
        struct stat other {};
        if (exists && ::stat(path.c_str(), &other) == 0 && other.st_dev == dest.st_dev && other.st_ino == dest.st_ino)
            return AppError::invalid(std::string(kExportSameFile));
    }
    return {};
}

Result<std::uint64_t> file_size_of(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return AppError::io_errno(ec.value());
    return static_cast<std::uint64_t>(size);
}

}  // namespace

// Gives callers the very test that export_to_size makes, so both accept and refuse the same paths.
Status check_export_destination(Library& library, const LibraryItem& item, const fs::path& destination) {
    return check_destination(library, item, destination);
}

Result<ExportResult> export_to_size(Library& library, std::string_view item_id, std::uint64_t target,
                                    const fs::path& destination_in, const ExportProgressFn& progress_fn) {
    KIVO_ASSIGN_OR_RETURN(const LibraryItem item, library.get_item(item_id));
    const LibraryTools tools = library.tools();
    if (!tools.ffmpeg || !tools.ffprobe) return AppError::ffmpeg_missing();
    if (destination_in.empty()) return AppError::io_custom(IoKind::InvalidInput, "cannot make an empty path absolute");
    std::error_code ec;
    // Two-pass encoding runs FFmpeg in another working folder, where a relative output path would
    // lead somewhere else.
    const fs::path destination = fs::absolute(destination_in, ec);
    if (ec) return AppError::io_errno(ec.value());
    KIVO_TRY(check_destination(library, item, destination));

    Command probe_run(*tools.ffprobe, export_probe_arguments(item.path));
    probe_run.in = Stdio::Null;
    KIVO_ASSIGN_OR_RETURN(const ProcessOutput probe_output, run_to_completion(std::move(probe_run)));
    KIVO_ASSIGN_OR_RETURN(const ExportProbe probe, read_export_probe(probe_output.out));
    if (!probe.has_video) return AppError::invalid(utf8_lossy(item.path.native()) + " has no video stream.");

    // The file's own duration wins over the stored one. Whichever is used must be finite and above
    // 0, since the rates below divide by it.
    const double duration = probe.duration > 0.0 ? probe.duration : item.duration_seconds;
    if (!std::isfinite(duration) || !(duration > 0.0)) return AppError::invalid(std::string(kExportUnknownDuration));

    const bool has_audio = probe.audio_streams > 0;
    const ExportBudget budget = export_budget(target, duration, has_audio);
    // The unrounded rate is compared, so once this passes, rounding down still gives at least 100.
    if (budget.video < kMinExportVideoKbps)
        return AppError::invalid(
            fmt::format("A {} video cannot fit in {}: it needs at least {}. Trim it or choose a larger size.",
                        export_size::duration_text(duration), export_size::size_text(target),
                        export_size::size_text(least_export_size(duration, has_audio))));
    std::uint32_t k = floor_u32(budget.video);

    ExportAttempt attempt;
    // libx264 is preferred whenever it is listed, because two passes can plan the bits over the
    // whole video; the chooser is asked only without it.
    attempt.two_pass = has_libx264(tools.encoders);
    if (attempt.two_pass) {
        attempt.encoder = "libx264";
    } else {
        if (!tools.encoder_chooser) return AppError::no_encoder();
        KIVO_ASSIGN_OR_RETURN(attempt.encoder, tools.encoder_chooser());
    }
    attempt.encoder_plan = encoder_args(attempt.encoder, tools.quality, 60);

    KIVO_ASSIGN_OR_RETURN(const fs::path staging, export_staging_path(destination));
    // Removes a half-written file on each return from here on. After the final rename the name no
    // longer exists, so the removal finds nothing.
    const TempPathGuard staging_guard(staging);
    std::optional<TempPathGuard> work_guard;
    if (attempt.two_pass) {
        KIVO_ASSIGN_OR_RETURN(attempt.work_dir, make_export_work_dir());
        work_guard.emplace(attempt.work_dir);
    }
    KIVO_ASSIGN_OR_RETURN(const std::uint64_t source_bytes, file_size_of(item.path));
    k = source_capped_rate(k, source_bytes, duration, budget.audio);

    attempt.ffmpeg = *tools.ffmpeg;
    attempt.source = item.path;
    attempt.staging = staging;
    attempt.audio_kbps = budget.audio;
    attempt.audio_streams = probe.audio_streams;
    attempt.source_height = probe.height;
    attempt.source_fps = probe.fps;
    attempt.duration = duration;

    ExportProgress progress;
    progress.report = progress_fn;
    // Each round encodes the source afresh into the same staging file. A size equal to the target
    // counts as a fit.
    for (int number = 1;; ++number) {
        attempt.video_kbps = k;
        // An attempt starts with both values equal, so its first report is measured from where the
        // previous attempt stopped.
        progress.last = progress.base;
        KIVO_TRY(run_export_attempt(attempt, progress));
        KIVO_ASSIGN_OR_RETURN(const std::uint64_t size, file_size_of(staging));
        if (size <= target) break;
        const std::uint32_t next = next_export_rate(k, target, size);
        // Ends when the attempts are used up or the next rate would fall under the minimum. The
        // destination has not been touched at this point.
        if (number >= kExportAttempts || next < kMinExportVideoKbps)
            return AppError::invalid(fmt::format(
                "Could not get this video under {} (the smallest attempt was still too big). Trim it or choose a "
                "larger size.",
                export_size::size_text(target)));
        k = next;
        // The next attempt shares out only what is left of the bar: if the first one reached 0.99,
        // the second moves from 0.99 towards 0.9999.
        progress.base = progress.last;
    }

    // On POSIX the rename replaces an existing file in one step, so readers see the old video or
    // the complete new one.
    fs::rename(staging, destination, ec);
    if (ec) return AppError::io_errno(ec.value());
    // Pass progress stops short of 1.0, which is kept for the moment the file is in place.
    if (progress.last < 1.0 && progress_fn) progress_fn(1.0);
    return export_result(*tools.ffprobe, destination);
}

}  // namespace kivo
