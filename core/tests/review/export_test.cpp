/*
 * Tests exporting a library item under a size limit, from the arithmetic to finished files. The
 * first groups check the steps alone: target and length give a bit rate, the rate gives height and
 * frame rate, these give FFmpeg's arguments, and its progress lines become fractions. The
 * ExportToSize tests then run export_to_size on a real library, with the real FFmpeg or with shell
 * scripts that take its place to force failures and oversized results. Each of them has its own
 * library, TMPDIR and list of fractions, while the source videos are made once for the suite.
 */
#include "core/review/export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/ulid.hpp"
#include "core/review/export_internal.hpp"
#include "core/review/export_pass.hpp"
#include "core/review/export_pass_internal.hpp"
#include "core/tests/review/trim_fixtures.hpp"
#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::AppError;
using kivo::ExportAttempt;
using kivo::ExportPlan;
using kivo::Library;
using kivo::LibraryItem;
using kivo::LibraryTools;
using kivo::PassKind;
using kivo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// ---- Plan and arguments -------------------------------------------------------------------------

TEST(ExportPlan, TierHeightDownscaleAndFrameRateCap) {
    // k is the video rate in kbit/s, then come the source's height and frame rate. The expected
    // plan holds whether to scale, the height, and a frame rate cap if one applies.
    struct Case {
        std::uint32_t k, height;
        std::optional<double> fps;
        ExportPlan plan;
        std::uint32_t interval;
    };
    // Rows sit on both sides of a limit: 5999 scales 2160 down to 1080 and 6000 leaves it alone.
    // An unknown height of 0 counts as too tall, and a source already at the tier's height is not
    // scaled. Below 3000 a 60 fps source is capped at 30; at 3000 one of 120 fps is capped at 60.
    const Case cases[] = {
        {5999, 2160, std::nullopt, {true, 1080, std::nullopt}, 60},
        {6000, 2160, std::nullopt, {false, 1080, std::nullopt}, 60},
        {199, 1080, 30.0, {true, 240, std::nullopt}, 60},
        {200, 1080, 24.0, {true, 360, std::nullopt}, 48},
        {300, 360, 30.0, {false, 360, std::nullopt}, 60},
        {300, 0, 30.0, {true, 360, std::nullopt}, 60},
        {500, 480, std::nullopt, {false, 480, std::nullopt}, 60},
        {1200, 1080, 60.0, {true, 720, 30}, 60},
        {2999, 1080, 59.94, {true, 720, 30}, 60},
        {3000, 1080, 59.94, {false, 1080, std::nullopt}, 120},
        {3000, 1080, 120.0, {false, 1080, 60}, 120},
        {9000, 1080, 31.0, {false, 1080, std::nullopt}, 62},
    };
    for (const Case& c : cases) {
        const ExportPlan plan = kivo::export_plan(c.k, c.height, c.fps);
        EXPECT_EQ(plan, c.plan) << c.k << " " << c.height;
        // The interval is two seconds of output frames: 24 fps gives 48, 59.94 gives 120, and a
        // cap of 30 gives 60. An unknown frame rate counts as 30.
        EXPECT_EQ(kivo::export_keyframe_interval(plan, c.fps), c.interval) << c.k << " " << c.height;
    }
}

// Each encoder has its own words for the same demand: a rate, an equal maximum and, except for
// VAAPI, a buffer of twice the rate, so 1500k goes with 3000k.
TEST(ExportPlan, RateControlOfOnePassEncoders) {
    EXPECT_THAT(
        kivo::rate_control_args("h264_vaapi", 1500, 120),
        ElementsAre("-c:v", "h264_vaapi", "-rc_mode", "CBR", "-b:v", "1500k", "-maxrate", "1500k", "-g", "120"));
    EXPECT_THAT(kivo::rate_control_args("h264_nvenc", 1500, 120),
                ElementsAre("-c:v", "h264_nvenc", "-preset", "p5", "-rc", "cbr", "-b:v", "1500k", "-maxrate", "1500k",
                            "-bufsize", "3000k", "-g", "120"));
    EXPECT_THAT(kivo::rate_control_args("h264_amf", 800, 60),
                ElementsAre("-c:v", "h264_amf", "-usage", "transcoding", "-rc", "cbr", "-b:v", "800k", "-maxrate",
                            "800k", "-bufsize", "1600k", "-g", "60"));
    // A key frame interval of 0 is raised to 1.
    EXPECT_THAT(kivo::rate_control_args("h264_qsv", 800, 0),
                ElementsAre("-c:v", "h264_qsv", "-b:v", "800k", "-maxrate", "800k", "-bufsize", "1600k", "-g", "1"));
    EXPECT_THAT(kivo::rate_control_args("libx264", 800, 60),
                ElementsAre("-c:v", "libx264", "-preset", "medium", "-b:v", "800k", "-maxrate", "800k", "-bufsize",
                            "1600k", "-g", "60"));
}

