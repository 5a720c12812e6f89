/*
 * Turns a requested time range into one FFmpeg command and registers the finished clip. trim_clip
 * drives the rest: it validates the range, may move the start to a keyframe, builds the audio
 * graph, writes a temporary file, renames it and then adds the library item. The audio side passes
 * through three stages that must stay in order: filters are collected per track, each filtered
 * track gets one output label per use, and the maps then take those labels away one by one. The
 * builders before trim_clip run no process; they only produce commands, choices and strings.
 */
#include "core/review/trim.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fsutil.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/capture/video_filter.hpp"
#include "core/library/mp4_header.hpp"
#include "core/review/trim_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Seconds with three decimals, whatever the process locale is.
std::string seconds_text(double value) { return fmt::format("{:.3f}", value); }

}  // namespace

// ---- Keyframe alignment -----------------------------------------------------------------------

Command keyframe_probe_command(std::string_view ffprobe, const fs::path& source, double start) {
    // The window reaches 20 seconds back to find an earlier keyframe and half a second ahead,
    // which covers kKeyframeLookahead. A start of 65.2 gives "45.200%65.700"; a start of 10 gives
    // "0.000%10.500", because the lower bound stops at zero. The csv output has one "time,flags"
    // line per packet, the form next_keyframe_time reads.
    Command command{std::string(ffprobe),
                    {"-v", "error", "-select_streams", "v:0", "-read_intervals",
                     fmt::format("{:.3f}%{:.3f}", std::max(start - 20.0, 0.0), start + 0.5), "-show_entries",
                     "packet=pts_time,flags", "-of", "csv=p=0", source.native()}};
    command.in = Stdio::Null;
    return command;
}

// Advances the caller's iterator past the line it answers, so repeated calls walk the output once;
// nullopt means that no keyframe line is left.
std::optional<double> next_keyframe_time(LineIterator& line, LineIterator end) {
    while (line != end) {
        const std::string_view text = trim_unicode(*line);
        // Stepping on before the checks lets each `continue` below move to the next line instead
        // of testing the same one forever.
        ++line;
        const std::size_t comma = text.find(',');
        if (comma == std::string_view::npos) continue;
        // Only the text after the comma is searched, where FFmpeg marks a key packet with "K".
        if (text.substr(comma + 1).find('K') == std::string_view::npos) continue;
        if (const auto time = parse_double(text.substr(0, comma))) return *time;
    }
    return std::nullopt;
}

std::vector<double> keyframe_times(std::string_view probe_output) {
    const std::vector<std::string_view> lines = split_lines(probe_output);
    std::vector<double> times;
    LineIterator line = lines.begin();
    while (const auto time = next_keyframe_time(line, lines.end())) times.push_back(*time);
    return times;
}

// A keyframe just after the start wins over an earlier one, at the cost of up to a quarter second
// of picture. With start 10 and end 20, keyframes 8 and 10.2 give 10.2; keyframes 8 and 10.4 give
// 8, so the clip begins early. The list needs no order, since the smallest and largest matches are
// kept, and without a match the start stays as it was.
double aligned_start(double start, double end, const std::vector<double>& keyframes) {
    std::optional<double> forward, backward;
    for (const double t : keyframes) {
        // A forward keyframe too close to the end would leave no range (or a negative one) to cut.
        if (t >= start && t <= start + kKeyframeLookahead && end - t >= kMinTrimSeconds)
            forward = forward ? std::min(*forward, t) : t;
        if (t <= start) backward = backward ? std::max(*backward, t) : t;
    }
    if (forward) return *forward;
    if (backward) return *backward;
    return start;
}

// ---- Audio filters ----------------------------------------------------------------------------

