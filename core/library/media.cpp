/*
 * Builds the ffprobe and FFmpeg command lines for a media file and turns ffprobe's JSON answer
 * into a MediaProbe. A probe runs from probe_command through run_to_completion to
 * parse_probe_output, while probe_written_media tries the MP4 header first and starts ffprobe only
 * when that yields nothing. The three thumbnail functions start no process: they return a Command
 * that the caller has to run. No state is kept between calls.
 */
#include "core/library/media.hpp"

#include <cmath>

#include "core/base/fsutil.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/library/media_internal.hpp"
#include "core/library/mp4_header.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// FFmpeg and ffprobe read an input named "file:" and an absolute path as that file, never as another
// protocol ("concat:...") or an option ("-x").
std::string input_url(const fs::path& media) {
    std::error_code ignored;
    // With the error_code overload a failed lookup of the working folder does not throw; it gives
    // an empty path.
    const fs::path absolute = media.is_absolute() ? media : fs::absolute(media, ignored);
    // The path's bytes go in as they are, without percent-encoding, because FFmpeg takes what
    // follows "file:" literally: "/tmp/a b.mp4" becomes "file:/tmp/a b.mp4".
    return "file:" + absolute.native();
}

}  // namespace

Command probe_command(std::string_view ffprobe, const fs::path& media) {
    // -show_entries limits the answer to what read_stream and read_format pick out, so a new field
    // has to be added both here and there.
    Command command{std::string(ffprobe),
                    {"-v", "error", "-show_entries", "format=duration:stream=codec_type,width,height", "-of", "json",
                     input_url(media)}};
    command.in = Stdio::Null;
    return command;
}

namespace {

// ffprobe's answer, as far as a probe needs it.
struct ProbeStream {
    // Each value may be absent from the answer; an audio stream, for one, has no width or height.
    std::optional<std::string> codec_type;
    std::optional<std::uint32_t> width, height;
};
struct ProbeOutput {
    std::vector<ProbeStream> streams;
    // Kept as text because ffprobe writes the duration as a JSON string, such as "12.480000";
    // parse_probe_output converts it.
    std::optional<std::string> duration;  // of `format`
};

JsonResult<ProbeStream> read_stream(JsonReader& reader) {
    ProbeStream out;
    // Makes the reader for one numeric field. The inner function holds a reference to a member of
    // `out`, so it must not outlive this call.
    const auto optional_u32 = [](std::optional<std::uint32_t>& field) {
        return [&field](auto& s) {
            return assign(read_json_optional(s, [](auto& x) { return read_json_u32(x); }), field);
        };
    };
    const JsonField fields[] = {
        json_field("codec_type",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& x) { return read_json_string(x); }),
                                     out.codec_type);
                   }),
        json_field("width", optional_u32(out.width)),
        json_field("height", optional_u32(out.height)),
    };
    KIVO_JSON_TRY(read_json_record(reader, {"struct Stream", "struct Stream with 3 elements"}, fields));
    return out;
}

JsonStatus read_format(JsonReader& reader, std::optional<std::string>& duration) {
    const JsonField fields[] = {
        json_field("duration",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& x) { return read_json_string(x); }), duration);
                   }),
    };
    return read_json_record(reader, {"struct Format", "struct Format with 1 element"}, fields);
}

}  // namespace

// Errors come in a fixed order: malformed JSON first, then a missing video stream. A missing
// duration or picture size is no error and leaves 0.
Result<MediaProbe> parse_probe_output(std::string_view json, const fs::path& media) {
    auto answer = read_json_document(json, [](JsonReader& reader) -> JsonResult<ProbeOutput> {
        ProbeOutput out;
        const JsonField fields[] = {
            JsonField{"streams",
                      [&](JsonReader& s) {
                          // Streams are appended in the order of the answer, which the search for
                          // the first video stream below relies on.
                          return read_json_list(
                              s, [&](JsonReader& e) { return assign(read_stream(e), out.streams.emplace_back()); });
                      },
                      nullptr},
            JsonField{"format",
                      [&](JsonReader& s) -> JsonStatus {
                          auto is_null = s.read_null();
                          if (!is_null.ok()) return std::move(is_null).error();
                          // A null "format" counts as one without a duration, so the probe can
                          // still succeed.
                          if (*is_null) return {};
                          return read_format(s, out.duration);
                      },
                      nullptr},
        };
        KIVO_JSON_TRY(read_json_record(reader, {"struct Output", "struct Output with 2 elements"}, fields));
        return out;
    });
    if (!answer.ok()) return json_error_to_app_error(std::move(answer).error());
    const std::vector<ProbeStream>& streams = answer->streams;
    const std::optional<std::string>& duration = answer->duration;

    // An empty optional is unequal to any text, so a stream without a codec_type is passed over
    // here and in the audio check.
    const auto video =
        std::find_if(streams.begin(), streams.end(), [](const ProbeStream& s) { return s.codec_type == "video"; });
    if (video == streams.end()) return AppError::invalid(utf8_lossy(media.native()) + " has no video stream.");
    MediaProbe probe;
    if (duration) {
        // Text that is not a number, infinity and NaN all leave the duration at 0. A negative
        // number is kept; thumbnail_seek_position turns it into 0.
        if (const auto value = parse_double(*duration); value && std::isfinite(*value)) probe.duration_seconds = *value;
    }
    probe.width = video->width.value_or(0);
    probe.height = video->height.value_or(0);
    probe.has_audio =
        std::any_of(streams.begin(), streams.end(), [](const ProbeStream& s) { return s.codec_type == "audio"; });
    return probe;
}