// The export the argument tests share: 10 MB for 60 s with sound, whose rates of 1206 and 96
// kbit/s are derived in the budget test below. At 1206 a 1080p source with 60 fps becomes 720p
// with 30 fps.
ExportAttempt worked_example() {
    ExportAttempt attempt;
    attempt.ffmpeg = "ffmpeg";
    attempt.source = "SOURCE";
    attempt.staging = "STAGING";
    attempt.work_dir = "/tmp/w";
    attempt.video_kbps = 1206;
    attempt.audio_kbps = 96;
    attempt.audio_streams = 1;
    attempt.source_height = 1080;
    attempt.source_fps = 60.0;
    attempt.duration = 60.0;
    attempt.encoder = "libx264";
    attempt.encoder_plan = kivo::encoder_args("libx264", kivo::Quality::Medium, 60);
    attempt.two_pass = true;
    return attempt;
}

TEST(ExportPassArguments, TwoPassLibx264) {
    const ExportAttempt attempt = worked_example();
    // w=-2 takes the width from the aspect ratio and keeps it even, as yuv420p needs: 1920x1080
    // becomes 1280x720.
    const std::string graph = "[0:v:0]fps=30,scale=w=-2:h=720:flags=bicubic,format=yuv420p[v]";
    // The first pass only gathers statistics, so it has no sound and writes to the null muxer. The
    // log name "pass" is relative, so both passes have to run in the same working folder.
    EXPECT_THAT(
        kivo::export_pass_arguments(attempt, PassKind::First),
        ElementsAre("-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y", "-i", "SOURCE",
                    "-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", "medium", "-b:v", "1206k",
                    "-pass", "1", "-passlogfile", "pass", "-g", "60", "-an", "-f", "null", "-"));
    // Picture graph, rate and key frame interval are the same as in the first pass; x264 can use
    // the statistics only if it meets the same frames again.
    EXPECT_THAT(kivo::export_pass_arguments(attempt, PassKind::Second),
                ElementsAre("-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y", "-i",
                            "SOURCE", "-filter_complex", graph + ";[0:a:0]aformat=channel_layouts=stereo[a]", "-map",
                            "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "medium", "-b:v", "1206k", "-pass", "2",
                            "-passlogfile", "pass", "-g", "60", "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-ar",
                            "48000", "-movflags", "+faststart", "-f", "mp4", "STAGING"));
}

TEST(ExportPassArguments, TwoAudioStreamsAreMixedOnlyWhereAudioIsWritten) {
    ExportAttempt attempt = worked_example();
    attempt.audio_streams = 2;
    EXPECT_EQ(kivo::export_filter_graph(attempt, PassKind::First),
              "[0:v:0]fps=30,scale=w=-2:h=720:flags=bicubic,format=yuv420p[v]");
    // amix lasts as long as the longer stream, and normalize=0 keeps it from lowering the volume
    // of each input.
    EXPECT_EQ(kivo::export_filter_graph(attempt, PassKind::Second),
              "[0:v:0]fps=30,scale=w=-2:h=720:flags=bicubic,format=yuv420p[v];[0:a:0][0:a:1]amix=inputs=2:duration="
              "longest:normalize=0,aformat=channel_layouts=stereo[a]");

    // One pass with a hardware encoder: its global arguments and filter suffix, the rate control.
    attempt.two_pass = false;
    attempt.audio_streams = 0;
    attempt.encoder = "h264_vaapi";
    attempt.encoder_plan = kivo::encoder_args("h264_vaapi", kivo::Quality::Medium, 60);
    // With no frame rate there is no cap, and the interval falls back to 60. At 6500 kbit/s the
    // picture keeps its size apart from being cut to even sides, so a width of 321 would become
    // 320.
    attempt.source_fps.reset();
    attempt.video_kbps = 6500;
    EXPECT_THAT(kivo::export_pass_arguments(attempt, PassKind::Single),
                ElementsAre("-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y",
                            "-vaapi_device", "/dev/dri/renderD128", "-i", "SOURCE", "-filter_complex",
                            "[0:v:0]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=nv12,hwupload[v]", "-map", "[v]",
                            "-c:v", "h264_vaapi", "-rc_mode", "CBR", "-b:v", "6500k", "-maxrate", "6500k", "-g", "60",
                            "-an", "-movflags", "+faststart", "-f", "mp4", "STAGING"));
}