std::vector<TrackFilter> track_filter_list(const DenoiseList& denoise, const GainList& gain) {
    std::vector<TrackFilter> list;
    // The pointer leads into `list`, so it holds only until the next push_back.
    const auto entry = [&list](std::uint32_t track) -> TrackFilter* {
        for (TrackFilter& f : list)
            if (f.track == track) return &f;
        return nullptr;
    };
    for (const auto& [track, level] : denoise) {
        // When a track is listed twice for noise reduction, its first level counts.
        if (entry(track)) continue;
        list.push_back({track, {level >= 2 ? "highpass=f=80,afftdn=nr=24:nf=-30:tn=1" : "afftdn=nr=12:nf=-40:tn=1"}});
    }
    for (const auto& [track, factor] : gain) {
        // NaN would pass through the clamp and fail the comparison below, ending up in the filter
        // text.
        if (std::isnan(factor)) continue;
        const float g = std::clamp(factor, 0.0f, 4.0f);
        // A gain this close to 1 adds no filter, so a track with no other filter can still be
        // copied rather than encoded. For example, 1.004 is skipped, while 1.5 gives
        // "volume=1.500".
        if (std::fabs(g - 1.0f) < 0.005f) continue;
        std::string filter = fmt::format("volume={:.3f}", g);
        if (TrackFilter* existing = entry(track)) {
            // The noise reduction chain is a single string even when it holds two filters, so it
            // counts as one entry and leaves room for a gain after it.
            if (existing->filters.size() < 2) existing->filters.push_back(std::move(filter));
        } else {
            list.push_back({track, {std::move(filter)}});
        }
    }
    return list;
}

namespace {

// The graph part of each filtered track that is used (by `mix_from`, and by `audio` when it is
// given), splitting it once per use; appends to `parts` and answers the label table.
LabelTable track_graph_parts(const std::vector<TrackFilter>& filters,
                             const std::optional<std::vector<std::uint32_t>>& audio,
                             const std::vector<std::uint32_t>& mix_from, std::vector<std::string>& parts) {
    LabelTable labels;
    for (const TrackFilter& entry : filters) {
        // Uses are counted over the same two lists that audio_maps walks later, so there is one
        // label for each take. If track 1 is both mixed and kept, it has two uses and its part
        // ends in ",asplit=2[dn1_0][dn1_1]".
        std::size_t uses = static_cast<std::size_t>(std::count(mix_from.begin(), mix_from.end(), entry.track));
        if (audio) uses += static_cast<std::size_t>(std::count(audio->begin(), audio->end(), entry.track));
        // A labelled output that nothing consumes makes FFmpeg reject the graph, so an unused
        // track gets no part.
        if (uses == 0) continue;
        std::vector<std::string>& own = labels[entry.track];
        std::string joined_labels;
        for (std::size_t k = 0; k < uses; ++k) {
            own.push_back(fmt::format("[dn{}_{}]", entry.track, k));
            joined_labels += own.back();
        }
        // A graph label can be consumed only once, hence the split when a track has several uses.
        const std::string split = uses > 1 ? fmt::format(",asplit={}", uses) : std::string();
        parts.push_back(
            fmt::format("[0:a:{}]{}{}{}", entry.track, fmt::join(entry.filters, ","), split, joined_labels));
    }
    return labels;
}

// The next label of a filtered track, taken from the end of its list; none for a plain track.
std::optional<std::string> take_label(LabelTable& labels, std::uint32_t track) {
    const auto found = labels.find(track);
    if (found == labels.end() || found->second.empty()) return std::nullopt;
    std::string label = std::move(found->second.back());
    found->second.pop_back();
    return label;
}

// The audio maps: the mix first (its graph part appended to `parts`), then the kept tracks; with
// neither, every audio stream of the source ("0:a?"). An empty `audio` without a mix keeps none.
std::vector<AudioMap> audio_maps(LabelTable& labels, const std::optional<std::vector<std::uint32_t>>& audio,
                                 const std::vector<std::uint32_t>& mix_from, std::vector<std::string>& parts) {
    std::vector<AudioMap> maps;
    if (!mix_from.empty()) {
        std::string inputs;
        for (const std::uint32_t track : mix_from) {
            // The mix takes its labels before the kept tracks do: with [dn1_0] and [dn1_1], the
            // mix reads the second and the kept track gets the first.
            if (auto label = take_label(labels, track))
                inputs += *label;
            else
                inputs += fmt::format("[0:a:{}]", track);
        }
        // A single track needs no mixing, but anull still gives it the [amix] label that the map
        // below expects. With more tracks, normalize=0 keeps amix from scaling the inputs down.
        if (mix_from.size() == 1)
            parts.push_back(inputs + "anull[amix]");
        else
            parts.push_back(fmt::format("{}amix=inputs={}:normalize=0[amix]", inputs, mix_from.size()));
        maps.push_back({"[amix]", true});
    }
    if (audio) {
        for (const std::uint32_t track : *audio) {
            if (auto label = take_label(labels, track))
                maps.push_back({std::move(*label), true});
            else
                maps.push_back({fmt::format("0:a:{}?", track), false});
        }
    } else if (mix_from.empty()) {
        maps.push_back({"0:a?", false});
    }
    return maps;
}

}  // namespace