Result<MediaProbe> probe_media(std::string_view ffprobe, const fs::path& media) {
    KIVO_ASSIGN_OR_RETURN(ProcessOutput output, run_to_completion(probe_command(ffprobe, media)));
    return parse_probe_output(output.out, media);
}

Result<MediaProbe> probe_written_media(std::string_view ffprobe, const fs::path& media) {
    // An empty result is not an error, only the signal to ask ffprobe. read_mp4_header does not
    // check who wrote the file, so a file found on disk should not be passed here.
    if (auto header = read_mp4_header(media)) return *header;
    return probe_media(ffprobe, media);
}

std::string thumbnail_seek_position(double duration_seconds) {
    // A length of 93.4 gives 9.34 and so "9.340"; a length of -5 gives -0.5 and so "0.000".
    const double seek = duration_seconds * 0.1;
    // `!(seek > 0)` also catches NaN.
    return format_decimal(!(seek > 0.0) ? 0.0 : seek, 3);
}

// -ss stands before -i, so FFmpeg jumps to a key frame near the position and decodes only from
// there, rather than from the start. The height of -2 keeps the aspect ratio and rounds to an even
// number: 1920x1080 becomes 480x270.
Command thumbnail_command(std::string_view ffmpeg, const fs::path& input, const fs::path& target,
                          double duration_seconds) {
    // One decoding thread: a still needs a frame or two, so the decoder's own threads only add
    // start-up work; stills are made side by side instead, one per processor.
    // clang-format off
    Command command{std::string(ffmpeg),
                    {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-threads", "1",
                     "-ss", thumbnail_seek_position(duration_seconds), "-i", input_url(input),
                     "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", "-update", "1", target.native()}};
    // clang-format on
    command.in = Stdio::Null;
    return command;
}

// The options before -i apply to the input and those after it to the still, so their order
// matters. With key frames at 0, 1 and 2 seconds and a length of 15, the position is 1.5 and the
// still is the frame at 1, whose time is then -0.5.
Command keyframe_thumbnail_command(std::string_view ffmpeg, const fs::path& input, const fs::path& target,
                                   double duration_seconds) {
    // Seeking without the exact trim lands on the key frame at or before the position, and that
    // is the first frame the decoder gives when it skips every other frame. It lies before the
    // position, so its time is negative: it is passed through, not dropped for its time.
    Command command{std::string(ffmpeg),
                    {"-hide_banner",
                     "-loglevel",
                     "error",
                     "-nostats",
                     "-y",
                     "-threads",
                     "1",
                     "-skip_frame",
                     "nokey",
                     "-noaccurate_seek",
                     "-ss",
                     thumbnail_seek_position(duration_seconds),
                     "-an",
                     "-sn",
                     "-dn",
                     "-i",
                     input_url(input),
                     "-frames:v",
                     "1",
                     "-fps_mode",
                     "passthrough",
                     "-vf",
                     "scale=480:-2",
                     "-q:v",
                     "4",
                     "-update",
                     "1",
                     target.native()}};
    // FFmpeg reads key commands from its standard input; with none attached it cannot take input
    // meant for this program.
    command.in = Stdio::Null;
    return command;
}

Command segment_thumbnail_command(std::string_view ffmpeg, std::string_view segment, std::uint32_t video_stream,
                                  const fs::path& target) {
    // A name in the working folder is read as that file, never as another protocol or an option.
    const bool address = segment.starts_with("http://");
    // clang-format off
    Command command{std::string(ffmpeg),
                    {"-hide_banner", "-loglevel", "error", "-nostats", "-y",
                     "-threads", "1", "-protocol_whitelist", address ? "http,tcp" : "file",
                     "-skip_frame", "nokey", "-an", "-sn", "-dn",
                     "-i", address ? std::string(segment) : "file:" + std::string(segment),
                     "-map", "0:v:" + std::to_string(video_stream), "-frames:v", "1", "-fps_mode", "passthrough",
                     "-vf", "scale=480:-2", "-q:v", "4", "-update", "1", target.native()}};
    // clang-format on
    command.in = Stdio::Null;
    return command;
}

}  // namespace kivo
