#include "core/capture/capture_command.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/capture/capture_command_internal.hpp"
#include "core/capture/video_filter.hpp"

namespace kivo {

namespace {

void append(std::vector<std::string>& list, const std::vector<std::string>& more) {
    list.insert(list.end(), more.begin(), more.end());
}

// Whether `chunk` stands as consecutive arguments anywhere in `list`.
bool contains_run(const std::vector<std::string>& list, const std::vector<std::string>& chunk) {
    if (chunk.empty()) return true;
    return std::search(list.begin(), list.end(), chunk.begin(), chunk.end()) != list.end();
}

// Output i, or output 0 for a display without an output of its own. Callers always give at least
// one output; an empty list reads as a plain one rather than failing.
const OutputSpec& output_for(const std::vector<OutputSpec>& outputs, std::size_t i) {
    static const OutputSpec none{};
    if (outputs.empty()) return none;
    return i < outputs.size() ? outputs[i] : outputs.front();
}

// The frame grid of a captured display: every picture goes to the frame whose interval holds its
// grab time, never to a later one. Left to the output's constant-rate step instead, a first picture
// grabbed late sets a grid on which later pictures stand up to two frames after their grab, so the
// clip's end on FFmpeg's clock shows the screen of an earlier moment.
std::string frame_grid(std::uint32_t fps) { return fmt::format("fps={}:round=down,", fps); }

}  // namespace

std::vector<std::string> per_stream_encoder_args(const std::vector<std::string>& args, std::size_t stream) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); i += 2) {
        std::string_view option = args[i];
        if (option.ends_with(":v")) option.remove_suffix(2);
        out.push_back(fmt::format("{}:v:{}", option, stream));
        if (i + 1 < args.size()) out.push_back(args[i + 1]);
    }
    return out;
}

std::vector<std::string> capture_command_args(const CaptureCommandSpec& spec) {
    // A level on every line: the session keeps warnings and errors for its log and reads the first
    // input's start time from the informational lines.
    std::vector<std::string> a = {"-hide_banner", "-nostats", "-loglevel", "level+info", "-y"};
    const std::size_t displays = spec.displays.size();

    // A device option shared by two outputs on the same hardware encoder is given once.
    for (const auto& output : spec.outputs) {
        const auto& global = output.plan.global_args;
        for (std::size_t i = 0; i < global.size(); i += 2) {
            std::vector<std::string> chunk(
                global.begin() + static_cast<std::ptrdiff_t>(i),
                global.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, global.size())));
            if (!contains_run(a, chunk)) append(a, chunk);
        }
    }

    for (const auto& display : spec.displays) append(a, display.input_args);

    for (const auto& feed : spec.feeds) {
        append(a, {"-f", "f32le", "-ar", fmt::format("{}", feed.sample_rate), "-ac", fmt::format("{}", feed.channels),
                   "-i", feed.pipe_path.string()});
    }

    switch (spec.layout.kind) {
        case OutputLayout::Kind::Single: {
            const bool gpu = displays > 0 && spec.displays.front().gpu_frames;
            append(a, {"-map", "0:v:0", "-vf",
                       frame_grid(spec.fps) +
                           video_filter_chain(gpu, spec.max_height, output_for(spec.outputs, 0).plan.filter_suffix)});
            break;
        }
        case OutputLayout::Kind::Separate: {
            std::string graph;
            for (std::size_t i = 0; i < displays; ++i) {
                if (i > 0) graph += ';';
                graph += fmt::format("[{}:v]{}{}[v{}]", i, frame_grid(spec.fps),
                                     video_filter_chain(spec.displays[i].gpu_frames, spec.max_height,
                                                        output_for(spec.outputs, i).plan.filter_suffix),
                                     i);
            }
            append(a, {"-filter_complex", graph});
            for (std::size_t i = 0; i < displays; ++i) append(a, {"-map", fmt::format("[v{}]", i)});
            break;
        }
        case OutputLayout::Kind::Combined: {
            const auto& tiles = spec.layout.tiles;
            std::string graph;
            for (std::size_t i = 0; i < std::min(displays, tiles.size()); ++i) {
                graph += fmt::format("[{}:v]{}{}scale={}:{}:flags=bicubic,setsar=1,format=yuv420p[t{}];", i,
                                     frame_grid(spec.fps), spec.displays[i].gpu_frames ? "hwdownload,format=bgra," : "",
                                     tiles[i].width, tiles[i].height, i);
            }
            std::string labels;
            for (std::size_t i = 0; i < displays; ++i) labels += fmt::format("[t{}]", i);
            std::string layout;
            for (std::size_t i = 0; i < tiles.size(); ++i) {
                if (i > 0) layout += '|';
                layout += fmt::format("{}_{}", tiles[i].x, tiles[i].y);
            }
            graph += fmt::format("{}xstack=inputs={}:layout={}:fill=black,pad={}:{}:0:0:black,{}[vout]", labels,
                                 displays, layout, spec.layout.canvas_width, spec.layout.canvas_height,
                                 output_for(spec.outputs, 0).plan.filter_suffix);
            append(a, {"-filter_complex", graph, "-map", "[vout]"});
            break;
        }
    }

    for (std::size_t j = 0; j < spec.feeds.size(); ++j) append(a, {"-map", fmt::format("{}:a:0", displays + j)});

    append(a, {"-fps_mode", "cfr", "-r", fmt::format("{}", spec.fps)});

    if (spec.layout.kind == OutputLayout::Kind::Separate) {
        for (std::size_t i = 0; i < spec.outputs.size(); ++i)
            append(a, per_stream_encoder_args(spec.outputs[i].plan.args, i));
    } else {
        append(a, output_for(spec.outputs, 0).plan.args);
    }

    for (std::size_t j = 0; j < spec.feeds.size(); ++j) {
        append(a, {fmt::format("-filter:a:{}", j), std::string(kCaptureAudioFilter), fmt::format("-metadata:s:a:{}", j),
                   fmt::format("title={}", spec.feeds[j].label)});
    }
    if (!spec.feeds.empty()) append(a, {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"});

    // Timestamps are never shifted to make them positive: an encoder with B-frames starts its decode
    // times below zero, and shifting would move the whole segment list later than the grab times the
    // session clock counts from (two frames with libx264). MPEG-TS carries its own offset, so the
    // negative times are never written as such.
    append(a, {"-avoid_negative_ts", "disabled", "-f", "segment", "-segment_time", "1", "-segment_format", "mpegts",
               "-segment_format_options", "avoid_negative_ts=disabled", "-reset_timestamps", "0", "-segment_list",
               "segments.csv", "-segment_list_type", "csv", "seg_%08d.ts"});

    if (spec.store) {
        // The store only takes uploads from a process of our own user, and can tell only while that
        // process is alive. FFmpeg writes its last segments as it quits and does not wait for the
        // answer, so it could be gone before the store looks: a user name in the address makes
        // FFmpeg wait for the store's "100 Continue" before each upload (the store asks for no
        // password and FFmpeg sends none).
        auto url = [&](std::string_view name) {
            return fmt::format("http://kivo@127.0.0.1:{}/{}/{}", spec.store->port, spec.store->store_id, name);
        };
        const auto list = std::find(a.begin(), a.end(), "segments.csv");
        if (list != a.end()) *list = url("segments.csv");
        a.back() = url("seg_%08d.ts");
    }
    return a;
}

}  // namespace kivo