AudioGraph audio_graph(const std::optional<std::vector<std::uint32_t>>& audio,
                       const std::optional<std::vector<std::uint32_t>>& mix_from, const DenoiseList& denoise,
                       const GainList& gain) {
    // Static, so that the reference below stays valid; an absent mix is handled like an empty one.
    static const std::vector<std::uint32_t> no_mix;
    const std::vector<std::uint32_t>& mix = mix_from ? *mix_from : no_mix;
    AudioGraph graph;
    // Must run before audio_maps, which uses up this label table and appends the mix part after
    // the track parts it reads from.
    LabelTable labels = track_graph_parts(track_filter_list(denoise, gain), audio, mix, graph.parts);
    graph.maps = audio_maps(labels, audio, mix, graph.parts);
    return graph;
}

// ---- The FFmpeg run ---------------------------------------------------------------------------

std::vector<std::string> trim_arguments(const TrimCommandInput& input) {
    // A crop needs an encoder in the input, since [vout] is mapped either way but its filter is
    // added only for an encoded cut; trim_clip sets one for each crop.
    const bool crop = input.video.kind == VideoSource::Kind::Crop;
    const bool encoded = input.encoder.has_value();
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y"};
    if (encoded) args.insert(args.end(), input.encoder->global_args.begin(), input.encoder->global_args.end());
    // A copied cut seeks a hair past the keyframe so that FFmpeg does not step back to the one before.
    args.insert(args.end(), {"-ss", seconds_text(input.precise ? input.start : input.start + 0.001), "-i",
                             input.source.native(), "-t", seconds_text(input.end - input.start)});

    std::vector<std::string> parts;
    if (crop && encoded) parts.push_back(crop_filter(input.video.tiles, input.encoder->filter_suffix));
    parts.insert(parts.end(), input.audio.parts.begin(), input.audio.parts.end());
    if (!parts.empty()) args.insert(args.end(), {"-filter_complex", fmt::format("{}", fmt::join(parts, ";"))});

    if (crop)
        args.insert(args.end(), {"-map", "[vout]"});
    else
        args.insert(args.end(),
                    {"-map", fmt::format("0:v:{}",
                                         input.video.kind == VideoSource::Kind::CopyStream ? input.video.stream : 0)});
    // Audio follows the video map, in the order of the maps, so a mix becomes the first audio
    // stream.
    for (const AudioMap& map : input.audio.maps) args.insert(args.end(), {"-map", map.text});

    if (encoded) {
        // A crop already went through the filter graph, and FFmpeg does not accept -vf on a stream
        // that comes from one.
        if (!crop)
            args.insert(args.end(), {"-vf", video_filter_chain(false, std::nullopt, input.encoder->filter_suffix)});
        args.insert(args.end(), input.encoder->args.begin(), input.encoder->args.end());
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k"});
    } else {
        // Copying is the default for all streams; the loop then overrides it for graph outputs,
        // which are decoded audio and cannot be copied. With a mix followed by a plain track, only
        // "-c:a:0" is set to aac.
        args.insert(args.end(), {"-c", "copy", "-avoid_negative_ts", "make_zero"});
        for (std::size_t i = 0; i < input.audio.maps.size(); ++i) {
            if (!input.audio.maps[i].from_graph) continue;
            args.insert(args.end(), {fmt::format("-c:a:{}", i), "aac", fmt::format("-b:a:{}", i), "160k"});
        }
    }
    // The format is named because FFmpeg cannot infer it from the ".tmp" ending; faststart moves
    // the index to the front of the file.
    args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", input.temporary.native()});
    return args;
}