TEST(ExportProgress, LinesAndFractions) {
    EXPECT_EQ(kivo::progress_line_micros("out_time_us=5000000"), 5000000);
    // Despite its name, FFmpeg's out_time_ms also counts microseconds, so both keys give the same
    // value.
    EXPECT_EQ(kivo::progress_line_micros("out_time_ms=5000000"), 5000000);
    EXPECT_EQ(kivo::progress_line_micros("out_time_us=-5000"), -5000);
    // Spaces around the number and a plus sign are accepted; text, an empty value and a decimal
    // point are not, and give no value instead of 0.
    EXPECT_EQ(kivo::progress_line_micros("out_time_us= +42 "), 42);
    EXPECT_EQ(kivo::progress_line_micros("out_time_ms=N/A"), std::nullopt);
    EXPECT_EQ(kivo::progress_line_micros("out_time_us="), std::nullopt);
    EXPECT_EQ(kivo::progress_line_micros("out_time_us=1.5"), std::nullopt);
    EXPECT_EQ(kivo::progress_line_micros("out_time=00:00:01.000000"), std::nullopt);
    EXPECT_EQ(kivo::progress_line_micros("progress=end"), std::nullopt);

    // A pass fills at most 0.99 of its share, leaving 1.0 for the finished export: 5 s of 10 s
    // give 0.5 x 0.99.
    EXPECT_DOUBLE_EQ(kivo::pass_fraction(5'000'000, 10.0, PassKind::Single, 0.0), 0.495);
    EXPECT_DOUBLE_EQ(kivo::pass_fraction(-5000, 10.0, PassKind::Single, 0.0), 0.0);
    // Time past the end counts as the full length, and the first of two passes has 0.4 of the
    // whole: 0.4 x 0.99 = 0.396.
    EXPECT_DOUBLE_EQ(kivo::pass_fraction(99'000'000, 10.0, PassKind::First, 0.0), 0.396);
    // The last argument is the fraction the attempt starts from, and the attempt shares out what
    // remains: 0.5 + 0.5 x 0.99 = 0.995.
    EXPECT_DOUBLE_EQ(kivo::pass_fraction(10'000'000, 10.0, PassKind::Second, 0.5), 0.995);
    // A second pass at its start already has the first pass's 0.4 behind it, which here gives
    // 0.698.
    EXPECT_DOUBLE_EQ(kivo::pass_fraction(0, 10.0, PassKind::Second, 0.5), 0.5 + 0.4 * 0.5 * 0.99);
}

// ---- Budget and texts ---------------------------------------------------------------------------

