/*
 * Tests how ffprobe's JSON becomes a MediaProbe, which command lines probing and thumbnails use,
 * and how titles and time stamps are formed. The parser, command and title tests work on literal
 * values and start no process. The tests on real files generate their inputs in a TempDir of their
 * own and run ffprobe and ffmpeg by bare name, so both must be on the search path. No state passes
 * from one test to another.
 */
#include "core/library/media.hpp"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/library/library.hpp"
#include "core/library/media_internal.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::AppError;
using kivo::MediaProbe;
using kivo::testing::TempDir;

namespace {

// An empty optional stands for a tool that is not available.
kivo::LibraryTools tools_with(std::optional<std::string> ffmpeg, std::optional<std::string> ffprobe) {
    kivo::LibraryTools tools;
    tools.ffmpeg = std::move(ffmpeg);
    tools.ffprobe = std::move(ffprobe);
    return tools;
}

// The expected probe is compared as a whole, so each case fixes all four values: seconds, width,
// height and whether there is sound.
struct ParseCase {
    const char* name;
    const char* json;
    MediaProbe expected;
};

// A video stream is the one thing an answer must have; a missing or null value becomes 0. The size
// comes from the first video stream, but sound counts wherever its stream stands: with two videos,
// 10x20 wins over 30x40 and the audio stream after them still sets the flag.
TEST(ProbeOutputTest, ReadsDurationFirstVideoAndAnyAudio) {
    // The text "inf" must give 0 just as "N/A" does, so no infinite length gets through. A
    // negative length is passed on unchanged, and thumbnail_seek_position later turns it into
    // 0.000.
    const ParseCase cases[] = {
        {"audio first",
         R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":1920,"height":1080}],
                           "format":{"duration":"12.5"}})",
         {12.5, 1920, 1080, true}},
        {"video without size", R"({"streams":[{"codec_type":"video"}],"format":{"duration":"1"}})", {1.0, 0, 0, false}},
        {"size given as null", R"({"streams":[{"codec_type":"video","width":null,"height":null}]})", {0, 0, 0, false}},
        {"no format", R"({"streams":[{"codec_type":"video","width":2,"height":4}]})", {0, 2, 4, false}},
        {"duration N/A", R"({"streams":[{"codec_type":"video"}],"format":{"duration":"N/A"}})", {0, 0, 0, false}},
        {"duration inf", R"({"streams":[{"codec_type":"video"}],"format":{"duration":"inf"}})", {0, 0, 0, false}},
        {"negative duration kept",
         R"({"streams":[{"codec_type":"video"}],"format":{"duration":"-1.5"}})",
         {-1.5, 0, 0, false}},
        {"two videos",
         R"({"streams":[{"codec_type":"video","width":10,"height":20},
                                      {"codec_type":"video","width":30,"height":40},{"codec_type":"audio"}]})",
         {0, 10, 20, true}},
        {"other members ignored",
         R"({"programs":[],"streams":[{"codec_type":"video","index":0}],"format":null})",
         {0, 0, 0, false}},
        {"byte-order mark", "\xEF\xBB\xBF{\"streams\":[{\"codec_type\":\"video\"}]} \n", {0, 0, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path serves for messages; no file has to exist there.
        auto probe = kivo::parse_probe_output(c.json, "/x/a.mp4");
        ASSERT_TRUE(probe.ok()) << probe.error().message();
        EXPECT_EQ(*probe, c.expected);
    }
}

// Two refusals share Kind::Invalid: readable JSON without a video stream, and JSON that does not
// fit the expected types. A missing streams list counts as an empty one, and "Video" does not
// match because case matters.
TEST(ProbeOutputTest, RefusesUnreadableAnswersAndFilesWithoutVideo) {
    // Columns count from 1 and give the last character of the offending token: -1 fills columns 43
    // and 44, so 44 is reported. 4294967296 is one above the largest u32. A null message leaves
    // the wording after the prefix open.
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"streams":[{"codec_type":"audio"}]})", "/x/a.mp4 has no video stream."},
        {R"({"streams":[{"codec_type":"Video"}]})", "/x/a.mp4 has no video stream."},
        {R"({})", "/x/a.mp4 has no video stream."},
        {R"({"streams":[{"codec_type":"video","width":1,"width":2}]})",
         "Invalid JSON: duplicate field `width` at line 1 column 51"},
        {R"({"streams":[{"codec_type":"video","width":-1}]})",
         "Invalid JSON: invalid value: integer `-1`, expected u32 at line 1 column 44"},
        {R"({"streams":[{"codec_type":"video","width":4294967296}]})",
         "Invalid JSON: invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
        {R"({"streams":[{"codec_type":"video","width":1.5}]})", nullptr},
        {R"({"streams":[{"codec_type":"video"}]} x)", "Invalid JSON: trailing characters at line 1 column 38"},
        {R"({"streams":[{"codec_type":"video"}],"format":{"duration":2.0}})",
         "Invalid JSON: invalid type: floating point `2.0`, expected a string at line 1 column 60"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto probe = kivo::parse_probe_output(c.json, "/x/a.mp4");
        ASSERT_FALSE(probe.ok());
        EXPECT_EQ(probe.error().kind(), AppError::Kind::Invalid);
        if (c.message)
            EXPECT_EQ(probe.error().message(), c.message);
        else
            EXPECT_TRUE(probe.error().message().starts_with("Invalid JSON: ")) << probe.error().message();
    }
}

