/*
 * Checks how a cut of a video is planned and then made, from ffprobe's packet list to the finished
 * library item. The tests up to the real cuts start no process: they compare the chosen keyframe,
 * the audio graph and complete FFmpeg argument lists with literal values. The planning steps feed
 * one another, since the start from aligned_start and the graph from audio_graph both go into a
 * TrimCommandInput, which trim_arguments turns into the command. The TrimClip tests then run
 * ffmpeg and ffprobe on one generated source shared by the suite, each test with a new library
 * whose tools must be set before the first cut.
 */
#include "core/review/trim.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/fsutil.hpp"
#include "core/review/trim_internal.hpp"
#include "core/tests/review/trim_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::AppError;
using kivo::AudioGraph;
using kivo::AudioMap;
using kivo::EncoderPlan;
using kivo::Library;
using kivo::LibraryTools;
using kivo::TrackFilter;
using kivo::TrimCommandInput;
using kivo::VideoSource;
using kivo::testing::TempDir;
using Tracks = std::optional<std::vector<std::uint32_t>>;

namespace {

// Every ordered comparison with NaN is false, so a range check that only asks whether start >= end
// would let it through. The refused ranges below use it for both ends.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// An end past the duration is normally pulled back to it, but an infinite end is refused; the
// refused ranges below keep the two cases apart.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Keyframes --------------------------------------------------------------------------------

TEST(KeyframeProbe, ListsPacketsFromTwentySecondsBeforeTheStartToHalfASecondAfter) {
    // For a start of 30.25 the window is 30.25 - 20 = 10.250 to 30.25 + 0.5 = 30.750, written with
    // three decimals. The path with a space stays one argument and gets no quotes. In the second
    // check args[5] is the value after "-read_intervals", where 3 - 20 would be negative.
    EXPECT_EQ(kivo::keyframe_probe_command("ffprobe", "/v/a b.mp4", 30.25).args,
              (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-read_intervals", "10.250%30.750",
                                        "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", "/v/a b.mp4"}));
    // The window never starts before 0.
    EXPECT_EQ(kivo::keyframe_probe_command("ffprobe", "s.mp4", 3).args[5], "0.000%3.500");
}

TEST(KeyframeProbe, ReadsOnlyKeyframeLinesWithATime) {
    // Three of these lines count: 0.0, 1.0 despite the spaces around it, and 3.0 although no
    // newline ends it. The others each lack something: the K flag (0.1 with a carriage return, 1.5
    // with only a D), a numeric time (N/A), or the comma and flags altogether.
    const std::string output =
        "0.000000,K__\n0.100000,___\r\n  1.000000,K_ \nN/A,K__\nnonsense\n2.000000\n1.5,__D\n3.000000,K__";
    EXPECT_EQ(kivo::keyframe_times(output), (std::vector<double>{0.0, 1.0, 3.0}));
    EXPECT_TRUE(kivo::keyframe_times("").empty());

    // The iterator is left just after the answered line.
    const std::vector<std::string_view> lines = {"x", "4.5,K", "5.0,_", "6.0,K"};
    // The iterator is passed by reference and moved on by each call, so the three calls walk the
    // list once instead of finding the first keyframe again.
    auto it = lines.cbegin();
    EXPECT_EQ(kivo::next_keyframe_time(it, lines.cend()), 4.5);
    // "x" at index 0 is skipped and "4.5,K" at index 1 is answered, which leaves the iterator at
    // 2.
    EXPECT_EQ(it - lines.cbegin(), 2);
    // This call starts at "5.0,_", passes over it for want of a K, and answers the last line. The
    // iterator is then at the end, so the next call has nothing to read and answers nullopt.
    EXPECT_EQ(kivo::next_keyframe_time(it, lines.cend()), 6.0);
    EXPECT_EQ(kivo::next_keyframe_time(it, lines.cend()), std::nullopt);
}