Result<LibraryItem> trim_clip(Library& library, const fs::path& source, std::optional<std::string> title, bool precise,
                              double source_duration, double start, double end, const VideoSource& video,
                              const std::optional<std::vector<std::uint32_t>>& audio,
                              const std::optional<std::vector<std::uint32_t>>& mix_from, const DenoiseList& denoise,
                              const GainList& gain, TrimTimings* timings) {
    using Clock = std::chrono::steady_clock;
    TrimTimings local;
    TrimTimings& spent = timings ? *timings : local;
    // `!(start >= 0)` also refuses NaN; -0.0 passes.
    if (!(start >= 0.0) || !std::isfinite(start) || !std::isfinite(end) || start + kMinTrimSeconds >= end)
        return AppError::invalid(std::string(kTrimRangeInvalid));
    // A NaN duration fails this comparison too and so counts as unknown, leaving the end
    // unclamped.
    if (source_duration > 0.0) {
        if (start >= source_duration) return AppError::invalid(std::string(kTrimStartPastEnd));
        end = std::min(end, source_duration);
        // The source ends within a twentieth of a second of the start: nothing is left to cut.
        if (start + kMinTrimSeconds >= end) return AppError::invalid(std::string(kTrimRangeInvalid));
    }

    const LibraryTools tools = library.tools();
    if (!tools.ffmpeg) return AppError::ffmpeg_missing();

    const bool crop = video.kind == VideoSource::Kind::Crop;
    // A non-precise crop is aligned as well, though it is encoded. If neither source of keyframes
    // works out, the requested start is kept and the cut goes on.
    if (!precise && tools.ffprobe) {
        const auto probe_start = Clock::now();
        // An MP4 file's sync-sample table lists its key frames; ffprobe reads the packets of any
        // other file. All key frames of the table serve as well as those of the probed window:
        // the choice only looks at the last one at or before the start and those just after it.
        if (auto keyframes = read_mp4_keyframe_times(source))
            start = aligned_start(start, end, *keyframes);
        else if (auto probe = run_to_completion(keyframe_probe_command(*tools.ffprobe, source, start)); probe.ok())
            start = aligned_start(start, end, keyframe_times(utf8_lossy(probe->out)));
        spent.probe = Clock::now() - probe_start;
    }

    const std::string id = new_ulid_string();
    KIVO_ASSIGN_OR_RETURN(const fs::path final_path, library.media_path(ItemKind::Clip, id, "mp4"));
    // Only the last extension is replaced, giving "{id}.mp4.tmp" beside the final file, so the
    // rename stays within one folder.
    fs::path temporary = final_path;
    temporary.replace_extension("mp4.tmp");

    TrimCommandInput input;
    input.source = source;
    input.temporary = temporary;
    input.precise = precise;
    input.start = start;
    input.end = end;
    input.video = video;
    if (precise || crop) {
        if (!tools.encoder_chooser) return AppError::invalid(std::string(kNoTrimEncoder));
        KIVO_ASSIGN_OR_RETURN(const std::string encoder, tools.encoder_chooser());
        input.encoder = encoder_args(encoder, tools.quality, 60);
    }
    input.audio = audio_graph(audio, mix_from, denoise, gain);

    // Taken after the encoder was chosen, so that time is not counted as part of the cut.
    const auto cut_start = Clock::now();
    Command command(*tools.ffmpeg, trim_arguments(input));
    command.in = Stdio::Null;
    if (auto run = run_to_completion(std::move(command)); !run.ok()) {
        // FFmpeg may have left a partial file; an error in removing it must not hide the failure
        // of the run.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::move(run).error();
    }
    std::error_code ec;
    fs::rename(temporary, final_path, ec);
    if (ec) {
        // A separate code keeps the rename's error in `ec` for the answer below.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return AppError::io_errno(ec.value());
    }
    const auto library_start = Clock::now();
    spent.cut = library_start - cut_start;
    // Runs only after the rename, so the library is given a complete file under its final name.
    auto item = library.add_item(ItemKind::Clip, id, final_path, std::move(title));
    spent.library = Clock::now() - library_start;
    return item;
}

}  // namespace kivo
