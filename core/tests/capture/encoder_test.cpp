/*
 * Checks how an H.264 encoder gets its options, is tried out, chosen and blamed for a failure.
 * Most choices run against FakeFfmpeg, a shell script that logs each test encode and passes only
 * the encoders it was given, so a test can check the result as well as which encodes ran.
 * EncoderTests is the state that links the calls: an outcome is kept under FFmpeg path and encoder
 * name, and later calls read it instead of encoding again. The last part feeds FFmpeg's error
 * texts to the functions that shorten them and decide which encoder is at fault, and checks the
 * diagnostic environment variables.
 */
#include "core/capture/encoder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/encoder_internal.hpp"
#include "core/capture/ffmpeg_tools_internal.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::EncoderChoice;
using kivo::EncoderPlan;
using kivo::EncoderTests;
using kivo::Quality;
using kivo::ToolsStatus;
using kivo::testing::slurp;
using kivo::testing::TempDir;
using Args = std::vector<std::string>;

namespace {


// Adds the key frame options that end the argument list of each plan. The same interval for -g and
// -keyint_min fixes the distance in frames, and the expression forces a key frame each second by
// time: after two forced frames n_forced is 2, so the next comes at t >= 2. The segment muxer can
// only cut at key frames, so one-second segments depend on this.
Args with_keyframes(Args args, const std::string& interval) {
    for (const std::string& a : {std::string("-g"), interval, std::string("-keyint_min"), interval,
                                 std::string("-force_key_frames"), std::string("expr:gte(t,n_forced*1)")})
        args.push_back(a);
    return args;
}

// The interval is a number of frames. The plan is filled by position: global options, filter
// suffix, codec options.
struct PlanCase {
    const char* encoder;
    Quality quality;
    std::uint32_t interval;
    EncoderPlan plan;
};

// The quality levels High, Medium and Low map to 19, 23 and 28 wherever the encoder takes a
// quantiser, whether the option is called -crf, -cq, -qp or -global_quality; lower is better
// there. h264_mf instead counts upwards, 80 for High and 50 for Low, and h264_videotoolbox gets a
// bit rate, 12M for Medium and 6M for Low.
TEST(EncoderArgsTest, EveryEncoderAndQuality) {
    // The count depends on the machine, so the expected lists take it from the function itself;
    // its range is checked at the end of the test.
    const std::string threads = std::to_string(kivo::encoder_thread_count());
    // Kept apart from the codec options because FFmpeg needs the device set up before the filter
    // chain uploads frames to it.
    const Args vaapi_global{"-vaapi_device", "/dev/dri/renderD128"};
    // Two rows probe the ends of the interval: 0 is raised to 1, and 4294967295 must come out
    // whole, not as a negative number. For h264_amf the interval is also the value of
    // -header_spacing.
    const PlanCase cases[] = {
        {"libx264",
         Quality::Medium,
         60,
         {{},
          "format=yuv420p",
          with_keyframes({"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-sc_threshold", "0", "-flags",
                          "+cgop", "-threads", threads},
                         "60")}},
        {"libx264",
         Quality::Low,
         30,
         {{},
          "format=yuv420p",
          with_keyframes({"-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-sc_threshold", "0", "-flags",
                          "+cgop", "-threads", threads},
                         "30")}},
        {"h264_nvenc",
         Quality::High,
         60,
         {{},
          "format=yuv420p",
          with_keyframes({"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "19", "-b:v", "0", "-bf", "0",
                          "-forced-idr", "1", "-no-scenecut", "1"},
                         "60")}},
        {"h264_vaapi",
         Quality::Low,
         24,
         {vaapi_global, "format=nv12,hwupload",
          with_keyframes({"-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp", "28", "-bf", "0"}, "24")}},
        {"h264_qsv",
         Quality::Medium,
         0,
         {{},
          "format=yuv420p",
          with_keyframes(
              {"-c:v", "h264_qsv", "-global_quality", "23", "-look_ahead", "0", "-bf", "0", "-forced_idr", "1"}, "1")}},
        {"h264_amf",
         Quality::High,
         60,
         {{},
          "format=yuv420p",
          with_keyframes({"-c:v", "h264_amf", "-usage", "transcoding", "-rc", "cqp", "-qp_i", "19", "-qp_p", "19",
                          "-qp_b", "19", "-bf", "0", "-header_spacing", "60"},
                         "60")}},
        {"h264_mf",
         Quality::Low,
         60,
         {{},
          "format=nv12",
          with_keyframes({"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "50", "-bf", "0"}, "60")}},
        {"h264_mf",
         Quality::High,
         60,
         {{},
          "format=nv12",
          with_keyframes({"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "80", "-bf", "0"}, "60")}},
        {"h264_videotoolbox",
         Quality::Medium,
         60,
         {{},
          "format=yuv420p",
          with_keyframes({"-c:v", "h264_videotoolbox", "-b:v", "12M", "-realtime", "1", "-allow_sw", "1"}, "60")}},
        {"h264_videotoolbox",
         Quality::Low,
         60,
         {{},
          "format=yuv420p",
          with_keyframes({"-c:v", "h264_videotoolbox", "-b:v", "6M", "-realtime", "1", "-allow_sw", "1"}, "60")}},
        // Names are matched exactly: anything else gets no options of its own.
        {"LIBX264", Quality::High, 60, {{}, "format=yuv420p", with_keyframes({"-c:v", "LIBX264"}, "60")}},
        {"mpeg4", Quality::High, 4294967295u, {{}, "format=yuv420p", with_keyframes({"-c:v", "mpeg4"}, "4294967295")}},
    };
    for (const auto& c : cases) {
        const EncoderPlan plan = kivo::encoder_args(c.encoder, c.quality, c.interval);
        // The three parts are compared one by one, so a failure shows which of them differs.
        EXPECT_EQ(plan.global_args, c.plan.global_args) << c.encoder;
        EXPECT_EQ(plan.filter_suffix, c.plan.filter_suffix) << c.encoder;
        EXPECT_EQ(plan.args, c.plan.args) << c.encoder;
    }
    // Whatever the machine has, the count stays between 2 and 8.
    const unsigned t = kivo::encoder_thread_count();
    EXPECT_GE(t, 2u);
    EXPECT_LE(t, 8u);
}

// std::filesystem::path already treats a doubled slash as one when comparing, but it tells a
// trailing slash or a "/./" apart, so the lookup has to even those out itself. Otherwise one
// FFmpeg could be tested again under each spelling of its path.
TEST(EncoderTestsTest, PathsCompareByComponentsAndNamesByBytes) {
    EncoderTests tests;
    // lookup has three answers: empty for not tested, true for passed, false for failed.
    // EXPECT_FALSE on the optional checks for empty, while the comparison with false further down
    // checks for a known failure.
    EXPECT_FALSE(tests.lookup("/usr/bin/ffmpeg", "libx264"));
    tests.store("/usr/bin/ffmpeg", "libx264", true);
    EXPECT_EQ(tests.lookup("/usr//bin/ffmpeg", "libx264"), true);
    EXPECT_EQ(tests.lookup("/usr/bin/ffmpeg/", "libx264"), true);
    EXPECT_EQ(tests.lookup("/usr/./bin/ffmpeg", "libx264"), true);
    EXPECT_FALSE(tests.lookup("/usr/bin/ffmpeg", "LIBX264"));
    EXPECT_FALSE(tests.lookup("/opt/bin/ffmpeg", "libx264"));
    // The mark arrives under another spelling of the path and must replace the earlier pass.
    kivo::mark_encoder_failed(tests, "/usr//bin/ffmpeg", "libx264");
    EXPECT_EQ(tests.lookup("/usr/bin/ffmpeg", "libx264"), false);
    // Still one entry: the failure took the place of the pass instead of being stored beside it.
    EXPECT_EQ(tests.size(), 1u);
}

// A stand-in FFmpeg: logs the encoder of every test encode and passes only the encoders in
// `passing` (space separated).
class FakeFfmpeg {
public:
    // With an empty `passing` the shell loop has nothing to go through, so each encode fails.
    explicit FakeFfmpeg(const std::string& passing) : dir_("kivo-encoder") {
        // The script takes the argument after -c:v as the encoder and logs it before deciding, so
        // failed encodes are recorded too. Appending with >> keeps the lines of encodes running at
        // the same time. The message on stderr is what the verdict tests expect as the reason. The
        // file must be made executable afterwards, or it could not be started.
        path_ = dir_.write("ffmpeg",
                           "#!/bin/sh\n"
                           "enc=; prev=\n"
                           "for a in \"$@\"; do [ \"$prev\" = -c:v ] && enc=$a; prev=$a; done\n"
                           "echo \"$enc\" >> '" +
                               (dir_ / "runs.log").string() + "'\n" + "for p in " + passing +
                               "; do [ \"$p\" = \"$enc\" ] && exit 0; done\n"
                               "echo \"[$enc] could not open encoder\" >&2; exit 1\n");
        ::chmod(path_.c_str(), 0755);
    }
    const fs::path& path() const { return path_; }
    // One line per encode, in the order they ran. Comparing this text directly only works where a
    // single encode is expected; otherwise use ran().
    std::string runs() const { return slurp(dir_ / "runs.log"); }
    // What a probe of the tools would hand over. The list says only what FFmpeg claims to have, so
    // it may well name encoders the script then fails.
    ToolsStatus report(std::vector<std::string> encoders) const {
        ToolsStatus tools;
        tools.ffmpeg = path_;
        tools.encoders = std::move(encoders);
        return tools;
    }

private:
    // Holds the script and its log together, so each FakeFfmpeg starts with an empty record.
    TempDir dir_;
    fs::path path_;
};

// The test encodes that ran, in name order: those of the automatic candidates run at once.
std::multiset<std::string> ran(const std::string& log) {
    // A multiset, because encodes started together log in no fixed order, while a repeated encode
    // must still show up as a second entry.
    std::multiset<std::string> names;
    std::size_t start = 0;
    // Takes one name per line feed: "a\nb\n" gives a and b. Text after the last line feed would be
    // left out.
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        names.insert(log.substr(start, end - start));
    return names;
}
using Names = std::multiset<std::string>;

// Includes two entries outside the automatic order: aac, which is audio, and mpeg4, which is tried
// only when asked for by name.
const std::vector<std::string> kAllListed{"aac", "h264_nvenc", "h264_vaapi", "h264_qsv", "libx264", "mpeg4"};

// Names the encoder that was asked for, not the one picked instead.
std::string warning_for(const std::string& name) {
    return "Encoder " + name + " is not available or failed a test encode; picked another one automatically.";
}

// The variable overrides the preferred encoder, so one set in the developer's shell or left by an
// earlier test would change the results. It is therefore cleared both before and after each test.
class ChooseEncoderTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("KIVO_FORCE_ENCODER"); }
    void TearDown() override { ::unsetenv("KIVO_FORCE_ENCODER"); }
};

// The preferred encoder is tested on its own first. As it passes, none of the automatic candidates
// is run, which is why the log is exactly one line.
TEST_F(ChooseEncoderTest, PreferredEncoderThatPassesIsTakenWithoutWarning) {
    FakeFfmpeg ffmpeg("h264_vaapi libx264");
    EncoderTests tests;
    auto choice = kivo::choose_encoder(tests, ffmpeg.report(kAllListed), std::string("h264_vaapi"));
    ASSERT_TRUE(choice.ok()) << choice.error().message();
    EXPECT_EQ(*choice, (EncoderChoice{"h264_vaapi", std::nullopt}));
    EXPECT_EQ(ffmpeg.runs(), "h264_vaapi\n");
}

// h264_nvenc and h264_vaapi fail here, so h264_qsv is the first in the order that passes, ahead of
// libx264.
TEST_F(ChooseEncoderTest, WithoutPreferenceTheAutomaticOrderIsTriedWithoutWarning) {
    FakeFfmpeg ffmpeg("h264_qsv libx264");
    EncoderTests tests;
    auto choice = kivo::choose_encoder(tests, ffmpeg.report(kAllListed), std::nullopt);
    ASSERT_TRUE(choice.ok());
    EXPECT_EQ(*choice, (EncoderChoice{"h264_qsv", std::nullopt}));
    // Every listed candidate is tested once, all at once; the order picks among them.
    const Names all{"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"};
    EXPECT_EQ(ran(ffmpeg.runs()), all);
    // Outcomes are remembered: the same choice runs nothing again.
    EXPECT_EQ(*kivo::choose_encoder(tests, ffmpeg.report(kAllListed), std::nullopt), *choice);
    // An unchanged log shows that the second choice was answered from the stored outcomes,
    // failures included.
    EXPECT_EQ(ran(ffmpeg.runs()), all);
}

// The script would pass h264_nvenc, but the report does not list it, so it must not even be run.
// h264_vaapi then fails and libx264 is left, with a warning about the encoder asked for.
TEST_F(ChooseEncoderTest, UnlistedPreferenceIsNotTestedAndWarns) {
    FakeFfmpeg ffmpeg("h264_nvenc libx264");
    EncoderTests tests;
    auto choice = kivo::choose_encoder(tests, ffmpeg.report({"h264_vaapi", "libx264"}), std::string("h264_nvenc"));
    ASSERT_TRUE(choice.ok());
    EXPECT_EQ(*choice, (EncoderChoice{"libx264", warning_for("h264_nvenc")}));
    EXPECT_EQ(ran(ffmpeg.runs()), (Names{"h264_vaapi", "libx264"}));
}

TEST_F(ChooseEncoderTest, ForcedEncoderReplacesTheSettingAndBlanksAreIgnored) {
    FakeFfmpeg ffmpeg("h264_qsv h264_vaapi libx264");
    EncoderTests tests;
    ::setenv("KIVO_FORCE_ENCODER", "  h264_qsv\t", 1);
    // The surrounding blanks and the tab are trimmed, and the variable wins over the preferred
    // libx264.
    EXPECT_EQ(kivo::choose_encoder(tests, ffmpeg.report(kAllListed), std::string("libx264"))->encoder, "h264_qsv");
    ::setenv("KIVO_FORCE_ENCODER", " \t ", 1);
    // A value of nothing but blanks counts as not set, so the preference applies again.
    EXPECT_EQ(*kivo::choose_encoder(tests, ffmpeg.report(kAllListed), std::string("h264_vaapi")),
              (EncoderChoice{"h264_vaapi", std::nullopt}));
    ::setenv("KIVO_FORCE_ENCODER", "mpeg4", 1);  // listed but fails its test
    // A forced encoder that fails does not end in an error: the automatic order takes over, and
    // h264_vaapi comes before h264_qsv in it. The warning names the forced encoder although no
    // preference was passed.
    EXPECT_EQ(*kivo::choose_encoder(tests, ffmpeg.report(kAllListed), std::nullopt),
              (EncoderChoice{"h264_vaapi", warning_for("mpeg4")}));
}

// The preferred encoder is also an automatic candidate. It must be tested once, not a second time
// when the choice falls back to the automatic order, so it appears once in the multiset.
TEST_F(ChooseEncoderTest, NothingPassingIsNoEncoderAndTheSecondCallRunsNothing) {
    FakeFfmpeg ffmpeg("");
    EncoderTests tests;
    const auto tools = ffmpeg.report(kAllListed);
    auto first = kivo::choose_encoder(tests, tools, std::string("h264_nvenc"));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind(), kivo::AppError::Kind::NoEncoder);
    const Names all{"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"};
    EXPECT_EQ(ran(ffmpeg.runs()), all);
    auto second = kivo::choose_encoder(tests, tools, std::string("h264_nvenc"));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), kivo::AppError::Kind::NoEncoder);
    // Failures are remembered like passes, so asking again gives the same error without another
    // encode.
    EXPECT_EQ(ran(ffmpeg.runs()), all);
}

// The encoders are listed but the path is empty. That has to be reported as a missing FFmpeg, not
// as NoEncoder, since there is no program to test them with.
TEST_F(ChooseEncoderTest, ReportWithoutFfmpegIsFfmpegMissing) {
    EncoderTests tests;
    ToolsStatus tools;
    tools.encoders = kAllListed;
    EXPECT_EQ(kivo::choose_encoder(tests, tools, std::nullopt).error().kind(), kivo::AppError::Kind::FfmpegMissing);
    EXPECT_EQ(kivo::encoder_candidates(tests, tools, "libx264").error().kind(), kivo::AppError::Kind::FfmpegMissing);
}

// A failure noted by mark_encoder_failed weighs as much as a failed test. The script would pass
// h264_nvenc, so the log with libx264 alone shows that the mark was believed.
TEST_F(ChooseEncoderTest, MarkedFailureIsSkippedWithoutATest) {
    FakeFfmpeg ffmpeg("h264_nvenc libx264");
    EncoderTests tests;
    kivo::mark_encoder_failed(tests, ffmpeg.path(), "h264_nvenc");
    EXPECT_EQ(*kivo::choose_encoder(tests, ffmpeg.report({"h264_nvenc", "libx264"}), std::string("h264_nvenc")),
              (EncoderChoice{"libx264", warning_for("h264_nvenc")}));
    EXPECT_EQ(ffmpeg.runs(), "libx264\n");
}

// encoder_candidates looks for a replacement after the named encoder failed, so it leaves that one
// out even though the script would pass it. A forced encoder is ignored here; otherwise libx264
// would be the answer.
TEST_F(ChooseEncoderTest, CandidatesSkipTheFailedEncoderAndIgnoreThePreference) {
    FakeFfmpeg ffmpeg("h264_nvenc h264_vaapi libx264");
    EncoderTests tests;
    ::setenv("KIVO_FORCE_ENCODER", "libx264", 1);
    EXPECT_EQ(*kivo::encoder_candidates(tests, ffmpeg.report(kAllListed), "h264_nvenc"), "h264_vaapi");
    // Only one line: the search tests one after another and stops at the first pass, unlike
    // choose_encoder, which tests the automatic candidates all at once.
    EXPECT_EQ(ffmpeg.runs(), "h264_vaapi\n");
    // The only listed encoder is the one that failed, so there is nothing to fall back to.
    auto none = kivo::encoder_candidates(tests, ffmpeg.report({"libx264"}), "libx264");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), kivo::AppError::Kind::NoEncoder);
}

// Pins the whole command of a test encode. It takes 0.2 seconds of a generated 640x360 picture at
// 30 frames per second, about 6 frames, and throws the result away through the null muxer. Device,
// filter suffix and codec options are those of a real capture at Medium quality with an interval
// of 30, so a pass says something about the real plan.
TEST(TestEncoderTest, CommandLineOfTheTestEncode) {
    TempDir dir("kivo-encoder");
    const fs::path args = dir / "args";
    // Writes each argument on its own line, so the comparison also catches two arguments that were
    // joined or one that was split.
    const fs::path ffmpeg =
        dir.write("ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\n");
    ::chmod(ffmpeg.c_str(), 0755);
    EncoderTests tests;
    // The script ends with exit code 0, and that alone counts as a pass; nothing is encoded.
    EXPECT_TRUE(kivo::test_encoder(tests, ffmpeg, "h264_vaapi"));
    EXPECT_EQ(slurp(args),
              "-hide_banner\n-loglevel\nerror\n-nostats\n-vaapi_device\n/dev/dri/renderD128\n-f\nlavfi\n"
              "-i\ntestsrc=size=640x360:rate=30\n-t\n0.2\n-vf\n"
              "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=nv12,hwupload\n-c:v\nh264_vaapi\n"
              "-rc_mode\nCQP\n-qp\n23\n-bf\n0\n-g\n30\n-keyint_min\n30\n-force_key_frames\n"
              "expr:gte(t,n_forced*1)\n-f\nnull\n-\n");
}

TEST(TestEncoderTest, HungTestEncodeFailsAtTheTimeLimit) {
    TempDir dir("kivo-encoder");
    // exec makes sleep take over the shell's process, so ending that process leaves no sleep
    // running behind it.
    const fs::path ffmpeg = dir.write("ffmpeg", "#!/bin/sh\nexec sleep 60\n");
    ::chmod(ffmpeg.c_str(), 0755);
    EncoderTests tests;
    EXPECT_FALSE(kivo::test_encoder(tests, ffmpeg, "libx264", std::chrono::milliseconds(300)));
    // Running out of time is stored as a failure, so the 300 ms here, or the full limit in the
    // program, are not spent again on the next choice.
    EXPECT_EQ(tests.lookup(ffmpeg, "libx264"), false);
}

// The done-when case on this GPU-less machine: the real FFmpeg lists h264_nvenc but cannot open it.
TEST_F(ChooseEncoderTest, RealFfmpegFallsBackFromNvencToLibx264) {
    const ToolsStatus tools = kivo::probe_tools(kivo::ToolSearch::from_environment(std::nullopt, std::nullopt));
    // Stops the test here, because the path is dereferenced further down.
    ASSERT_TRUE(tools.ffmpeg) << "no ffmpeg on PATH";
    // Without this check the test could pass for the wrong reason: an encoder that is not listed
    // gives the same warning without being tested.
    ASSERT_NE(std::find(tools.encoders.begin(), tools.encoders.end(), "h264_nvenc"), tools.encoders.end());
    EncoderTests tests;
    // A limit of 60 seconds keeps a busy machine from having libx264 counted as failed just
    // because it was slow.
    auto choice = kivo::choose_encoder(tests, tools, std::string("h264_nvenc"), std::chrono::seconds(60));
    ASSERT_TRUE(choice.ok()) << choice.error().message();
    EXPECT_EQ(choice->encoder, "libx264");
    EXPECT_EQ(choice->warning,
              "Encoder h264_nvenc is not available or failed a test encode; picked another one automatically.");
    EXPECT_EQ(tests.lookup(*tools.ffmpeg, "h264_nvenc"), false);
    EXPECT_EQ(tests.lookup(*tools.ffmpeg, "libx264"), true);
    // Why, as the page shows it: FFmpeg's own line about the encoder.
    const auto why = tests.failure(*tools.ffmpeg, "h264_nvenc");
    ASSERT_TRUE(why.has_value());
    EXPECT_FALSE(why->empty());
    // The tag with the encoder's name and memory address that FFmpeg puts in front of its line is
    // removed from the reason.
    EXPECT_EQ(why->find("h264_nvenc @"), std::string::npos) << *why;
    // The remembered outcomes answer a second choice without any test encode.
    const std::size_t remembered = tests.size();
    EXPECT_EQ(*kivo::choose_encoder(tests, tools, std::string("h264_nvenc")), *choice);
    // The same number of entries: the second choice added no new outcome.
    EXPECT_EQ(tests.size(), remembered);
}

// The page's list of encoders: every H.264 encoder FFmpeg lists, in its order, tested once (all at
// once) with a failed one's reason in FFmpeg's words; a second look runs nothing.
TEST(EncoderVerdictsTest, ListedH264EncodersAreTestedOnceWithTheReasonOfAFailure) {
    FakeFfmpeg ffmpeg("libx264");
    EncoderTests tests;
    // aac and mpeg4 are not H.264 and get no verdict, and libx264, listed twice, gets one.
    const ToolsStatus tools = ffmpeg.report({"aac", "h264_nvenc", "libx264", "mpeg4", "h264_vaapi", "libx264"});
    // In the order of the report, not of the automatic choice. The bracketed name stays in the
    // reason here because the script writes it without the " @ address" part that is otherwise cut
    // off.
    const std::vector<kivo::EncoderVerdict> expected = {
        {"h264_nvenc", false, "[h264_nvenc] could not open encoder"},
        {"libx264", true, ""},
        {"h264_vaapi", false, "[h264_vaapi] could not open encoder"},
    };
    EXPECT_EQ(kivo::encoder_verdicts(tests, tools), expected);
    EXPECT_EQ(ran(ffmpeg.runs()), (Names{"h264_nvenc", "h264_vaapi", "libx264"}));
    EXPECT_EQ(kivo::encoder_verdicts(tests, tools), expected);
    // Still three runs after the second call, so the reasons too came from the stored outcomes.
    EXPECT_EQ(ran(ffmpeg.runs()).size(), 3u);
    // Without an FFmpeg there is nothing to report, and the answer is an empty list instead of an
    // error.
    EXPECT_TRUE(kivo::encoder_verdicts(tests, ToolsStatus{}).empty());
}

// What is known without a test encode: nothing before any test, then only what was learned (a
// capture's choice tests the automatic order until one passes), and no run either way.
TEST(EncoderVerdictsTest, TestedOnesAreAnsweredWithoutRunningATest) {
    FakeFfmpeg ffmpeg("libx264");
    EncoderTests tests;
    // libopenh264 is an H.264 encoder outside the automatic order. The choice below leaves it
    // untested, so it is missing from the expected verdicts although it is listed.
    const ToolsStatus tools = ffmpeg.report({"h264_nvenc", "libx264", "libopenh264", "h264_vaapi"});
    EXPECT_TRUE(kivo::tested_encoder_verdicts(tests, tools).empty());
    EXPECT_TRUE(ffmpeg.runs().empty());
    ASSERT_TRUE(kivo::choose_encoder(tests, tools, std::nullopt).ok());
    // Each encode adds a line to the log, so an equal length afterwards means that none was run.
    const std::size_t runs = ffmpeg.runs().size();
    const std::vector<kivo::EncoderVerdict> expected = {
        {"h264_nvenc", false, "[h264_nvenc] could not open encoder"},
        {"libx264", true, ""},
        {"h264_vaapi", false, "[h264_vaapi] could not open encoder"},
    };
    EXPECT_EQ(kivo::tested_encoder_verdicts(tests, tools), expected);
    EXPECT_EQ(ffmpeg.runs().size(), runs);
    EXPECT_TRUE(kivo::tested_encoder_verdicts(tests, ToolsStatus{}).empty());
}

// A line tagged with the encoder itself is preferred and loses its tag. The second line names the
// encoder too, but only inside the stream's tag, and says less about the cause. Without a tagged
// line the last line with text is used, and with no output at all "unknown error".
TEST(EncoderVerdictsTest, TheReasonIsFfmpegsLineAboutTheEncoder) {
    struct Case {
        const char* output;
        const char* reason;
    } cases[] = {
        {"[h264_nvenc @ 0x55d0c8] Cannot load libcuda.so.1\n"
         "[vost#0:0/h264_nvenc @ 0x55d0] Error while opening encoder - maybe incorrect parameters\n"
         "Conversion failed!",
         "Cannot load libcuda.so.1"},
        {"Something else went wrong.\nConversion failed!", "Conversion failed!"},
        {"", "unknown error"},
    };
    for (const Case& c : cases) EXPECT_EQ(kivo::encoder_failure_reason("h264_nvenc", c.output), c.reason) << c.output;
}

// --- blaming an encoder ---

struct BlameCase {
    const char* encoder;
    const char* text;
    // Three separate answers about one text: the cause lies elsewhere, such as disk, screen or
    // permissions; the text is about encoding at all; the text points to this very encoder. They
    // are not exclusive, as the libx264 row has all three.
    bool outside, mentions, names;
};

TEST(FailureKeywordsTest, Table) {
    // Upper and lower case do not matter, as "Permission Denied" shows. An encoder can also be
    // named by its technology: libcuda points to h264_nvenc, MFX to h264_qsv. A full disk stays an
    // outside cause even when the text speaks of encoding, and for libx264 even its own failure
    // counts as outside.
    const BlameCase cases[] = {
        {"h264_nvenc", "x11grab: Permission Denied", true, false, false},
        {"h264_nvenc", "OpenEncodeSessionEx failed: out of memory (10)", false, true, true},
        {"h264_nvenc", "Cannot load libcuda.so.1", false, true, true},
        {"h264_vaapi", "Error while opening encoder for output stream #0:0", false, true, false},
        {"h264_vaapi", "Conversion failed!", true, false, false},
        {"h264_vaapi", "[h264_vaapi @ 0x1] No usable encoding profile found.", false, true, true},
        {"libx264", "libx264 is broken: x264 failed", true, true, true},
        {"h264_qsv", "Error initializing an MFX session", false, true, true},
        {"h264_qsv", "capture stalled; no frames", true, false, false},
        {"h264_amf", "AMF failed to initialise", false, true, true},
        {"h264_mf", "MFTransform ProcessInput failed", false, true, true},
        {"h264_mf", "Media Foundation not usable", false, true, true},
        {"h264_nvenc", "No space left on device while encoding", true, true, false},
        {"h264_nvenc", "seg_00000001.ts: No such file or directory", true, false, false},
        {"h264_nvenc", "DXGI duplication lost", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::failure_outside_encoder(c.encoder, c.text), c.outside) << c.encoder << ": " << c.text;
        EXPECT_EQ(kivo::failure_mentions_encoding(c.encoder, c.text), c.mentions) << c.encoder << ": " << c.text;
        EXPECT_EQ(kivo::failure_names_encoder(c.encoder, c.text), c.names) << c.encoder << ": " << c.text;
    }
}

TEST(FailureKeywordsTest, ClassifyFailure) {
    using Names = std::vector<std::string>;
    // The encoders are those of all outputs of one capture, in output order; blamed is empty when
    // no encoder should be replaced.
    struct Case {
        Names encoders;
        const char* text;
        std::optional<std::string> blamed;
    };
    // An encoder named by the text wins wherever it stands: MFX picks h264_qsv from third place.
    // If none is named but the text is about encoding, the first encoder is taken, and if the
    // failure counts as outside for it, nobody is blamed. That is why "Error while opening
    // encoder" with libx264 in front gives no result instead of h264_nvenc.
    const Case cases[] = {
        {{"h264_nvenc"}, "OpenEncodeSessionEx failed", "h264_nvenc"},
        {{"h264_nvenc"}, "permission denied", std::nullopt},
        {{"h264_vaapi"}, "Could not open encoder", "h264_vaapi"},  // fallback: first, "encod"
        {{"h264_vaapi"}, "Conversion failed!", std::nullopt},
        {{"libx264", "h264_nvenc"}, "Error while opening encoder", std::nullopt},  // libx264 first: outside
        {{"libx264", "h264_nvenc"}, "nvenc: no capable devices", "h264_nvenc"},
        {{"h264_nvenc", "h264_nvenc", "h264_qsv"}, "MFX init failed", "h264_qsv"},
        {{"libx264"}, "x264 failed", std::nullopt},
        {{}, "encoder failed", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::classify_ffmpeg_failure(c.encoders, c.text), c.blamed) << c.text;
}

// Takes the last line that still has text once trailing full stops are gone, so the "..." after
// "real" is passed over.
TEST(ShortFailureTextTest, Table) {
    const std::string long_line(200, 'x');
    std::string long_accented;
    // Each of these letters takes two bytes in UTF-8. The cut counts letters, so 160 of the 170
    // remain, which is 320 bytes; counting bytes would cut the text at half the length.
    for (int i = 0; i < 170; ++i) long_accented += "\xC3\xA9";
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"first\nLast line...\n\n  \n", "Last line"},
        {"a\r\nsecond . .\r\n", "second . "},  // white space in front of removed stops stays
        {" \n\t\n", "unknown error"},
        {"", "unknown error"},
        {"...\nreal\n...", "real"},
        {long_line, std::string(160, 'x') + "\u2026"},
        {std::string(160, 'y'), std::string(160, 'y')},
        {long_accented, long_accented.substr(0, 320) + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::short_failure_text(c.text), c.expected) << c.text;
}

// The parser itself is strict: at most one plus sign, then digits only, with no blanks. The
// largest 64-bit value is accepted, and one more gives no value instead of wrapping to 0.
TEST(DiagnosticVariablesTest, EncoderSessionsParsing) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"1", 1},
        {"+2", 2},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"2x", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::parse_encoder_sessions(c.text), c.value) << c.text;

    ::setenv("KIVO_ENCODER_SESSIONS", "  +3 ", 1);
    // The blanks are trimmed when the variable is read, not by the parser, which turned down " 1"
    // above.
    EXPECT_EQ(kivo::encoder_sessions_from_env(), 3u);
    ::setenv("KIVO_ENCODER_SESSIONS", "   ", 1);
    // A blank variable means no limit, which is not the same as a limit of 0.
    EXPECT_FALSE(kivo::encoder_sessions_from_env());
    ::unsetenv("KIVO_ENCODER_SESSIONS");
    EXPECT_FALSE(kivo::encoder_sessions_from_env());
    ::setenv("KIVO_FAIL_ENCODER", " h264_nvenc\n", 1);
    // The line feed at the end is trimmed as well; otherwise the name would match no encoder.
    EXPECT_EQ(kivo::failing_encoder_from_env(), "h264_nvenc");
    ::setenv("KIVO_FAIL_ENCODER", "", 1);
    EXPECT_FALSE(kivo::failing_encoder_from_env());
    ::unsetenv("KIVO_FAIL_ENCODER");
}