TEST(ExportBudget, RatesLimitsAndRetries) {
    // (10,000,000 x 0.98 - 32,768) x 8 / 60 / 1000 = 1302.3 kbit/s in all. Taking off 96 for sound
    // leaves 1206.3 for the picture.
    const kivo::ExportBudget budget = kivo::export_budget(10'000'000, 60.0, true);
    EXPECT_NEAR(budget.total, 1302.3, 0.05);
    EXPECT_EQ(budget.audio, 96u);
    EXPECT_EQ(std::floor(budget.video), 1206.0);
    // The audio rate goes down in steps with the total. The five targets give totals of about
    // 1502.6, 804.8, 405.0, 256.0 and 130.6 kbit/s.
    struct AudioCase {
        std::uint64_t target;
        std::uint32_t audio;
    };
    // total = (T × 0.98 − 32768) × 8 / 10 / 1000 over 10 s
    for (const AudioCase& c : {AudioCase{1'950'000, 128}, {1'060'000, 96}, {550'000, 64}, {360'000, 48}, {200'000, 32}})
        EXPECT_EQ(kivo::export_budget(c.target, 10.0, true).audio, c.audio) << c.target;
    EXPECT_EQ(kivo::export_budget(1'000'000, 10.0, false).audio, 0u);
    // 98 % of 10,000 bytes is less than the 32,768 set aside, so the total would be negative and
    // is held at 0.
    EXPECT_EQ(kivo::export_budget(10'000, 10.0, false).total, 0.0);

    // The source itself has 2,000,000 x 8 / 60 / 1000 = 266.7 kbit/s; less 96 for sound that is
    // 170, and spending more would gain nothing.
    EXPECT_EQ(kivo::source_capped_rate(1206, 2'000'000, 60.0, 96), 170u);
    // The cap does not go under 100, though a requested rate that is already lower, like the 80
    // below, is left as it is.
    EXPECT_EQ(kivo::source_capped_rate(1206, 1000, 60.0, 96), 100u);
    EXPECT_EQ(kivo::source_capped_rate(80, 1000, 60.0, 96), 80u);
    EXPECT_EQ(kivo::source_capped_rate(1206, 100'000'000, 60.0, 96), 1206u);

    // The rate shrinks by the overshoot and by another 5 %: 1206 x 10 / 12 x 0.95 = 954.75,
    // rounded down. An overshoot of one byte still costs the 5 %, giving 1145.
    EXPECT_EQ(kivo::next_export_rate(1206, 10'000'000, 12'000'000), 954u);
    EXPECT_EQ(kivo::next_export_rate(1206, 10'000'000, 10'000'001), 1145u);
    // At least one below the last.
    EXPECT_EQ(kivo::next_export_rate(150, 10'000'000, 9'000'000), 149u);
}

TEST(ExportBudget, Texts) {
    using kivo::export_size::duration_text;
    using kivo::export_size::size_text;
    EXPECT_EQ(size_text(1'000'000), "1.0 MB");
    EXPECT_EQ(size_text(2'138'029), "2.1 MB");
    // The choice between one decimal and none is made before rounding: 9.99 is still under 10 and
    // keeps its decimal, while 12.5 has none and is shown as 12.
    EXPECT_EQ(size_text(9'990'000), "10.0 MB");
    EXPECT_EQ(size_text(12'500'000), "12 MB");
    EXPECT_EQ(size_text(0), "0.0 MB");
    EXPECT_EQ(duration_text(59.4), "59 s");
    // Seconds are rounded before the form is chosen, so 59.6 becomes a full minute and not "60 s".
    EXPECT_EQ(duration_text(59.6), "1:00 min");
    EXPECT_EQ(duration_text(125.0), "2:05 min");
    EXPECT_EQ(duration_text(0.4), "0 s");
    // The budget formula turned round, with the lowest rates of 100 for picture and 32 for sound:
    // (132,000 x 125 / 8 + 32,768) / 0.98, rounded up. Without sound, 10 s need (125,000 + 32,768)
    // / 0.98.
    EXPECT_EQ(kivo::least_export_size(125.0, true), 2'138'029u);
    EXPECT_EQ(kivo::least_export_size(10.0, false), 160'988u);
}

// ---- Files ----------------------------------------------------------------------------------------

TEST(ExportFiles, StagingPathBesideTheDestination) {
    TempDir dir("kivo-export-files");
    // Missing parent folders are made on the way. Being beside the destination lets the finished
    // file be renamed into place within one file system.
    auto staging = kivo::export_staging_path(dir / "new" / "deeper" / "out.mp4");
    ASSERT_TRUE(staging.ok()) << staging.error();
    EXPECT_EQ(staging->parent_path(), dir / "new" / "deeper");
    EXPECT_TRUE(fs::is_directory(dir / "new" / "deeper"));
    const std::string name = staging->filename().string();
    // A leading dot, the destination's name, a dot, the 26 characters of a ULID, and ".part". The
    // ULID therefore starts at position 9.
    ASSERT_EQ(name.size(), std::string(".out.mp4.").size() + 26 + 5) << name;
    EXPECT_THAT(name, StartsWith(".out.mp4."));
    EXPECT_TRUE(kivo::is_ulid(name.substr(9, 26))) << name;
    EXPECT_THAT(name, ::testing::EndsWith(".part"));
    // Only a path is handed out; creating the file is left to FFmpeg.
    EXPECT_FALSE(fs::exists(*staging));

    // No file name: refused after the parent folder was made.
    for (const fs::path& bad : {dir / "made" / "..", dir / "dot" / ".", dir / "slash" / ""}) {
        // The three spellings end in "..", "." or a slash, so none of them names a file.
        auto refused = kivo::export_staging_path(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error(), AppError::invalid(std::string(kivo::kExportNotAFile)));
    }
    EXPECT_TRUE(fs::is_directory(dir / "made"));
}

TEST(ExportFiles, RemovePathAndGuards) {
    TempDir dir("kivo-export-files");
    dir.write("folder/a/b.txt", "x");
    dir.write("target/keep.txt", "keep");
    dir.write("file.txt", "x");
    // A link to a folder that has to survive: removing the link must not follow it.
    fs::create_directory_symlink(dir / "target", dir / "link");
    kivo::remove_path(dir / "folder");
    kivo::remove_path(dir / "link");
    // A path that does not exist is no error, so clean-up can run without checking first.
    kivo::remove_path(dir / "missing");
    { const kivo::TempPathGuard guard(dir / "file.txt"); }
    // The listing holds folders as well as files, so it also shows that the tree, the link and the
    // guarded file are gone.
    EXPECT_THAT(kivo::testing::files_below(dir.path()), ElementsAre("target", "target/keep.txt"));
}

TEST(ExportFiles, WorkFolderIsNewAndPrivate) {
    TempDir dir("kivo-export-tmp");
    // The folder named by TMPDIR does not exist yet, so the first call has to make it too.
    const kivo::testing::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    auto first = kivo::make_export_work_dir();
    auto second = kivo::make_export_work_dir();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), dir / "tmp");
    EXPECT_THAT(first->filename().string(), StartsWith("plova-export-"));
    struct stat st {};
    // lstat does not follow links, so the check below proves a real folder and not a link to one.
    ASSERT_EQ(::lstat(first->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask also covers the set-id and sticky bits; nobody but the owner may list or enter the
    // folder.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// ---- Probe --------------------------------------------------------------------------------------

TEST(ExportProbe, SummaryOfFfprobesAnswer) {
    // The first video stream decides, so the height is 720 and not 1080. Its average rate of 0/0
    // says nothing, so r_frame_rate is used, 30000/1001 = 29.97. All audio streams are counted,
    // and unknown fields are passed over.
    auto probe = kivo::read_export_probe(R"({"programs": [], "streams": [
        {"codec_type": "audio", "avg_frame_rate": "0/0"},
        {"codec_type": "video", "height": 720, "avg_frame_rate": "0/0", "r_frame_rate": "30000/1001"},
        {"codec_type": "video", "height": 1080, "avg_frame_rate": "60/1"},
        {"codec_type": "audio", "extra": {"a": [1]}}], "format": {"duration": "12.500000"}})");
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_TRUE(probe->has_video);
    EXPECT_EQ(probe->duration, 12.5);
    EXPECT_EQ(probe->height, 720u);
    ASSERT_TRUE(probe->fps.has_value());
    EXPECT_NEAR(*probe->fps, 29.97, 0.001);
    EXPECT_EQ(probe->audio_streams, 2u);

    // A null height, missing fields and a duration of "N/A" all become 0 or no value; the summary
    // is still an answer and not an error.
    auto bare = kivo::read_export_probe(R"({"streams": [{"codec_type": "video", "height": null}]} )");
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(bare->duration, 0.0);
    EXPECT_EQ(bare->height, 0u);
    EXPECT_EQ(bare->fps, std::nullopt);
    EXPECT_FALSE(kivo::read_export_probe("{}")->has_video);
    EXPECT_EQ(kivo::read_export_probe(R"({"format": {"duration": "N/A"}})")->duration, 0.0);

    // A repeated field, a value of the wrong type and text after the closing brace are errors,
    // unlike values that are merely missing.
    auto twice = kivo::read_export_probe(R"({"streams": [{"height": 1, "height": 2}]})");
    ASSERT_FALSE(twice.ok());
    EXPECT_THAT(twice.error().message(), StartsWith("Invalid JSON: duplicate field `height`"));
    auto wrong = kivo::read_export_probe(R"({"format": 5})");
    ASSERT_FALSE(wrong.ok());
    EXPECT_THAT(wrong.error().message(), HasSubstr("expected struct Format"));
    EXPECT_FALSE(kivo::read_export_probe(R"({"streams": []} x)").ok());
}

TEST(ExportProbe, FrameRatesAndEncoderNames) {
    EXPECT_EQ(kivo::parse_frame_rate("25"), 25.0);
    EXPECT_NEAR(kivo::parse_frame_rate("30000/1001").value_or(0), 29.97, 0.001);
    // A rate must be a positive number, or a fraction with two readable parts that comes out
    // positive.
    for (const char* bad : {"0/0", "30/0", "-30/1", "0", "", "abc", "30/x", "/2"})
        EXPECT_EQ(kivo::parse_frame_rate(bad), std::nullopt) << bad;
    EXPECT_TRUE(kivo::has_libx264({"h264_vaapi", "libx264"}));
    // The name has to match exactly; a longer name, capitals or a space do not count.
    EXPECT_FALSE(kivo::has_libx264({"libx264rgb", "LIBX264", " libx264"}));
}

// ---- Real exports -------------------------------------------------------------------------------

// A library holding a 60 s item with sound; TMPDIR points into the test's folder.
class ExportToSize : public ::testing::Test {
protected:
    // The clips are encoded once. Tests only copy them into their own library, so no test can
    // change what another one reads.
    static void SetUpTestSuite() {
        sources_ = new TempDir("kivo-export-sources");
        ASSERT_EQ(kivo::testing::make_source(*sources_ / "sixty.mp4", {60.0, 320, 240, 30, {true}}), "");
        ASSERT_EQ(kivo::testing::make_source(*sources_ / "short.mp4", {2.0, 160, 120, 10, {true}}), "");
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    void SetUp() override {
        library_.set_tools(kivo::testing::real_tools());
        // copy_file does not make folders, and the leftover check lists the tmp folder, so both
        // have to exist before the test body runs.
        fs::create_directories(dir_ / "library" / "clips");
        fs::create_directories(dir_ / "tmp");
        item_ = add(*sources_ / "sixty.mp4");
    }

    LibraryItem add(const fs::path& source) {
        const std::string id = kivo::new_ulid_string();
        const fs::path path = dir_ / "library" / "clips" / (id + ".mp4");
        fs::copy_file(source, path);
        auto item = library_.add_item(kivo::ItemKind::Clip, id, path);
        // ASSERT macros need a function that returns nothing, so a failure is recorded here and an
        // empty item is returned.
        EXPECT_TRUE(item.ok()) << item.error();
        return item.ok() ? *item : LibraryItem{};
    }

    kivo::Result<kivo::ExportResult> run(std::uint64_t target, const fs::path& destination,
                                         const std::string& id = {}) {
        // An empty id stands for the 60 s item. Each reported fraction is stored under the lock,
        // so it does not matter which thread the callback runs on.
        return kivo::export_to_size(library_, id.empty() ? item_.id : id, target, destination, [this](double f) {
            std::lock_guard lock(mutex_);
            fractions_.push_back(f);
        });
    }

    void use_ffmpeg(const fs::path& ffmpeg, bool list_libx264 = true) {
        // Only FFmpeg is replaced; ffprobe stays real, so sources and results are still measured
        // properly. Taking libx264 off the encoder list makes the export run in one pass.
        LibraryTools tools = kivo::testing::real_tools();
        tools.ffmpeg = ffmpeg.string();
        if (!list_libx264) tools.encoders = {"aac"};
        library_.set_tools(tools);
    }

    std::vector<double> fractions() {
        std::lock_guard lock(mutex_);
        return fractions_;
    }

    // Every value must be greater than the one before, so repeats fail as well, and the end has to
    // be exactly 1.0.
    void expect_fractions_rise_to_one() {
        const std::vector<double> f = fractions();
        ASSERT_FALSE(f.empty());
        for (std::size_t i = 1; i < f.size(); ++i) EXPECT_GT(f[i], f[i - 1]) << i;
        EXPECT_EQ(f.back(), 1.0);
        EXPECT_GE(f.front(), 0.0);
    }

    // Nothing staged beside the destinations and no work folder left.
    void expect_no_leftovers(const fs::path& out_dir) {
        // The listing goes through subfolders, so passing the whole test folder covers each place
        // an export might have staged a file.
        for (const std::string& name : kivo::testing::files_below(out_dir))
            EXPECT_THAT(name, ::testing::Not(HasSubstr(".part"))) << name;
        EXPECT_TRUE(kivo::testing::files_below(dir_ / "tmp").empty());
    }

    static TempDir* sources_;
    // Must stay above the next two members, which are built from its path. Members go in reverse
    // order, so TMPDIR is put back before the folder is deleted.
    TempDir dir_{"kivo-export"};
    const kivo::testing::ScopedEnv tmpdir_{"TMPDIR", (dir_ / "tmp").string()};
    Library library_{dir_ / "library"};
    LibraryItem item_;
    std::mutex mutex_;
    std::vector<double> fractions_;
};
TempDir* ExportToSize::sources_ = nullptr;

// A complete export with the real tools. The budget is (3,000,000 x 0.98 - 32,768) x 8 / 60 / 1000
// = 387.6 kbit/s, and the 240 lines of the source are kept, not enlarged.
TEST_F(ExportToSize, SixtySecondsUnderThreeMegabytesInTwoPasses) {
    auto result = run(3'000'000, dir_ / "out" / "small.mp4");
    ASSERT_TRUE(result.ok()) << result.error();
    const fs::path out = dir_ / "out" / "small.mp4";
    EXPECT_EQ(result->path, out);
    EXPECT_EQ(result->size_bytes, fs::file_size(out));
    EXPECT_LE(result->size_bytes, 3'000'000u);
    EXPECT_EQ(result->width, 320u);
    EXPECT_EQ(result->height, 240u);
    EXPECT_NEAR(result->duration_seconds, 60.0, 0.2);
    EXPECT_THAT(kivo::testing::stream_list(out), ElementsAre("video:h264", "audio:aac"));
    expect_fractions_rise_to_one();
    expect_no_leftovers(dir_ / "out");
    // The item itself is untouched.
    EXPECT_EQ(fs::file_size(item_.path), item_.size_bytes);
}

// 125 s with sound need at least 2,138,029 bytes, as worked out in the text tests, so a target of
// 1.0 MB is refused and nothing appears at the destination.
TEST_F(ExportToSize, TooLongForTheTarget) {
    ASSERT_EQ(kivo::testing::make_source(dir_ / "long.mp4", {125.0, 64, 48, 5, {true}}), "");
    const LibraryItem item = add(dir_ / "long.mp4");
    auto refused = run(1'000'000, dir_ / "out.mp4", item.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::invalid("A 2:05 min video cannot fit in 1.0 MB: it needs at least 2.1 MB. "
                                                 "Trim it or choose a larger size."));
    EXPECT_FALSE(fs::exists(dir_ / "out.mp4"));
}

TEST_F(ExportToSize, NeverOverwritesALibraryFile) {
    const LibraryItem other = add(*sources_ / "short.mp4");
    const fs::path clips = dir_ / "library" / "clips";
    fs::create_symlink(item_.path, dir_ / "link.mp4");
    fs::create_hard_link(item_.path, dir_ / "hard.mp4");
    // Different ways to reach a file of the library: its own path, detours through ".." and ".", a
    // symbolic link, another item's file, and the index with its backup. The hard link shares no
    // part of the path, so comparing names could not find it.
    const fs::path cases[] = {
        item_.path,
        clips / ".." / "clips" / item_.path.filename(),
        clips / "." / item_.path.filename(),
        dir_ / "link.mp4",
        dir_ / "hard.mp4",
        other.path,
        dir_ / "library" / "library.json",
        dir_ / "library" / "library.json.bak",
    };
    for (const fs::path& destination : cases) {
        auto refused = run(3'000'000, destination);
        ASSERT_FALSE(refused.ok()) << destination;
        EXPECT_EQ(refused.error(), AppError::invalid(std::string(kivo::kExportSameFile))) << destination;
    }
    // A relative path to the item's file, through the working folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(clips);
    auto relative = run(3'000'000, item_.path.filename());
    // The working folder belongs to the whole process, so it is put back before the assertion,
    // which would leave the function if it failed.
    fs::current_path(cwd);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), AppError::invalid(std::string(kivo::kExportSameFile)));
    EXPECT_EQ(fs::file_size(item_.path), item_.size_bytes);

    // Having no file name is a different error from pointing at a library file, and an empty path
    // is an Io error.
    auto dots = run(3'000'000, dir_ / "made" / "..");
    ASSERT_FALSE(dots.ok());
    EXPECT_EQ(dots.error(), AppError::invalid(std::string(kivo::kExportNotAFile)));
    auto empty = run(3'000'000, fs::path());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), AppError::Kind::Io);
    auto unknown = run(3'000'000, dir_ / "x.mp4", kivo::new_ulid_string());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), AppError::invalid("That library item no longer exists."));
}