TEST(ProbeOutputTest, NamesANonUtf8PathWithReplacementCharacters) {
    // The byte FF cannot occur in UTF-8, so the message shows U+FFFD in its place, written EF BF
    // BD below.
    auto probe = kivo::parse_probe_output(R"({"streams":[]})", fs::path("/x/b\xFF.mp4"));
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().message(), "/x/b\xEF\xBF\xBD.mp4 has no video stream.");
}

TEST(ProbeMediaTest, ProbesRealFiles) {
    TempDir dir;
    const fs::path with_audio = dir / "a.mp4";
    const fs::path silent = dir / "silent.mkv";
    const fs::path tone = dir / "tone.m4a";
    ASSERT_TRUE(kivo::testing::make_clip(with_audio, 1.0, true));
    ASSERT_TRUE(kivo::testing::make_clip(silent, 1.0, false));
    ASSERT_TRUE(kivo::testing::make_audio_only(tone));

    auto probe = kivo::probe_media("ffprobe", with_audio);
    ASSERT_TRUE(probe.ok()) << probe.error().message();
    EXPECT_NEAR(probe->duration_seconds, 1.0, 0.1);
    EXPECT_EQ(probe->width, 160u);
    EXPECT_EQ(probe->height, 120u);
    EXPECT_TRUE(probe->has_audio);

    probe = kivo::probe_media("ffprobe", silent);
    ASSERT_TRUE(probe.ok()) << probe.error().message();
    EXPECT_FALSE(probe->has_audio);
    EXPECT_EQ(probe->width, 160u);

    probe = kivo::probe_media("ffprobe", tone);
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().message(), tone.native() + " has no video stream.");

    // The extension does not make it media: ffprobe itself fails here, which is Kind::Ffmpeg,
    // unlike the refusal of a readable answer without video.
    const fs::path text = dir.write("notes.mp4", "this is not media");
    probe = kivo::probe_media("ffprobe", text);
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().kind(), AppError::Kind::Ffmpeg);
    EXPECT_NE(probe.error().text().find("notes.mp4"), std::string::npos) << probe.error().text();

    // A program that cannot be started is an Io error, distinct from one that ran and failed.
    probe = kivo::probe_media((dir / "no-ffprobe-here").native(), with_audio);
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().kind(), AppError::Kind::Io);
}

TEST(ProbeMediaTest, CommandLineIsExact) {
    // Arguments are a list and not a shell line, so the space needs no quoting. The file: prefix
    // keeps FFmpeg from reading a name with a colon as a protocol.
    const auto command = kivo::probe_command("/usr/bin/ffprobe", "/v/a b.mp4");
    EXPECT_EQ(command.program, "/usr/bin/ffprobe");
    EXPECT_EQ(command.args, (std::vector<std::string>{"-v", "error", "-show_entries",
                                                      "format=duration:stream=codec_type,width,height", "-of", "json",
                                                      "file:/v/a b.mp4"}));
    EXPECT_EQ(command.in, kivo::Stdio::Null);
}

TEST(ThumbnailTest, SeeksToATenthOfTheLengthWithThreeDecimals) {
    // A tenth of 61.25 is 6.125. Zero, negative and NaN lengths all give 0.000, so a length the
    // parser could not read, reported as 0, still yields a usable position.
    const struct {
        double duration;
        const char* seek;
    } cases[] = {{0.0, "0.000"}, {12.5, "1.250"}, {61.25, "6.125"}, {-3.0, "0.000"}, {NAN, "0.000"}, {2.0, "0.200"}};
    for (const auto& c : cases) EXPECT_EQ(kivo::thumbnail_seek_position(c.duration), c.seek) << c.duration;

    // With -ss before -i, FFmpeg seeks in the input instead of decoding and discarding everything
    // before that point. The -2 derives an even height from the aspect ratio, and -update 1 allows
    // a single image under a name without a number pattern.
    const auto command = kivo::thumbnail_command("ffmpeg", "/l/clips/A.mp4", "/l/thumbs/A.jpg", 12.5);
    // One decoding thread, given before the input (a decoder option).
    // clang-format off
    EXPECT_EQ(command.args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats", "-y",
                                                      "-threads", "1", "-ss", "1.250", "-i", "file:/l/clips/A.mp4",
                                                      "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", "-update",
                                                      "1", "/l/thumbs/A.jpg"}));
    // clang-format on
}