// The second argument is the number of outputs already using the encoder, the third the encoder
// made to fail by name, the fourth the session limit.
TEST(DiagnosticVariablesTest, SimulatedFailures) {
    const std::optional<std::string> none;
    // Sessions limit: the (N+1)-th and later outputs of a non-libx264 encoder fail.
    EXPECT_FALSE(kivo::simulated_encoder_failure("h264_nvenc", 0, none, 1));
    // With a limit of 1 the output numbered 0 still passes and number 1 is the first to fail.
    EXPECT_TRUE(kivo::simulated_encoder_failure("h264_nvenc", 1, none, 1));
    // A limit of 0 lets not even the first output through.
    EXPECT_TRUE(kivo::simulated_encoder_failure("h264_nvenc", 0, none, 0));
    // The session limit does not apply to libx264, so there is still an encoder to fall back to.
    EXPECT_FALSE(kivo::simulated_encoder_failure("libx264", 5, none, 0));
    // With neither a limit nor a name set, nothing is made to fail, however many outputs there
    // are.
    EXPECT_FALSE(kivo::simulated_encoder_failure("h264_nvenc", 9, none, std::nullopt));
    // Failing by name works for libx264 too, without any limit.
    EXPECT_TRUE(kivo::simulated_encoder_failure("libx264", 0, std::string("libx264"), std::nullopt));
    EXPECT_FALSE(kivo::simulated_encoder_failure("h264_vaapi", 0, std::string("libx264"), std::nullopt));
    // FFmpeg knows no such option, so a command with this pair ends in an error of FFmpeg's own.
    EXPECT_EQ(kivo::kSimulatedFailureArgs, (Args{"-kivo_simulated_failure", "1"}));
}

}  // namespace
