/*
 * Builds the ffprobe and ffmpeg command lines for a media file and turns ffprobe's JSON into a
 * MediaProbe. probe_media runs the probe command and passes its output to parse_probe_output,
 * which reads it strictly and then picks out the video stream. The thumbnail command is only built
 * here, and the caller supplies the duration that sets its seek position. The functions share no
 * state.
 */
#include "kivo/media.hpp"

#include <cmath>

#include "kivo/fsutil.hpp"
#include "kivo/text.hpp"
#include "strict_json.hpp"

namespace kivo {

namespace fs = std::filesystem;

Command probe_command(std::string_view ffprobe, const fs::path& media) {
    // The entries requested here must match the field names parse_probe_output looks up; a field
    // left out here reads as absent there.
    Command command{std::string(ffprobe),
                    {"-v", "error", "-show_entries", "format=duration:stream=codec_type,width,height", "-of",
                     "json", media.native()}};
    command.in = Stdio::Null;
    return command;
}

Result<MediaProbe> parse_probe_output(std::string_view json, const fs::path& media) {
    using namespace strict_json;
    struct Stream {
        std::optional<std::string> codec_type;
        std::optional<std::uint32_t> width, height;
    };
    std::vector<Stream> streams;
    std::optional<std::string> duration;
    try {
        const nlohmann::json top = parse(json);
        const Record output(top, "Output", {"streams", "format"});
        if (const auto* list = output.find("streams")) {
            if (!list->is_array()) invalid_type(*list, "a sequence");
            for (const auto& value : *list) {
                const Record record(value, "Stream", {"codec_type", "width", "height"});
                Stream stream;
                // Absent and null both give none, but a negative, fractional or too large number
                // fails the whole parse.
                auto optional_u32 = [&](std::string_view name) -> std::optional<std::uint32_t> {
                    const auto* member = record.find(name);
                    if (!member || member->is_null()) return std::nullopt;
                    return read_unsigned<std::uint32_t>(*member, "u32");
                };
                if (const auto* type = record.find("codec_type"); type && !type->is_null())
                    stream.codec_type = read_string(*type);
                stream.width = optional_u32("width");
                stream.height = optional_u32("height");
                streams.push_back(std::move(stream));
            }
        }
        if (const auto* format = output.find("format"); format && !format->is_null()) {
            const Record record(*format, "Format", {"duration"});
            if (const auto* value = record.find("duration"); value && !value->is_null()) duration = read_string(*value);
        }
    } catch (const Failure& failure) {
        return json_error_to_app_error(failure.error);
    }

    // The first video stream supplies the dimensions; later ones are ignored, and a stream without
    // a type never matches.
    const auto video = std::find_if(streams.begin(), streams.end(),
                                    [](const Stream& s) { return s.codec_type == "video"; });
    if (video == streams.end()) return AppError::invalid(utf8_lossy(media.native()) + " has no video stream.");
    MediaProbe probe;
    if (duration) {
        // The duration arrives as a JSON string; text that is no finite number leaves the field at
        // its default instead of failing the probe.
        if (const auto value = parse_double(*duration); value && std::isfinite(*value)) probe.duration_seconds = *value;
    }
    // Zero stands for an unreported size.
    probe.width = video->width.value_or(0);
    probe.height = video->height.value_or(0);
    probe.has_audio = std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return s.codec_type == "audio"; });
    return probe;
}

Result<MediaProbe> probe_media(std::string_view ffprobe, const fs::path& media) {
    KIVO_ASSIGN_OR_RETURN(ProcessOutput output, run_to_completion(probe_command(ffprobe, media)));
    return parse_probe_output(output.out, media);
}

std::string thumbnail_seek_position(double duration_seconds) {
    // A tenth of the way in: 20 seconds gives 2. A zero or negative duration gives the start.
    const double seek = duration_seconds * 0.1;
    // `!(seek > 0)` also catches NaN.
    return format_decimal(!(seek > 0.0) ? 0.0 : seek, 3);
}

Command thumbnail_command(std::string_view ffmpeg, const fs::path& input, const fs::path& target,
                          double duration_seconds) {
    // Placing -ss before -i seeks in the input instead of decoding up to that point. The -2 keeps
    // the aspect ratio with an even height, so 1920x1080 becomes 480x270.
    Command command{std::string(ffmpeg),
                    {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-ss",
                     thumbnail_seek_position(duration_seconds), "-i", input.native(), "-frames:v", "1", "-vf",
                     "scale=480:-2", "-q:v", "4", "-update", "1", target.native()}};
    command.in = Stdio::Null;
    return command;
}

}  // namespace kivo