// A stream copy can only begin cleanly on a keyframe, so the wanted start is moved to one. A
// keyframe slightly after the start is preferred, since it adds no unwanted picture; then the
// nearest one before; then the start is left as it is.
TEST(KeyframeProbe, ChoosesTheStartOfACopiedCut) {
    struct Case {
        // The end matters for the forward choice: starting later shortens the cut, and at least
        // 0.05 s has to remain.
        double start, end;
        std::vector<double> keyframes;
        double expected;
    };
    // In the rows with an end of 10.1, the keyframe at 10.06 would leave 10.1 - 10.06 = 0.04 s, so
    // 9.0 is used; the one at 10.2 is past the end and nothing lies before, so the start stays
    // 10.0. With an end of 10.2 the keyframe at 10.1 leaves 0.1 s and is taken. The forward reach
    // is short: 10.25 is still a candidate for a start of 10.0, 10.3 is not.
    const Case cases[] = {
        {10.0, 20.0, {8.0, 9.9, 10.2}, 10.2},  // a keyframe just after wins
        {10.0, 20.0, {8.0, 9.9}, 9.9},         // else the one before
        {10.0, 20.0, {}, 10.0},                // else the start itself
        {10.0, 20.0, {10.3, 11.0}, 10.0},      // too far after and none before
        {10.0, 20.0, {10.25, 10.1}, 10.1},     // the smallest forward one, in any order
        {10.0, 20.0, {10.0, 9.0}, 10.0},       // a keyframe on the start
        {12.5, 20.0, {10.0, 12.4}, 12.4},
        // A forward keyframe that would leave less than 0.05 s (or pass the end) is not taken.
        {10.0, 10.1, {9.0, 10.06}, 9.0},
        {10.0, 10.1, {10.2}, 10.0},
        {10.0, 10.2, {10.1}, 10.1},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(kivo::aligned_start(c.start, c.end, c.keyframes), c.expected) << c.start << " " << c.end;
}

// ---- Audio filters ----------------------------------------------------------------------------

const std::string kLight = "afftdn=nr=12:nf=-40:tn=1";
// In these tests levels 0 and 1 give the light filter and levels 2 and 3 this one, which first
// cuts what lies below 80 Hz and then reduces noise more strongly.
const std::string kStrong = "highpass=f=80,afftdn=nr=24:nf=-30:tn=1";

// The list has one entry per track, in the order the tracks are first named, with noise reduction
// before gain. A track holds at most two filters.
TEST(TrackFilters, NoiseReductionThenGainPerTrack) {
    // Track 1 comes before track 0 because it is named first. Its second entry, level 255, changes
    // nothing: a track gets one noise reduction, and the first one named stays.
    EXPECT_EQ(kivo::track_filter_list({{1, 0}, {0, 2}, {1, 255}}, {}),
              (std::vector<TrackFilter>{{1, {kLight}}, {0, {kStrong}}}));
    // Gains are held between 0 and 4, so 9.0 becomes 4.000 and -1.0 becomes 0.000. Tracks that
    // have only a gain follow those with noise reduction.
    EXPECT_EQ(kivo::track_filter_list({{0, 1}}, {{0, 1.5f}, {2, 9.0f}, {3, -1.0f}}),
              (std::vector<TrackFilter>{{0, {kLight, "volume=1.500"}}, {2, {"volume=4.000"}}, {3, {"volume=0.000"}}}));
    // Gains too close to 1, or not a number, are dropped; a third filter is not added.
    EXPECT_EQ(kivo::track_filter_list({}, {{0, 1.004f}, {1, 0.996f}, {2, std::nanf("")}}), std::vector<TrackFilter>{});
    // Noise reduction takes the first of the two places and the gain of 2.0 the second, so the
    // gain of 3.0 is dropped.
    EXPECT_EQ(kivo::track_filter_list({{0, 3}}, {{0, 2.0f}, {0, 3.0f}}), (std::vector<TrackFilter>{{0,
                                                                                                    {
                                                                                                        kStrong,
                                                                                                        "volume=2.000",
                                                                                                    }}}));
    // Gains for the same track are chained, not multiplied together: 0.5 and 2.0 both stay
    // although they cancel out, and the third finds no place.
    EXPECT_EQ(kivo::track_filter_list({}, {{4, 0.5f}, {4, 2.0f}, {4, 3.0f}}),
              (std::vector<TrackFilter>{{4, {"volume=0.500", "volume=2.000"}}}));
}

// An expected graph holds the filter parts first and the output maps second. The flag of a map is
// true when the sound comes out of a filter and so has to be encoded, and false when a source
// track can be copied. The "?" after a source track lets FFmpeg go on when the source has no such
// track.
TEST(AudioGraph, PartsAndMapsForEachChoiceOfTracks) {
    struct Case {
        const char* what;
        // Nullopt and an empty list differ for the audio: nullopt alone keeps every track, an
        // empty list keeps none. Once a mix is asked for, nullopt no longer adds the source tracks
        // beside it.
        Tracks audio, mix;
        kivo::DenoiseList denoise;
        kivo::GainList gain;
        AudioGraph expected;
    };
    // With every track kept, the noise reduction and gain lists have no effect, and filters on a
    // track nobody uses give no part. One mixed track passes through anull, two or more through
    // amix. FFmpeg lets a filter output be used once, so a filtered track that is both kept and
    // mixed is split: [dn1_0] is the kept copy and [dn1_1] goes into the mix. The mix is mapped
    // first, then the kept tracks in the order asked for, here 1 before 0.
    const Case cases[] = {
        {"every track", std::nullopt, std::nullopt, {{0, 1}}, {{1, 2.0f}}, {{}, {{"0:a?", false}}}},
        {"no track", std::vector<std::uint32_t>{}, std::nullopt, {{0, 1}}, {}, {{}, {}}},
        {"plain tracks",
         std::vector<std::uint32_t>{1, 0},
         std::vector<std::uint32_t>{},
         {},
         {},
         {{}, {{"0:a:1?", false}, {"0:a:0?", false}}}},
        {"one track mixed",
         std::nullopt,
         std::vector<std::uint32_t>{2},
         {},
         {},
         {{"[0:a:2]anull[amix]"}, {{"[amix]", true}}}},
        {"mix with a filtered track",
         std::nullopt,
         std::vector<std::uint32_t>{0, 1},
         {{1, 0}},
         {},
         {{"[0:a:1]" + kLight + "[dn1_0]", "[0:a:0][dn1_0]amix=inputs=2:normalize=0[amix]"}, {{"[amix]", true}}}},
        {"a filtered track mixed and kept",
         std::vector<std::uint32_t>{1, 0},
         std::vector<std::uint32_t>{0, 1},
         {{1, 0}},
         {{1, 1.5f}},
         {{"[0:a:1]" + kLight + ",volume=1.500,asplit=2[dn1_0][dn1_1]",
           "[0:a:0][dn1_1]amix=inputs=2:normalize=0[amix]"},
          {{"[amix]", true}, {"[dn1_0]", true}, {"0:a:0?", false}}}},
        {"a filtered track not used",
         std::vector<std::uint32_t>{0},
         std::nullopt,
         {{1, 2}},
         {},
         {{}, {{"0:a:0?", false}}}},
        {"gain on the second of two kept tracks",
         std::vector<std::uint32_t>{0, 1},
         std::nullopt,
         {},
         {{1, 1.5f}},
         {{"[0:a:1]volume=1.500[dn1_0]"}, {{"0:a:0?", false}, {"[dn1_0]", true}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(kivo::audio_graph(c.audio, c.mix, c.denoise, c.gain), c.expected) << c.what;
}

// ---- Arguments --------------------------------------------------------------------------------

TEST(TrimArguments, CopiedCutOfALibraryItem) {
    TrimCommandInput input;
    input.source = "/lib/clips/SRC.mp4";
    input.temporary = "/lib/clips/NEW.mp4.tmp";
    // 12.5 moves back to the keyframe at 12.4, and everything after is counted from there: the
    // length is 20.0 - 12.4 = 7.600, not 7.500.
    input.start = kivo::aligned_start(12.5, 20.0, {10.0, 12.4});
    input.end = 20.0;
    // No choice of tracks and no filters give the single map "0:a?", so the command needs no
    // "-filter_complex" and one "-c copy" covers video and sound.
    input.audio = kivo::audio_graph(std::nullopt, std::nullopt, {}, {});
    // The seek is 12.401, a millisecond past the keyframe, so that FFmpeg's search for the
    // keyframe at or before that time finds 12.4 and not an earlier one. "-f mp4" is needed
    // because the output name ends in .tmp, from which FFmpeg cannot tell the container.
    EXPECT_EQ(kivo::trim_arguments(input),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error",
                                        "-nostats",     "-y",        "-ss",
                                        "12.401",       "-i",        "/lib/clips/SRC.mp4",
                                        "-t",           "7.600",     "-map",
                                        "0:v:0",        "-map",      "0:a?",
                                        "-c",           "copy",      "-avoid_negative_ts",
                                        "make_zero",    "-movflags", "+faststart",
                                        "-f",           "mp4",       "/lib/clips/NEW.mp4.tmp"}));
}

TEST(TrimArguments, FilteredTracksOverCopiedVideoAreEncodedOneByOne) {
    TrimCommandInput input;
    input.source = "S";
    input.temporary = "T";
    input.start = 2.0;
    input.end = 4.5;
    // Picks the source's second video stream, which becomes the map "0:v:1" in place of the usual
    // "0:v:0".
    input.video = VideoSource::copy_stream(1);
    // Track 0 is copied as it is, while track 1 passes through the volume filter and comes out as
    // [dn1_0].
    input.audio = kivo::audio_graph(std::vector<std::uint32_t>{0, 1}, std::nullopt, {}, {{1, 1.5f}});
    // "-c copy" applies to every stream first, then "-c:a:1" and "-b:a:1" override it for the one
    // filtered track, because a filter's output cannot be copied. The number counts the audio
    // streams of the output, so it follows the order of the maps. With a start of 2.0 the length
    // is 4.5 - 2.0 = 2.500, and the extra millisecond is in the seek only.
    EXPECT_EQ(kivo::trim_arguments(input), (std::vector<std::string>{"-hide_banner",
                                                                     "-loglevel",
                                                                     "error",
                                                                     "-nostats",
                                                                     "-y",
                                                                     "-ss",
                                                                     "2.001",
                                                                     "-i",
                                                                     "S",
                                                                     "-t",
                                                                     "2.500",
                                                                     "-filter_complex",
                                                                     "[0:a:1]volume=1.500[dn1_0]",
                                                                     "-map",
                                                                     "0:v:1",
                                                                     "-map",
                                                                     "0:a:0?",
                                                                     "-map",
                                                                     "[dn1_0]",
                                                                     "-c",
                                                                     "copy",
                                                                     "-avoid_negative_ts",
                                                                     "make_zero",
                                                                     "-c:a:1",
                                                                     "aac",
                                                                     "-b:a:1",
                                                                     "160k",
                                                                     "-movflags",
                                                                     "+faststart",
                                                                     "-f",
                                                                     "mp4",
                                                                     "T"}));
}

TEST(TrimArguments, EncodedCuts) {
    // The three parts of a plan land in different places: the device arguments before the input,
    // the filter text at the end of the video filters, and the codec arguments after the maps.
    const EncoderPlan plan{{"-vaapi_device", "/dev/dri/renderD128"}, "format=nv12,hwupload", {"-c:v", "h264_vaapi"}};
    TrimCommandInput input;
    input.source = "S";
    input.temporary = "T";
    input.start = 3.0;
    input.end = 5.0;
    input.encoder = plan;
    input.audio = kivo::audio_graph(std::nullopt, std::vector<std::uint32_t>{0}, {}, {});

    // A precise cut decodes the video and can begin on any frame, so the seek is exactly 3.000
    // with no added millisecond.
    input.precise = true;
    // The scale step rounds both sides down to even numbers, as 161 would become trunc(161/2)*2 =
    // 160, because nv12 stores colour at half the width and height. It comes before the encoder's
    // own filters, so the upload gets frames that already fit.
    EXPECT_EQ(kivo::trim_arguments(input),
              (std::vector<std::string>{"-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-nostats",
                                        "-y",
                                        "-vaapi_device",
                                        "/dev/dri/renderD128",
                                        "-ss",
                                        "3.000",
                                        "-i",
                                        "S",
                                        "-t",
                                        "2.000",
                                        "-filter_complex",
                                        "[0:a:0]anull[amix]",
                                        "-map",
                                        "0:v:0",
                                        "-map",
                                        "[amix]",
                                        "-vf",
                                        "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=nv12,hwupload",
                                        "-c:v",
                                        "h264_vaapi",
                                        "-c:a",
                                        "aac",
                                        "-b:a",
                                        "160k",
                                        "-movflags",
                                        "+faststart",
                                        "-f",
                                        "mp4",
                                        "T"}));

    // A crop that is not precise is keyframe-aligned, seeks past the keyframe and takes no "-vf".
    input.precise = false;
    // The rectangle is x, y, width, height, while FFmpeg's crop takes width and height first,
    // hence "crop=64:48:0:0".
    input.video = VideoSource::crop({{0, 0, 64, 48}});
    // FFmpeg refuses "-vf" on a stream that comes out of "-filter_complex", so the encoder's
    // filters are joined to the crop inside the graph and the picture is mapped as [vout]. The
    // video and audio parts share one graph, separated by a semicolon.
    EXPECT_EQ(kivo::trim_arguments(input),
              (std::vector<std::string>{"-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-nostats",
                                        "-y",
                                        "-vaapi_device",
                                        "/dev/dri/renderD128",
                                        "-ss",
                                        "3.001",
                                        "-i",
                                        "S",
                                        "-t",
                                        "2.000",
                                        "-filter_complex",
                                        "[0:v]crop=64:48:0:0,format=nv12,hwupload[vout];[0:a:0]anull[amix]",
                                        "-map",
                                        "[vout]",
                                        "-map",
                                        "[amix]",
                                        "-c:v",
                                        "h264_vaapi",
                                        "-c:a",
                                        "aac",
                                        "-b:a",
                                        "160k",
                                        "-movflags",
                                        "+faststart",
                                        "-f",
                                        "mp4",
                                        "T"}));
}

// ---- Real cuts --------------------------------------------------------------------------------

class TrimClip : public ::testing::Test {
protected:
    // Runs once for the whole suite, because encoding 30 s for every test would be slow. The tests
    // only read the source and write their results to their own library, so sharing it does not
    // tie them together.
    static void SetUpTestSuite() {
        sources_ = new TempDir("kivo-trim-sources");
        // 30 s, a keyframe every second, a tone on track 0 and silence on track 1.
        ASSERT_EQ(kivo::testing::make_source(*sources_ / "two-tracks.mp4", {30.0, 160, 120, 10, {true, false}}), "");
    }
    // The suite owns the folder through a plain pointer, so it has to be deleted here for the
    // folder to be given up before the program ends.
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }
    // Runs before each test on a newly built library, so a test that takes tools away does not
    // affect the next one.
    void SetUp() override { library_.set_tools(kivo::testing::real_tools()); }

    static fs::path source() { return *sources_ / "two-tracks.mp4"; }
    // Finished cuts and their temporary files both go here, so listing this folder shows what a
    // cut left behind.
    fs::path clips() const { return dir_ / "library" / "clips"; }

    // Leaves out what most tests don't vary: the title is "Cut", the video is taken over whole and
    // there is no noise reduction. The duration is the caller's figure for the source, which lets
    // a test pass its own.
    kivo::Result<kivo::LibraryItem> trim(bool precise, double duration, double start, double end,
                                         Tracks audio = std::nullopt, Tracks mix = std::nullopt,
                                         kivo::GainList gain = {}) {
        return kivo::trim_clip(library_, source(), std::string("Cut"), precise, duration, start, end,
                               VideoSource::copy_all(), audio, mix, {}, gain);
    }

    static TempDir* sources_;
    // Declared before library_ on purpose: members are built in this order and destroyed in
    // reverse, so the folder exists before the library opens below it and outlives it.
    TempDir dir_{"kivo-trim"};
    Library library_{dir_ / "library"};
};
// Null until SetUpTestSuite has run, so source() may only be called from within a test.
TempDir* TrimClip::sources_ = nullptr;

TEST_F(TrimClip, CopiedCutStartsOnTheKeyframeBeforeAndPreciseCutOnTheStart) {
    // The keyframe at 13.0 is half a second after the start, too far to be taken, so the cut falls
    // back to 12.0 and lasts 20 - 12 = 8 s.
    auto copied = trim(false, 30.0, 12.5, 20.0);
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(copied->title, "Cut");
    EXPECT_EQ(copied->path.parent_path(), clips());
    EXPECT_EQ(copied->path.filename(), copied->id + ".mp4");
    // The keyframe at 12.0 is 0.5 s before the start: the cut is 8 s long.
    EXPECT_GE(kivo::testing::probe_duration(copied->path), 7.9);
    // Copied packets are kept whole, so the end is not exact: a video frame lasts 0.1 s here and
    // an AAC packet 1024/48000, about 0.02 s.
    EXPECT_LE(kivo::testing::probe_duration(copied->path), 8.3);
    EXPECT_THAT(kivo::testing::stream_list(copied->path),
                ::testing::ElementsAre("video:h264", "audio:aac", "audio:aac"));

    // The same range encoded again starts at 12.5 itself, so 7.5 s are expected. The two allowed
    // ranges do not overlap, which proves that the flag changes the result.
    auto precise = trim(true, 30.0, 12.5, 20.0);
    ASSERT_TRUE(precise.ok()) << precise.error();
    EXPECT_GE(kivo::testing::probe_duration(precise->path), 7.4);
    EXPECT_LE(kivo::testing::probe_duration(precise->path), 7.6);

    // Both are in the library; nothing temporary is left.
    EXPECT_TRUE(library_.get_item(copied->id).ok());
    EXPECT_TRUE(library_.get_item(precise->id).ok());
    // The matcher wants exactly these two names, so a leftover .tmp file would fail it. The order
    // is left open because it depends on the ids.
    EXPECT_THAT(kivo::testing::files_below(clips()),
                ::testing::UnorderedElementsAre(copied->id + ".mp4", precise->id + ".mp4"));
}

TEST_F(TrimClip, EndPastTheDurationIsCutAtTheEndAndAShortRangeNearAKeyframeStillCuts) {
    // The end of 45 is pulled back to the duration of 30, and 27.0 is itself a keyframe, which
    // leaves 3 s.
    auto tail = trim(false, 30.0, 27.0, 45.0);
    ASSERT_TRUE(tail.ok()) << tail.error();
    EXPECT_NEAR(kivo::testing::probe_duration(tail->path), 3.0, 0.2);

    // The keyframe at 15.0 lies 0.02 s before the end: the cut starts at the one before instead of
    // passing the end (which gave a clip with no streams).
    auto short_cut = trim(false, 30.0, 14.9, 15.02);
    // The range of 0.12 s is long enough to be accepted, but starting at 15.0 would leave only
    // 0.02 s of it. The cut therefore starts at 14.0 and runs for about a second.
    ASSERT_TRUE(short_cut.ok()) << short_cut.error();
    EXPECT_THAT(kivo::testing::stream_list(short_cut->path), ::testing::Contains("video:h264"));
}

TEST_F(TrimClip, TracksFilteredMixedOrDropped) {
    // The gain affects the second track alone, so one result holds a copied and an encoded audio
    // stream side by side.
    auto gained = trim(false, 30.0, 5.0, 8.0, std::vector<std::uint32_t>{0, 1}, std::nullopt, {{1, 1.5f}});
    ASSERT_TRUE(gained.ok()) << gained.error();
    EXPECT_THAT(kivo::testing::stream_list(gained->path),
                ::testing::ElementsAre("video:h264", "audio:aac", "audio:aac"));
    // The video was copied: the cut starts on the keyframe at 5.0 and keeps its 3 s.
    EXPECT_NEAR(kivo::testing::probe_duration(gained->path), 3.0, 0.15);

    // Asking for a mix without naming tracks to keep gives the mix alone, so two source tracks
    // become one.
    auto mixed = trim(false, 30.0, 5.0, 8.0, std::nullopt, std::vector<std::uint32_t>{0, 1});
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    EXPECT_THAT(kivo::testing::stream_list(mixed->path), ::testing::ElementsAre("video:h264", "audio:aac"));

    // An empty list means no sound at all, unlike the default nullopt, which keeps both tracks.
    auto silent = trim(false, 30.0, 5.0, 8.0, std::vector<std::uint32_t>{});
    ASSERT_TRUE(silent.ok()) << silent.error();
    EXPECT_THAT(kivo::testing::stream_list(silent->path), ::testing::ElementsAre("video:h264"));
    EXPECT_FALSE(silent->has_audio);
}

TEST_F(TrimClip, CropOfACombinedPictureIsEncoded) {
    // Although the cut is not precise, the picture has to be encoded, since cropping works on
    // decoded frames. The two halves, each 80 wide, are put side by side again, which gives back
    // 160. Without a title the item gets one that starts with "Clip ".
    auto cropped =
        kivo::trim_clip(library_, source(), std::nullopt, false, 30.0, 3.0, 6.0,
                        VideoSource::crop({{0, 0, 80, 120}, {80, 0, 80, 120}}), std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(cropped.ok()) << cropped.error();
    EXPECT_EQ(cropped->width, 160u);
    EXPECT_THAT(cropped->title, ::testing::StartsWith("Clip "));
    // A single rectangle at x = 80 takes the right half only, so the result is 80 wide. Being
    // precise, it also starts on the asked second.
    auto half = kivo::trim_clip(library_, source(), std::nullopt, true, 30.0, 3.0, 6.0,
                                VideoSource::crop({{80, 0, 80, 120}}), std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(half.ok()) << half.error();
    EXPECT_EQ(half->width, 80u);
    EXPECT_NEAR(half->duration_seconds, 3.0, 0.15);
}

TEST_F(TrimClip, RefusedRanges) {
    struct Case {
        double duration, start, end;
        std::string_view message;
    };
    // The shortest range is 0.05 s, so 10.0 to 10.04 is refused. A start at or past the duration
    // has its own message, even at exactly 30.0. The length is judged after the end has been
    // pulled back: 29.98 to 40 becomes 29.98 to 30, which leaves 0.02 s.
    const Case cases[] = {
        {30.0, 10.0, 10.04, kivo::kTrimRangeInvalid},
        {30.0, 10.0, 9.0, kivo::kTrimRangeInvalid},
        {30.0, -0.5, 5.0, kivo::kTrimRangeInvalid},
        {30.0, kNaN, 5.0, kivo::kTrimRangeInvalid},
        {30.0, 1.0, kInf, kivo::kTrimRangeInvalid},
        {30.0, 1.0, kNaN, kivo::kTrimRangeInvalid},
        {30.0, 30.0, 40.0, kivo::kTrimStartPastEnd},
        {30.0, 31.0, 40.0, kivo::kTrimStartPastEnd},
        // The source ends before a twentieth of a second has passed.
        {30.0, 29.98, 40.0, kivo::kTrimRangeInvalid},
    };
    for (const Case& c : cases) {
        auto cut = trim(false, c.duration, c.start, c.end);
        // Ends the test when a range is accepted, because the next line reads an error that would
        // not be there.
        ASSERT_FALSE(cut.ok()) << c.start << "-" << c.end;
        EXPECT_EQ(cut.error(), AppError::invalid(std::string(c.message))) << c.start << "-" << c.end;
    }
    // files_below also answers an empty list when the folder does not exist, so this holds whether
    // or not a refused cut creates it.
    EXPECT_TRUE(kivo::testing::files_below(clips()).empty());
}

TEST_F(TrimClip, MissingToolsAndEncoder) {
    LibraryTools tools = kivo::testing::real_tools();
    tools.ffmpeg.reset();
    library_.set_tools(tools);
    auto no_ffmpeg = trim(false, 30.0, 1.0, 2.0);
    ASSERT_FALSE(no_ffmpeg.ok());
    EXPECT_EQ(no_ffmpeg.error(), AppError::ffmpeg_missing());

    tools = kivo::testing::real_tools();
    tools.encoder_chooser = nullptr;
    library_.set_tools(tools);
    // Precise is what makes the encoder necessary; with an empty chooser there is nobody to ask,
    // and the cut is refused with its own message.
    auto no_encoder = trim(true, 30.0, 1.0, 2.0);
    ASSERT_FALSE(no_encoder.ok());
    EXPECT_EQ(no_encoder.error(), AppError::invalid(std::string(kivo::kNoTrimEncoder)));
    // A copied cut needs no encoder.
    EXPECT_TRUE(trim(false, 30.0, 1.0, 2.0).ok());

    // A chooser that is present but fails is a different case: its error reaches the caller
    // unchanged and is not replaced by the message above.
    tools.encoder_chooser = []() -> kivo::Result<std::string> { return AppError::no_encoder(); };
    library_.set_tools(tools);
    auto refused = trim(true, 30.0, 1.0, 2.0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::no_encoder());

    // Without ffprobe the cut is not aligned, and the library cannot probe the result.
    tools = kivo::testing::real_tools();
    tools.ffprobe.reset();
    library_.set_tools(tools);
    // The range and ffmpeg are fine here, yet the cut fails as a whole with the same error as a
    // missing ffmpeg.
    auto no_probe = trim(false, 30.0, 1.0, 2.0);
    ASSERT_FALSE(no_probe.ok());
    EXPECT_EQ(no_probe.error(), AppError::ffmpeg_missing());
}

// The script's empty loop leaves its last argument in $last. That is the temporary path, because
// trim_arguments puts it at the end, so a partial file really exists when the script fails. If the
// output path moved within the command, this test would no longer check the removal.
TEST_F(TrimClip, FailedRunLeavesNoTemporaryFile) {
    // A stand-in FFmpeg that writes part of its output and then fails.
    const fs::path fake = kivo::testing::write_script(
        dir_, "ffmpeg", "for last; do :; done\nprintf partial > \"$last\"\necho 'Conversion failed!' >&2\nexit 1\n");
    LibraryTools tools = kivo::testing::real_tools();
    tools.ffmpeg = fake.string();
    library_.set_tools(tools);
    auto cut = trim(false, 30.0, 1.0, 2.0);
    ASSERT_FALSE(cut.ok());
    // The text FFmpeg wrote to its error stream becomes the message, without the newline that echo
    // adds.
    EXPECT_EQ(cut.error(), AppError::ffmpeg("Conversion failed!"));
    EXPECT_TRUE(kivo::testing::files_below(clips()).empty());

    // FFmpeg that cannot be started.
    tools.ffmpeg = (dir_ / "missing-ffmpeg").string();
    library_.set_tools(tools);
    auto missing = trim(false, 30.0, 1.0, 2.0);
    ASSERT_FALSE(missing.ok());
    // A program that cannot be started is an Io error, which tells it apart from an FFmpeg that
    // ran and reported a failure.
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(kivo::testing::files_below(clips()).empty());
}

}  // namespace