TEST_F(ExportToSize, ProgressAcrossTwoPassesRunInThePrivateWorkFolder) {
    // A stand-in FFmpeg: pass 1 reports the whole length, pass 2 half of it and then writes a real
    // small video; each run notes its working folder.
    const fs::path log = dir_ / "runs.log";
    // The loop leaves the last argument in $last, which is "-" in the first pass and the staging
    // path in the second. The N/A line, the carriage return and the negative time are there to be
    // coped with.
    const fs::path fake = kivo::testing::write_script(
        dir_, "ffmpeg",
        fmt::format(
            "pwd >> '{}'\nfor last; do :; done\n"
            "if [ \"$last\" = - ]; then printf 'frame=1\\nout_time_ms=N/A\\nout_time_us=60000000\\n'; exit 0; fi\n"
            "printf 'out_time_us=-5000\\r\\nout_time_us=30000000\\nprogress=end\\n'\n"
            "cp '{}' \"$last\"\n",
            log.string(), (*sources_ / "short.mp4").string()));
    use_ffmpeg(fake);
    auto result = run(3'000'000, dir_ / "out.mp4");
    ASSERT_TRUE(result.ok()) << result.error();
    // The source lasts 60 s but the script delivers the 2 s clip, so the length in the result is
    // measured from the written file.
    EXPECT_NEAR(result->duration_seconds, 2.0, 0.2);
    const std::vector<double> f = fractions();
    ASSERT_EQ(f.size(), 3u);
    // Pass 1 at 60 of 60 s gives 0.4 x 0.99. The negative time at the start of pass 2 comes to the
    // same value and is not reported again.
    EXPECT_DOUBLE_EQ(f[0], 0.396);
    // Half of pass 2 adds half of its 0.6 to the first pass's 0.4.
    EXPECT_DOUBLE_EQ(f[1], 0.7 * 0.99);
    EXPECT_EQ(f[2], 1.0);
    const std::string runs = kivo::testing::slurp(log);
    // Each run adds one line with its working folder, so two lines are two passes.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
    EXPECT_THAT(runs, StartsWith((dir_ / "tmp" / "plova-export-").string()));
    expect_no_leftovers(dir_.path());
}