TEST(ThumbnailTest, MakesA480PixelStillAtATenthOfTheLength) {
    TempDir dir;
    const fs::path clip = dir / "root/clips/01HZX3K6W9Q0PNDYRV5TSB7AEM.mp4";
    // FFmpeg does not create directories for its output. The thumbs directory is not made here, so
    // the library has to provide it.
    fs::create_directories(clip.parent_path());
    ASSERT_TRUE(kivo::testing::make_clip(clip, 2.0));
    kivo::Library library(dir / "root");
    kivo::LibraryItem item;
    item.id = "01HZX3K6W9Q0PNDYRV5TSB7AEM";
    item.path = clip;

    // Only ffprobe known: nothing can be made.
    library.set_tools(tools_with(std::nullopt, "ffprobe"));
    auto thumb = library.make_thumbnail(item);
    ASSERT_FALSE(thumb.ok());
    EXPECT_EQ(thumb.error().kind(), AppError::Kind::FfmpegMissing);

    library.set_tools(tools_with("ffmpeg", "ffprobe"));
    // The clip is red for its first 0.15 s: a still taken at 0 is red, one at a tenth of 2 s is blue.
    item.duration_seconds = 0.0;
    thumb = library.make_thumbnail(item);
    ASSERT_TRUE(thumb.ok()) << thumb.error().message();
    EXPECT_EQ(*thumb, dir / "root/thumbs/01HZX3K6W9Q0PNDYRV5TSB7AEM.jpg");
    EXPECT_EQ(kivo::testing::dominant_colour(*thumb), "255,0,0");

    item.duration_seconds = 2.0;
    // The seek is now at 0.200, past the red part, so the colour proves that the item's length was
    // used.
    thumb = library.make_thumbnail(item);
    ASSERT_TRUE(thumb.ok()) << thumb.error().message();
    EXPECT_EQ(kivo::testing::dominant_colour(*thumb), "0,0,255");
    // ffprobe reports a JPEG as a video stream, so it can be measured the same way: 160x120
    // widened to 480 gives a height of 480 * 120 / 160 = 360.
    auto size = kivo::probe_media("ffprobe", *thumb);
    ASSERT_TRUE(size.ok()) << size.error().message();
    EXPECT_EQ(size->width, 480u);
    EXPECT_EQ(size->height, 360u);

    // A failing FFmpeg run is its error; an id that is not a ULID names no file at all.
    item.path = dir / "missing.mp4";
    thumb = library.make_thumbnail(item);
    ASSERT_FALSE(thumb.ok());
    EXPECT_EQ(thumb.error().kind(), AppError::Kind::Ffmpeg);
    item.id = "../../escape";
    // With a good path again, only the id is left to refuse.
    item.path = clip;
    thumb = library.make_thumbnail(item);
    ASSERT_FALSE(thumb.ok());
    // Seen from root/thumbs, ../../escape.jpg is this very place; the next check looks one level
    // higher.
    EXPECT_FALSE(fs::exists(dir / "escape.jpg"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.jpg"));
}

TEST(TitlesAndStampsTest, DefaultTitlesUseLocalTimeAndStampsDropFractions) {
    using namespace std::chrono;
    // 2025-03-02 08:05:03.999 UTC
    const kivo::SystemTime when = sys_days{year{2025} / 3 / 2} + hours{8} + minutes{5} + seconds{3} + milliseconds{999};
    // The 3.999 seconds are cut to 03, not rounded up to 04.
    EXPECT_EQ(kivo::utc_timestamp(when), "2025-03-02T08:05:03Z");
    // Local time depends on the machine's zone, so titles are compared with this text, of which
    // only the length is fixed.
    const std::string local = kivo::format_local(when);
    EXPECT_EQ(kivo::default_title(kivo::ItemKind::Clip, when), "Clip " + local);
    EXPECT_EQ(kivo::default_title(kivo::ItemKind::Recording, when), "Recording " + local);
    EXPECT_EQ(kivo::default_title(kivo::ItemKind::Import, when), "Import " + local);
    EXPECT_EQ(local.size(), 19u);
}

}  // namespace
