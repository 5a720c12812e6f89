/*
 * Checks the exact FFmpeg argument list that capture_command_args builds from a
 * CaptureCommandSpec, without running FFmpeg. The layout cases pair a spec with a list put
 * together by cat from small helpers, in the order the command has to keep: head, global options,
 * display inputs, audio pipes, filters and maps, frame rate, video codec, audio tracks, segment
 * muxer. One parameterised test compares both lists whole, so a moved, missing or extra argument
 * fails it. Separate tests cover device options shared by several outputs, the swap of file names
 * for store addresses, and the rewriting of encoder options per stream.
 */
#include "core/capture/capture_command.hpp"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/capture_command_internal.hpp"

using namespace kivo;
using Args = std::vector<std::string>;

namespace {

// Joins the fragments in the order given. An empty fragment adds nothing, so the order of the
// fragments in a case is the order of the command line.
Args cat(std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// These five arguments open each expected list. SameDeviceOptionGivenOnce counts on there being
// exactly five when it cuts off the start of the command.
const Args kHead = {"-hide_banner", "-nostats", "-loglevel", "level+info", "-y"};
// Positions matter here: index 13 is the list file after -segment_list and index 16 is the segment
// pattern, the last argument. The in-memory case overwrites both by index, so an option added in
// front of them means changing those indexes too.
const Args kMuxer = {"-avoid_negative_ts",
                     "disabled",
                     "-f",
                     "segment",
                     "-segment_time",
                     "1",
                     "-segment_format",
                     "mpegts",
                     "-segment_format_options",
                     "avoid_negative_ts=disabled",
                     "-reset_timestamps",
                     "0",
                     "-segment_list",
                     "segments.csv",
                     "-segment_list_type",
                     "csv",
                     "seg_%08d.ts"};
// Follows the last track and carries no stream index, so one block covers all audio streams. Cases
// without feeds leave it out altogether.
const Args kAudioCodec = {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"};
// Used for each track whatever the feed's own format: a 44100 Hz mono feed also leaves this filter
// as 48000 Hz stereo, which matches -ar in kAudioCodec.
const std::string kAudioFilter = "aresample=48000:async=1,aformat=sample_fmts=fltp:channel_layouts=stereo";
// The scaling used when no height cap is set. trunc(iw/2)*2 rounds down to an even number, so 321
// becomes 320; yuv420p halves the colour planes in both directions and needs even sizes. The last
// part is the filter suffix of x264(), so outputs with another suffix spell the chain out.
const std::string kEvenChain = "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p";

// The gpu flag changes nothing in the arguments; it only makes the builder put
// hwdownload,format=bgra into that display's filter. This is why the expected lists can call grab
// without the flag even for a GPU display.
DisplayInput grab(const std::string& where, bool gpu = false) {
    return {{"-f", "x11grab", "-framerate", "10", "-draw_mouse", "1", "-video_size", "320x240", "-i", where}, gpu};
}

// The plan holds global options, filter suffix and codec options, in that order. With a single
// video stream the codec options appear unchanged; the separate layout adds a stream index to each
// option name.
OutputSpec x264() {
    return {"libx264", {{}, "format=yuv420p", {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-g", "10"}}};
}
// Unlike x264() this plan has a global option, which has to come before the inputs, and a suffix
// ending in hwupload, because h264_vaapi takes frames that are already in GPU memory.
OutputSpec vaapi() {
    return {"h264_vaapi",
            {{"-vaapi_device", "/dev/dri/renderD128"}, "format=nv12,hwupload", {"-c:v", "h264_vaapi", "-qp", "23"}}};
}

// Rate and channel count equal the defaults of pipe_input, so the two belong together. A feed in
// another format needs its values given on both sides, as in SingleOneFeedDisk.
CaptureAudioInput feed(const std::string& label, const std::string& pipe) { return {label, pipe, 48000, 2}; }

// Raw f32le samples have no header, so format, rate and channels must stand in front of the -i
// they describe.
Args pipe_input(const std::string& pipe, const std::string& rate = "48000", const std::string& ch = "2") {
    return {"-f", "f32le", "-ar", rate, "-ac", ch, "-i", pipe};
}
// j counts the audio streams of the output from 0, not the inputs. In SingleTwoFeedsMemory the
// second feed is input 2 and mapped as 2:a:0, yet its filter and title use a:1.
Args track(int j, const std::string& label) {
    return {"-filter:a:" + std::to_string(j), kAudioFilter, "-metadata:s:a:" + std::to_string(j), "title=" + label};
}

// The name also becomes the last part of the test's name, so it has to be unique and made of
// letters and digits only.
struct LayoutCase {
    const char* name;
    CaptureCommandSpec spec;
    Args expected;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class CaptureCommand : public ::testing::TestWithParam<LayoutCase> {};

// Compares whole vectors, so order and count are checked as well as content.
TEST_P(CaptureCommand, ExactArgumentList) { EXPECT_EQ(capture_command_args(GetParam().spec), GetParam().expected); }

// The specs are filled by position: displays, outputs, layout, height cap, frame rate, audio
// feeds, store address. No height cap and no store are both std::nullopt, so mind which one you
// change.
std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> cases;

    // Single display, no sound, on disk: no pipe inputs, no audio maps, no audio codec block.
    cases.push_back({"SingleNoAudioDisk",
                     {{grab(":9+0,0")}, {x264()}, OutputLayout::single(), std::nullopt, 10, {}, std::nullopt},
                     cat({kHead,
                          grab(":9+0,0").input_args,
                          {"-map", "0:v:0", "-vf", "fps=10:round=down," + kEvenChain},
                          {"-fps_mode", "cfr", "-r", "10"},
                          x264().plan.args,
                          kMuxer})});

    // The shape of a single display with one feed on disk, with a height cap.
    cases.push_back({"SingleOneFeedDisk",
                     {{grab(":9+0,0")},
                      {x264()},
                      OutputLayout::single(),
                      720,
                      30,
                      {{"Microphone", "/s/kivo-x-0.pcm", 44100, 1}},
                      std::nullopt},
                     cat({kHead,
                          grab(":9+0,0").input_args,
                          pipe_input("/s/kivo-x-0.pcm", "44100", "1"),
                          {"-map", "0:v:0", "-vf",
                           "fps=30:round=down,scale=w=-2:h='trunc(min(ih,720)/2)*2':flags=bicubic,format=yuv420p"},
                          {"-map", "1:a:0"},
                          {"-fps_mode", "cfr", "-r", "30"},
                          x264().plan.args,
                          track(0, "Microphone"),
                          kAudioCodec,
                          kMuxer})});

    // Two feeds in memory: the list and the segment pattern go to the store.
    {
        // A copy, so that the other cases keep the plain file names of kMuxer.
        Args muxer = kMuxer;
        // Port and folder come from the StoreAddress given in the spec below; the file name stays
        // the same as on disk.
        muxer[13] = "http://kivo@127.0.0.1:40123/01hzzzzzzzzzzzzzzzzzzzzzzz/segments.csv";
        // The %08d must survive the replacement, since FFmpeg fills in the segment number itself.
        muxer[16] = "http://kivo@127.0.0.1:40123/01hzzzzzzzzzzzzzzzzzzzzzzz/seg_%08d.ts";
        cases.push_back({"SingleTwoFeedsMemory",
                         {{grab(":9+0,0")},
                          {x264()},
                          OutputLayout::single(),
                          std::nullopt,
                          10,
                          {feed("System audio", "/s/kivo-x-0.pcm"), feed("Microphone", "/s/kivo-x-1.pcm")},
                          StoreAddress{40123, "01hzzzzzzzzzzzzzzzzzzzzzzz"}},
                         cat({kHead,
                              grab(":9+0,0").input_args,
                              pipe_input("/s/kivo-x-0.pcm"),
                              pipe_input("/s/kivo-x-1.pcm"),
                              {"-map", "0:v:0", "-vf", "fps=10:round=down," + kEvenChain},
                              {"-map", "1:a:0", "-map", "2:a:0"},
                              {"-fps_mode", "cfr", "-r", "10"},
                              x264().plan.args,
                              track(0, "System audio"),
                              track(1, "Microphone"),
                              kAudioCodec,
                              muxer})});
    }

    // Separate displays on two encoders: one graph part per display ending in its own output's
    // suffix, and each output's options carry its stream index. The GPU display gets hwdownload.
    cases.push_back(
        {"SeparateTwoEncodersOneFeed",
         {{grab(":9+0,0"), grab(":9+320,0", true)},
          {x264(), vaapi()},
          OutputLayout::separate(),
          std::nullopt,
          10,
          {feed("System audio", "/s/kivo-x-1.pcm")},
          std::nullopt},
         cat({kHead,
              {"-vaapi_device", "/dev/dri/renderD128"},
              grab(":9+0,0").input_args,
              grab(":9+320,0").input_args,
              pipe_input("/s/kivo-x-1.pcm"),
              {"-filter_complex",
               "[0:v]fps=10:round=down," + kEvenChain +
                   "[v0];[1:v]fps=10:round=down,hwdownload,format=bgra,scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',"
                   "format=nv12,hwupload[v1]",
               "-map", "[v0]", "-map", "[v1]"},
              {"-map", "2:a:0"},
              {"-fps_mode", "cfr", "-r", "10"},
              {"-c:v:0", "libx264", "-preset:v:0", "veryfast", "-crf:v:0", "23", "-g:v:0", "10"},
              {"-c:v:1", "h264_vaapi", "-qp:v:1", "23"},
              track(0, "System audio"),
              kAudioCodec,
              kMuxer})});

    // Separate with fewer outputs than displays: the third display uses output 0's suffix.
    cases.push_back({"SeparateMissingOutput",
                     {{grab("a"), grab("b"), grab("c")},
                      {x264(), vaapi()},
                      OutputLayout::separate(),
                      std::nullopt,
                      10,
                      {},
                      std::nullopt},
                     cat({kHead,
                          {"-vaapi_device", "/dev/dri/renderD128"},
                          grab("a").input_args,
                          grab("b").input_args,
                          grab("c").input_args,
                          {"-filter_complex",
                           "[0:v]fps=10:round=down," + kEvenChain +
                               "[v0];[1:v]fps=10:round=down,scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',"
                               "format=nv12,hwupload[v1];[2:v]fps=10:round=down," +
                               kEvenChain + "[v2]",
                           "-map", "[v0]", "-map", "[v1]", "-map", "[v2]"},
                          {"-fps_mode", "cfr", "-r", "10"},
                          {"-c:v:0", "libx264", "-preset:v:0", "veryfast", "-crf:v:0", "23", "-g:v:0", "10"},
                          {"-c:v:1", "h264_vaapi", "-qp:v:1", "23"},
                          kMuxer})});

    // Combined: each display scaled to its tile, stacked and padded; no height cap applied.
    {
        // A canvas of 640 x 240 with two tiles given as x, y, width, height. The tile sizes become
        // scale=320:240, the tile positions become 0_0|320_0 in xstack, and the canvas size
        // becomes pad=640:240.
        OutputLayout layout = OutputLayout::combined({640, 240, {{0, 0, 320, 240}, {320, 0, 320, 240}}});
        // Audio inputs are numbered after the displays, so with two displays the feeds are inputs
        // 2 and 3. Stacking leaves a single video stream, which is why the encoder options carry
        // no index.
        cases.push_back(
            {"CombinedTwoDisplaysTwoFeeds",
             {{grab("a"), grab("b", true)},
              {x264()},
              layout,
              480,
              15,
              {feed("System audio", "/s/p0"), feed("Microphone", "/s/p1")},
              std::nullopt},
             cat({kHead,
                  grab("a").input_args,
                  grab("b").input_args,
                  pipe_input("/s/p0"),
                  pipe_input("/s/p1"),
                  {"-filter_complex",
                   "[0:v]fps=15:round=down,scale=320:240:flags=bicubic,setsar=1,format=yuv420p[t0];"
                   "[1:v]fps=15:round=down,hwdownload,format=bgra,scale=320:240:flags=bicubic,setsar=1,format=yuv420p["
                   "t1];"
                   "[t0][t1]xstack=inputs=2:layout=0_0|320_0:fill=black,pad=640:240:0:0:black,format=yuv420p[vout]",
                   "-map", "[vout]"},
                  {"-map", "2:a:0", "-map", "3:a:0"},
                  {"-fps_mode", "cfr", "-r", "15"},
                  x264().plan.args,
                  track(0, "System audio"),
                  track(1, "Microphone"),
                  kAudioCodec,
                  kMuxer})});
    }

    // Combined with more displays than tiles: labels and the input count follow the displays, the
    // layout list the tiles, the scaled parts the smaller count.
    {
        // Two tiles of 50 x 50 side by side fill the 100 x 50 canvas; the x of the second one
        // shows up as 50_0.
        OutputLayout layout = OutputLayout::combined({100, 50, {{0, 0, 50, 50}, {50, 0, 50, 50}}});
        cases.push_back({"CombinedMoreDisplaysThanTiles",
                         {{grab("a"), grab("b"), grab("c")}, {x264()}, layout, std::nullopt, 10, {}, std::nullopt},
                         cat({kHead,
                              grab("a").input_args,
                              grab("b").input_args,
                              grab("c").input_args,
                              {"-filter_complex",
                               "[0:v]fps=10:round=down,scale=50:50:flags=bicubic,setsar=1,format=yuv420p[t0];"
                               "[1:v]fps=10:round=down,scale=50:50:flags=bicubic,setsar=1,format=yuv420p[t1];"
                               "[t0][t1][t2]xstack=inputs=3:layout=0_0|50_0:fill=black,pad=100:50:0:0:black,"
                               "format=yuv420p[vout]",
                               "-map", "[vout]"},
                              {"-fps_mode", "cfr", "-r", "10"},
                              x264().plan.args,
                              kMuxer})});
    }
    return cases;
}

// The lambda names each instance after its case instead of its index, so a test filter can pick
// one layout by name.
INSTANTIATE_TEST_SUITE_P(Layouts, CaptureCommand, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Both outputs bring the same -vaapi_device pair, and the command must contain it once. Global
// options are compared in chunks of two: option and value.
TEST(CaptureCommandGlobals, SameDeviceOptionGivenOnce) {
    CaptureCommandSpec spec{
        {grab("a"), grab("b")}, {vaapi(), vaapi()}, OutputLayout::separate(), std::nullopt, 10, {}, std::nullopt};
    // Makes the second output's list three long, so its last chunk is a single argument that must
    // not get lost.
    spec.outputs[1].plan.global_args.push_back("-extra");
    const Args args = capture_command_args(spec);
    // Head, then the pair once, then the odd chunk of the second output, then the first input.
    const Args start(args.begin(), args.begin() + 9);
    // Nine arguments are five of the head, two of the device pair, -extra, and the -f that begins
    // the first input. A repeated pair would put -vaapi_device where -extra is expected.
    EXPECT_EQ(start, cat({kHead, {"-vaapi_device", "/dev/dri/renderD128", "-extra", "-f"}}));
}

// The feed is labelled like the list file on purpose: a replacement that searched inside arguments
// instead of comparing whole ones would damage the track title.
TEST(CaptureCommandStore, OnlyTheListAndTheLastArgumentAreReplaced) {
    CaptureCommandSpec spec{{grab("a")},          {x264()}, OutputLayout::single(),
                            std::nullopt,         10,       {feed("segments.csv", "/s/p0")},
                            StoreAddress{1, "id"}};
    const Args args = capture_command_args(spec);
    // The title is "title=segments.csv", not the list argument, so it stays.
    EXPECT_NE(std::find(args.begin(), args.end(), "title=segments.csv"), args.end());
    EXPECT_EQ(std::count(args.begin(), args.end(), "http://kivo@127.0.0.1:1/id/segments.csv"), 1);
    // A plain name left over would make FFmpeg write the list to disk instead of sending it to the
    // store.
    EXPECT_EQ(std::count(args.begin(), args.end(), "segments.csv"), 0);
    EXPECT_EQ(args.back(), "http://kivo@127.0.0.1:1/id/seg_%08d.ts");
}

// Option names get the stream index and values stay as they are: -preset becomes -preset:v:1,
// while -b:v first loses its own :v so that it becomes -b:v:1 and not -b:v:v:1. A last option
// without a value is rewritten too.
TEST(PerStreamEncoderArgs, RewritesOptionsAndKeepsValues) {
    EXPECT_EQ(per_stream_encoder_args({"-c:v", "libx264", "-preset", "veryfast", "-b:v", "0", "-flags"}, 1),
              (Args{"-c:v:1", "libx264", "-preset:v:1", "veryfast", "-b:v:1", "0", "-flags:v:1"}));
    // No options in means none out; the index alone adds nothing.
    EXPECT_EQ(per_stream_encoder_args({}, 0), Args{});
    // Only one trailing ":v" is removed.
    EXPECT_EQ(per_stream_encoder_args({"-x:v:v", "1"}, 2), (Args{"-x:v:v:2", "1"}));
}

}  // namespace