// The script's output is one byte over the limit whatever the rate, so every attempt fails on size
// alone.
TEST_F(ExportToSize, StillTooBigAfterFourAttempts) {
    const fs::path log = dir_ / "runs.log";
    const fs::path fake = kivo::testing::write_script(
        dir_, "ffmpeg",
        fmt::format(
            "echo \"$*\" >> '{}'\nfor last; do :; done\n"
            "if [ \"$last\" != - ]; then printf 'out_time_us=60000000\\n'; head -c 3000001 /dev/zero > \"$last\"; fi\n",
            log.string()));
    use_ffmpeg(fake);
    auto result = run(3'000'000, dir_ / "out.mp4");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AppError::invalid("Could not get this video under 3.0 MB (the smallest attempt was "
                                                "still too big). Trim it or choose a larger size."));
    const std::string runs = kivo::testing::slurp(log);
    // Four attempts of two passes each, with one line for every run.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 8) << runs;
    EXPECT_FALSE(fs::exists(dir_ / "out.mp4"));
    const std::vector<double> f = fractions();
    // Later attempts continue from where the earlier ones got to, so the progress must not jump
    // back when a retry starts.
    for (std::size_t i = 1; i < f.size(); ++i) EXPECT_GT(f[i], f[i - 1]);
    expect_no_leftovers(dir_.path());
}

