// The argument list of a capture session's one FFmpeg process: every captured display as an input,
// every started audio source from its named pipe, the video graph of the layout, the encoders, and
// the one-second MPEG-TS segment muxer writing into the session folder or to the in-memory store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/capture_backend.hpp"
#include "core/capture/encoder.hpp"

namespace kivo {

// One output file of a session: its encoder's name and what the encoder needs.
struct OutputSpec {
    std::string encoder;
    EncoderPlan plan;

    bool operator==(const OutputSpec&) const = default;
};

// How the captured displays become video streams.
struct OutputLayout {
    enum class Kind { Single, Combined, Separate };

    Kind kind = Kind::Single;
    // Combined only: each display's place in the picture, and the picture's size.
    std::vector<Tile> tiles;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;

    static OutputLayout single() { return {}; }
    static OutputLayout separate() { return {Kind::Separate, {}, 0, 0}; }
    static OutputLayout combined(const CombinedLayout& layout) {
        return {Kind::Combined, layout.tiles, layout.width, layout.height};
    }

    bool operator==(const OutputLayout&) const = default;
};

// One started audio source as FFmpeg reads it: 32-bit float samples from a named pipe.
struct CaptureAudioInput {
    std::string label;
    std::filesystem::path pipe_path;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Where the in-memory segment store of a session listens.
struct StoreAddress {
    std::uint16_t port = 0;
    std::string store_id;
};

struct CaptureCommandSpec {
    std::vector<DisplayInput> displays;  // input i of FFmpeg is display i
    std::vector<OutputSpec> outputs;     // never empty
    OutputLayout layout;
    std::optional<std::uint32_t> max_height;
    std::uint32_t fps = 30;
    std::vector<CaptureAudioInput> feeds;  // audio input j is FFmpeg input (display count + j)
    std::optional<StoreAddress> store;     // present: segments and list go to the store over HTTP
};

// The audio filter that brings every track to 48 kHz stereo planar float, keeping it in step.
inline constexpr std::string_view kCaptureAudioFilter =
    "aresample=48000:async=1,aformat=sample_fmts=fltp:channel_layouts=stereo";

// The whole argument list (without the program name). No shell is involved: nothing is quoted.
std::vector<std::string> capture_command_args(const CaptureCommandSpec& spec);

}  // namespace kivo