// The encoder list decides between one pass and two. libx264 is still the encoder used here, but
// without pass options and in a single run.
TEST_F(ExportToSize, OnePassWhenLibx264IsNotListed) {
    // A wrapper that notes each run and hands it to the real FFmpeg.
    const fs::path log = dir_ / "runs.log";
    const fs::path wrapper = kivo::testing::write_script(
        dir_, "ffmpeg", fmt::format("echo \"$*\" >> '{}'\nexec ffmpeg \"$@\"\n", log.string()));
    use_ffmpeg(wrapper, false);
    auto result = run(3'000'000, dir_ / "one-pass.mp4");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_LE(result->size_bytes, 3'000'000u);
    const std::string runs = kivo::testing::slurp(log);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
    EXPECT_THAT(runs, HasSubstr("-c:v libx264 -preset medium"));
    EXPECT_THAT(runs, ::testing::Not(HasSubstr(" -pass ")));
    expect_fractions_rise_to_one();
    expect_no_leftovers(dir_.path());

    LibraryTools tools = kivo::testing::real_tools();
    // With neither a list nor a chooser there is no way to find an encoder, and the export says
    // so.
    tools.encoders = {};
    tools.encoder_chooser = nullptr;
    library_.set_tools(tools);
    auto no_encoder = run(3'000'000, dir_ / "none.mp4");
    ASSERT_FALSE(no_encoder.ok());
    EXPECT_EQ(no_encoder.error(), AppError::no_encoder());

    tools = kivo::testing::real_tools();
    // Without ffprobe the source cannot be measured; this is reported like a missing FFmpeg.
    tools.ffprobe.reset();
    library_.set_tools(tools);
    auto no_probe = run(3'000'000, dir_ / "none.mp4");
    ASSERT_FALSE(no_probe.ok());
    EXPECT_EQ(no_probe.error(), AppError::ffmpeg_missing());
}

TEST_F(ExportToSize, FailedPassEndsTheExport) {
    // Leaves one byte in the staging file and fails without a word, so the exit status has to
    // serve as the message and the partial file has to be cleared away.
    const fs::path fake =
        kivo::testing::write_script(dir_, "ffmpeg", "for last; do :; done\nprintf x > \"$last\"\nexit 3\n");
    use_ffmpeg(fake, false);
    auto silent = run(3'000'000, dir_ / "out.mp4");
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error(), AppError::ffmpeg("FFmpeg exited with exit status: 3."));

    const fs::path loud =
        kivo::testing::write_script(dir_, "ffmpeg2", "echo 'Error while opening encoder' >&2\nexit 1\n");
    // libx264 is listed again, so here the first of two passes fails. What FFmpeg printed replaces
    // the exit status as the message.
    use_ffmpeg(loud);
    auto failed = run(3'000'000, dir_ / "out.mp4");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), AppError::ffmpeg("Error while opening encoder"));
    EXPECT_FALSE(fs::exists(dir_ / "out.mp4"));
    expect_no_leftovers(dir_.path());

    // Killed after an unrelated warning: the signal is the reason, not the warning.
    const fs::path killed =
        kivo::testing::write_script(dir_, "ffmpeg3", "echo 'Past duration 0.999 too large' >&2\nkill -KILL $$\n");
    // The shell kills itself with SIGKILL, so there is no exit status and the message has to name
    // the signal.
    use_ffmpeg(killed);
    auto ended = run(3'000'000, dir_ / "out.mp4");
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), AppError::ffmpeg("FFmpeg exited with signal: 9 (SIGKILL)."));
    EXPECT_FALSE(fs::exists(dir_ / "out.mp4"));
    expect_no_leftovers(dir_.path());
}

}  // namespace
