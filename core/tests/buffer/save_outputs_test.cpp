// Writing files from buffered segments: the range and disk checks, the concat entries, the crop
// graph, and real FFmpeg copies, crops and splits over small segments made here.
#include "core/buffer/save_outputs.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/save_outputs_internal.hpp"
#include "core/buffer/segments.hpp"
#include "core/buffer/segments_internal.hpp"
#include "core/library/media.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::AppError;
using kivo::OutputFile;
using kivo::SegmentEntry;
using kivo::Tile;
using kivo::VideoSource;
using kivo::testing::TempDir;

// Builds an entry for the tests that only do arithmetic on lists: no such file exists. The index
// is not zero-padded, so index 3 gives "seg_3.ts", unlike the eight digits FFmpeg writes in
// make_segments, and the size is a fixed 100.
SegmentEntry seg(std::uint64_t index, double start, double end) {
    return {"seg_" + std::to_string(index) + ".ts", index, start, end, 100};
}

// Segment i runs from i to i + 1 with no gaps, so the list is exactly `count` seconds long and the
// newest n entries hold n seconds.
std::vector<SegmentEntry> one_second_segments(std::size_t count) {
    std::vector<SegmentEntry> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(seg(i, double(i), double(i + 1)));
    return list;
}

TEST(TrimRange, TakesTheNewestSegmentsThatCoverTheLength) {
    struct Case {
        std::vector<SegmentEntry> segments;
        double seconds;
        // A case with a shortfall puts 0 here and the value is not read.
        std::size_t expected_count;  // when there is no shortfall
        // The seconds the whole list does hold when they are too few, not the seconds missing:
        // 29.4 for a wish of 30 over 29.4 s.
        std::optional<double> shortfall;
    };
    // 29 whole seconds and one of 0.6 s (29.6 s), or of 0.4 s (29.4 s).
    auto covering = [](double last) {
        // The two lengths lie on either side of the slack allowed for the whole list. 29.6 s still
        // counts as 30 and all 30 segments are taken, while 29.4 s is refused.
        auto list = one_second_segments(29);
        list.push_back(seg(29, 29.0, 29.0 + last));
        return list;
    };
    // Segment 1 starts at 1 and ends at -4. Were its -5 s added as they stand, the total would be
    // -3; counted as 0 the three entries hold 1 + 0 + 1 = 2 s.
    auto backwards = one_second_segments(3);
    backwards[1].end = backwards[1].start - 5;  // counts as 0 s
    // Two separate tolerances show in these rows. A list may be 0.5 s short in total (2.0 s held
    // passes for 2.5 and fails for 2.6), but while walking back from the newest segment only 0.05
    // s may be missing (2 segments do for 2.05, 2.06 takes a third). An empty list reports a
    // shortfall of 0.0, which differs from no shortfall at all.
    const std::vector<Case> cases = {
        {one_second_segments(60), 30, 30, std::nullopt},
        {covering(0.6), 30, 30, std::nullopt},
        {covering(0.4), 30, 0, 29.4},
        {{}, 1, 0, 0.0},
        // Within the tail tolerance: 2.96 s wanted, 3 segments (3 s) are enough but 2 are not.
        {one_second_segments(5), 2.96, 3, std::nullopt},
        {one_second_segments(5), 2.95, 3, std::nullopt},
        {one_second_segments(5), 2.949, 3, std::nullopt},
        {one_second_segments(5), 2.04, 2, std::nullopt},
        {one_second_segments(5), 2.05, 2, std::nullopt},
        {one_second_segments(5), 2.06, 3, std::nullopt},
        {backwards, 2.5, 3, std::nullopt},
        {backwards, 2.6, 0, 2.0},
        // Nothing wanted: nothing taken.
        {one_second_segments(3), 0, 0, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const kivo::TrimmedRange range = kivo::trim_range(c.segments, c.seconds);
        if (c.shortfall) {
            // ASSERT rather than EXPECT, because the next line reads the optional and must not run
            // when it is empty.
            ASSERT_TRUE(range.shortfall) << "case " << i;
            // The held length is a sum of doubles, so 29.4 need not come out exactly.
            EXPECT_NEAR(*range.shortfall, *c.shortfall, 1e-9) << "case " << i;
            // A shortfall comes with no segments, so a caller cannot save a clip that is too short
            // by overlooking it.
            EXPECT_TRUE(range.segments.empty());
        } else {
            EXPECT_FALSE(range.shortfall) << "case " << i;
            // The count is checked before the contents, so a wrong length is reported as a number
            // rather than as two long lists.
            ASSERT_EQ(range.segments.size(), c.expected_count) << "case " << i;
            // The newest ones, in list order.
            const std::vector<SegmentEntry> tail(c.segments.end() - static_cast<std::ptrdiff_t>(c.expected_count),
                                                 c.segments.end());
            // Whole entries are compared, so names, indexes and times have to come through the
            // trimming unchanged.
            EXPECT_EQ(range.segments, tail) << "case " << i;
        }
    }
}

TEST(StillSegment, TheSegmentWhoseKeyFrameIsAtOrBeforeATenthOfTheClip) {
    // Contiguous one-second segments again, but starting at `origin`, since a capture that has run
    // for a while no longer has its oldest segment at 0.
    auto from = [](double origin, std::size_t count) {
        std::vector<SegmentEntry> list;
        for (std::size_t i = 0; i < count; ++i) list.push_back(seg(i, origin + double(i), origin + double(i + 1)));
        return list;
    };
    // Ten segments give 10 s, whose tenth is exactly 1.0 and selects segment 1. With 0.01 s less
    // the tenth is 0.999, which is still inside segment 0.
    auto shortened = from(0, 10);
    shortened.back().end = 9.99;  // 9.99 s: the position 0.999 lies before the second key frame
    // The list then runs from 0 to -1, a length of -1 s, whose tenth would lie before the first
    // segment.
    auto backwards = from(0, 3);
    backwards.back().end = -1;  // a length that is not positive seeks to the start
    const struct {
        std::vector<SegmentEntry> segments;
        std::size_t expected;
    } cases[] = {
        {{}, 0},          {from(0, 1), 0},       {from(0, 9), 0}, {from(0, 10), 1},  // exactly on the second key frame
        {shortened, 0},   {from(1234.5, 60), 6},  // times as the capture's clock gives them
        {from(0, 25), 2},                         // 2.5 s in
        {backwards, 0},
    };
    // The position counts from the first segment's start: 60 s from 1234.5 give 6 s in, so index 6
    // and not something near 1240. An empty list also answers 0, so the result may be used as an
    // index only when the list is known to hold something.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(kivo::still_segment(cases[i].segments), cases[i].expected) << "case " << i;
}

// The unit is chosen from the exact byte count before rounding. One byte below a gibibyte is
// therefore shown as "1024 MB" and the next byte turns it into "1.0 GB". The units are binary:
// 1000000000 / 1048576 is 953.67, shown as 954.
TEST(SizeText, MebibytesBelowOneGibibyteElseGibibytes) {
    EXPECT_EQ(kivo::size_text(0), "0 MB");
    EXPECT_EQ(kivo::size_text(1000000000), "954 MB");
    EXPECT_EQ(kivo::size_text(536870912), "512 MB");
    EXPECT_EQ(kivo::size_text(1073741824 - 1), "1024 MB");
    EXPECT_EQ(kivo::size_text(1073741824), "1.0 GB");
    EXPECT_EQ(kivo::size_text(1500000000), "1.4 GB");
    // The largest value must still format: 2^64 / 2^30 is 2^34, which is 17179869184.
    EXPECT_EQ(kivo::size_text(UINT64_MAX), "17179869184.0 GB");
}

TEST(DiskSpaceCheck, NeedsTheSizePlusTheSpare) {
    // The arguments are the free bytes, then the bytes needed, then the words that name the thing
    // to be saved in the message.
    const auto short_of_space = kivo::disk_space_verdict(1000000000, 1500000000, "this clip");
    ASSERT_FALSE(short_of_space);
    EXPECT_EQ(short_of_space.error(),
              AppError::invalid("Not enough disk space for this clip: it needs about 1.4 GB and 954 MB is free on that "
                                "drive (Kivo keeps 512 MB spare). Free some space or choose a shorter length."));
    // The bound is inclusive: free space equal to the size plus the spare is enough, and one byte
    // less is not.
    EXPECT_TRUE(kivo::disk_space_verdict(1000 + kivo::kSpareDiskBytes, 1000, "Zuradi"));
    EXPECT_FALSE(kivo::disk_space_verdict(999 + kivo::kSpareDiskBytes, 1000, "Zuradi"));
    // Size plus spare does not fit in 64 bits here. A plain sum would wrap round to a small number
    // and the check would pass, so the comparison has to hold up without that sum.
    EXPECT_FALSE(kivo::disk_space_verdict(UINT64_MAX - 1, UINT64_MAX - 5, "Zuradi"));
    // Unknown free space does not block a save, even for the largest size.
    EXPECT_TRUE(kivo::disk_space_verdict(std::nullopt, UINT64_MAX, "Zuradi"));

    // Free space measured on the real drive; unknown for a path with no existing folder above it.
    EXPECT_TRUE(kivo::disk_space_check("no-such-folder-anywhere/clips", UINT64_MAX, "this clip"));
    // The size is chosen so that adding the spare gives exactly UINT64_MAX: the sum does not
    // overflow, yet it is more than a real drive has free.
    const auto full = kivo::disk_space_check("/", UINT64_MAX - kivo::kSpareDiskBytes, "this clip");
    ASSERT_FALSE(full);
    // Only the start of the text is compared, as the free space it goes on to name differs between
    // machines.
    EXPECT_TRUE(full.error().text().starts_with("Not enough disk space for this clip: it needs about")) << full.error();
}

TEST(SegmentUrl, StoreUrlsForSegmentNamesInMemoryNamesOnDisk) {
    // Only the first name has the form of a segment; the other two show what happens to names the
    // store does not serve.
    const std::vector<std::string> names = {"seg_00000007.ts", "segments.csv", "other.ts"};
    EXPECT_EQ(kivo::segment_url(std::nullopt, names), names);

    auto storage = kivo::memstore_start();
    ASSERT_TRUE(storage) << storage.error();
    // segment_url takes an optional because an empty one stands for segments on disk. The store is
    // moved in, so from here on its port and id are read through `held`.
    std::optional<kivo::MemStorage> held(std::move(*storage));
    const auto entries = kivo::segment_url(held, names);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "http://127.0.0.1:" + std::to_string(held->port) + "/" + held->store_id + "/seg_00000007.ts");
    // Names that are not segment names pass through unchanged even with a store, and the order of
    // the list is kept.
    EXPECT_EQ(entries[1], "segments.csv");
    EXPECT_EQ(entries[2], "other.ts");
    EXPECT_EQ(kivo::segment_names({seg(3, 0, 1), seg(4, 1, 2)}), (std::vector<std::string>{"seg_3.ts", "seg_4.ts"}));
}

TEST(CropFilter, OneTileCropsTwoOrMoreAreStackedInTheirBoundingBox) {
    // A Tile lists x, y, width, height, while FFmpeg's crop wants width:height:x:y, so {10, 20,
    // 640, 360} has to come out as 640:360:10:20.
    EXPECT_EQ(kivo::crop_filter({{10, 20, 640, 360}}, "format=yuv420p"),
              "[0:v]crop=640:360:10:20,format=yuv420p[vout]");
    // The inputs keep the order in which the tiles are listed, and only the layout places them:
    // the first goes to x = 1920, the second to 0. The box is 1920 + 1280 = 3200 wide and as high
    // as the taller tile, 1080; the 56 rows under the 1024-high one are filled black.
    EXPECT_EQ(kivo::crop_filter({{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}}, "format=yuv420p"),
              "[0:v]split=2[s0][s1];[s0]crop=1280:1024:1920:0[c0];[s1]crop=1920:1080:0:0[c1];"
              "[c0][c1]xstack=inputs=2:layout=1920_0|0_0:fill=black,pad=3200:1080:0:0:black,format=yuv420p[vout]");
    // Offsets are relative to the box of the chosen tiles.
    const std::string three = kivo::crop_filter({{100, 50, 10, 10}, {120, 50, 10, 20}, {100, 70, 30, 10}}, "x");
    // The three tiles span x from 100 to 130 and y from 50 to 80, so the box is 30 by 30. Taking
    // off its corner (100, 50) turns their places into 0_0, 20_0 and 0_20.
    EXPECT_NE(three.find("[0:v]split=3[s0][s1][s2];"), std::string::npos) << three;
    EXPECT_NE(three.find("layout=0_0|20_0|0_20:fill=black,pad=30:30:0:0:black,x[vout]"), std::string::npos) << three;
}

// ---------------------------------------------------------------------------------------------
// Real FFmpeg over segments made for each test.

struct Probe {
    // The length of the container in seconds, not of a single stream.
    double duration = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> videos;  // width, height
    std::size_t audio = 0;
};

// Reads back what was really written by asking ffprobe for JSON. When the run fails, the test is
// marked as failed and an empty Probe comes back, so the caller's own checks fail too instead of
// the parser throwing on missing output.
Probe probe(const fs::path& file) {
    auto run = kivo::run_to_completion(
        kivo::Command("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration",
                                  "-of", "json", file.string()}),
        std::chrono::seconds(60));
    // EXPECT has to be used here: ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_TRUE(run) << (run ? "" : run.error().message());
    Probe p;
    if (!run) return p;
    const auto json = nlohmann::json::parse(run->out);
    // ffprobe writes the duration as a JSON string, unlike width and height, which are numbers.
    p.duration = std::stod(json["format"]["duration"].get<std::string>());
    for (const auto& stream : json["streams"]) {
        // Sizes are kept in stream order, so a test can compare the whole list at once.
        if (stream["codec_type"] == "video") p.videos.emplace_back(stream["width"], stream["height"]);
        if (stream["codec_type"] == "audio") ++p.audio;
    }
    return p;
}

// Segments of `seconds` one-second MPEG-TS files with their list, as a disk-buffered session
// folder holds them. `videos` test pictures of `width` x 120 become that many video streams.
std::vector<SegmentEntry> make_segments(const fs::path& dir, unsigned videos, unsigned width, unsigned seconds = 3) {
    // The arguments are built in the order FFmpeg needs: all inputs first, then the maps, then the
    // output options and the file pattern last.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y"};
    const std::string size = std::to_string(width) + "x120";
    // The first picture differs from the later ones, so the streams of a two-display session do
    // not all show the same thing.
    for (unsigned v = 0; v < videos; ++v)
        args.insert(args.end(),
                    {"-f", "lavfi", "-i", (v == 0 ? "testsrc=rate=10:size=" : "testsrc2=rate=10:size=") + size});
    // The tone comes after the pictures, which makes its input number equal to `videos`: with two
    // pictures they are inputs 0 and 1 and the sound is 2:a.
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    // Each stream is mapped by hand, because FFmpeg left to itself would put just one video stream
    // into the output.
    for (unsigned v = 0; v < videos; ++v) args.insert(args.end(), {"-map", std::to_string(v) + ":v"});
    // A key frame every 10 frames at 10 frames a second gives one per second, which the segmenter
    // needs in order to cut at 1 s. Timestamps are not reset, so they run on from one segment to
    // the next as the times in the list do.
    args.insert(args.end(), {"-map",
                             std::to_string(videos) + ":a",
                             "-t",
                             std::to_string(seconds),
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-g",
                             "10",
                             "-pix_fmt",
                             "yuv420p",
                             "-c:a",
                             "aac",
                             "-f",
                             "segment",
                             "-segment_time",
                             "1",
                             "-segment_format",
                             "mpegts",
                             "-reset_timestamps",
                             "0",
                             "-segment_list",
                             "segments.csv",
                             "-segment_list_type",
                             "csv",
                             "seg_%08d.ts"});
    kivo::Command command("ffmpeg", args);
    // The list and the segment pattern are bare names, so the working folder decides where they
    // land.
    command.cwd = dir;
    auto run = kivo::run_to_completion(command, std::chrono::seconds(120));
    EXPECT_TRUE(run) << (run ? "" : run.error().message());
    auto list = kivo::parse_segment_list(kivo::testing::slurp(dir / "segments.csv"));
    // The list gives name and times only; the size is taken from the finished file.
    for (auto& entry : list) entry.size = fs::file_size(dir / entry.name);
    return list;
}

std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified, so the names are sorted before tests
    // compare them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Looks for the two kinds of work file a save may leave: an output not yet renamed into place, and
// the list handed to FFmpeg.
bool has_leftovers(const fs::path& dir) {
    for (const auto& name : folder_names(dir))
        if (name.ends_with(".tmp") || name.starts_with("concat-")) return true;
    return false;
}

// Stands for a caller that does not allow encoding. An export made only of copies would not notice
// it, while a crop has to fail with this error.
const kivo::ReencodeProvider kNoReencode = [] {
    return kivo::Result<kivo::EncoderPlan>(AppError::invalid("Recordings are copied as captured."));
};

TEST(ConcatSave, CopiesEverythingFromTheSessionFolder) {
    TempDir session("kivo-session");
    TempDir clips("kivo-clips");
    const auto segments = make_segments(session.path(), 1, 160);
    ASSERT_EQ(segments.size(), 3u);
    const fs::path out = clips / "clip.mp4";
    const auto saved =
        kivo::concat_save("ffmpeg", session.path(), kivo::segment_url(std::nullopt, kivo::segment_names(segments)),
                          {{VideoSource::copy_all(), out}});
    ASSERT_TRUE(saved) << saved.error();
    const Probe p = probe(out);
    // Half a second of slack allows for sound frames and segment edges that do not end on the
    // second, and still tells 3 s from 2 s.
    EXPECT_NEAR(p.duration, 3.0, 0.5);
    EXPECT_EQ(p.videos.size(), 1u);
    EXPECT_EQ(p.audio, 1u);
    EXPECT_FALSE(has_leftovers(session.path()));
    EXPECT_EQ(folder_names(clips.path()), (std::vector<std::string>{"clip.mp4"}));

    // The newest two only.
    const auto range = kivo::trim_range(segments, 2);
    ASSERT_EQ(range.segments.size(), 2u);
    // Writes to the same path again. The length going from 3 s to 2 s shows that an existing clip
    // is replaced.
    ASSERT_TRUE(kivo::concat_save("ffmpeg", session.path(), kivo::segment_names(range.segments),
                                  {{VideoSource::copy_all(), out}}));
    EXPECT_NEAR(probe(out).duration, 2.0, 0.5);
}

TEST(ConcatSave, OneFilePerVideoStreamInOneRun) {
    TempDir session("kivo-session");
    const auto segments = make_segments(session.path(), 2, 160);
    const fs::path a = session / "a.mp4", b = session / "b.mp4";
    // copy_stream(n) takes the nth video stream, counted from 0, and the sound goes into each
    // file, so both clips can be played by themselves.
    const auto saved = kivo::concat_save("ffmpeg", session.path(), kivo::segment_names(segments),
                                         {{VideoSource::copy_stream(0), a}, {VideoSource::copy_stream(1), b}});
    ASSERT_TRUE(saved) << saved.error();
    for (const auto& file : {a, b}) {
        const Probe p = probe(file);
        EXPECT_EQ(p.videos.size(), 1u) << file;
        EXPECT_EQ(p.audio, 1u) << file;
    }
    EXPECT_FALSE(has_leftovers(session.path()));
}

TEST(ConcatSave, ReadsSegmentsFromTheMemoryStore) {
    // The segments are made in one folder and saved from another, empty one, so the bytes can only
    // have come from the store.
    TempDir made("kivo-made");
    TempDir session("kivo-session");
    const auto segments = make_segments(made.path(), 1, 160);
    auto started = kivo::memstore_start();
    ASSERT_TRUE(started) << started.error();
    std::optional<kivo::MemStorage> storage(std::move(*started));
    for (const auto& entry : segments) {
        auto bytes = std::make_shared<const kivo::SegmentBuffer>(kivo::testing::slurp(made / entry.name));
        // The key is the bare segment name, the same as the last part of the URL. The lock is
        // taken for this one statement, so it is free again when FFmpeg's requests arrive.
        storage->store->segments.lock()->emplace(entry.name, std::move(bytes));
    }
    const fs::path out = session / "clip.mp4";
    const auto entries = kivo::segment_url(storage, kivo::segment_names(segments));
    // Makes sure the store is really used; a bare name here would test the disk path instead.
    ASSERT_TRUE(entries[0].starts_with("http://127.0.0.1:"));
    const auto saved = kivo::concat_save("ffmpeg", session.path(), entries, {{VideoSource::copy_all(), out}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_NEAR(probe(out).duration, 3.0, 0.5);
    // The clip is alone in the folder: neither the list nor a copy of the segments was left there.
    EXPECT_EQ(folder_names(session.path()), (std::vector<std::string>{"clip.mp4"}));
}

TEST(ConcatSave, FailuresLeaveNoOutputBehind) {
    TempDir session("kivo-session");
    const auto segments = make_segments(session.path(), 1, 160, 2);
    // No step in this test may succeed in writing this path, so each later check that it does not
    // exist stays meaningful.
    const fs::path out = session / "clip.mp4";
    const std::vector<OutputFile> outputs = {{VideoSource::copy_all(), out}};

    // An empty list is refused with a message for the user rather than handed to FFmpeg.
    auto empty = kivo::concat_save("ffmpeg", session.path(), {}, outputs);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), AppError::invalid("There is nothing to save yet."));

    // A name with a line break would smuggle another line into the list.
    auto broken = kivo::concat_save("ffmpeg", session.path(), {"seg_00000000.ts\nfile:/etc/passwd"}, outputs);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Invalid);

    // A missing segment: FFmpeg's error, nothing left.
    auto missing = kivo::concat_save("ffmpeg", session.path(), {"seg_00000000.ts", "seg_00000099.ts"}, outputs);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Ffmpeg);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(has_leftovers(session.path()));

    // The list cannot be written (the work folder is a file): Io, FFmpeg never runs.
    const fs::path not_a_folder = session.write("plain-file", "x");
    auto unwritable = kivo::concat_save("ffmpeg", not_a_folder, kivo::segment_names(segments), outputs);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(fs::exists(out));

    // The session folder was removed by a stop meanwhile: Io, and the folder is not made again.
    const fs::path removed = session / "session-gone";
    auto gone = kivo::concat_save("ffmpeg", removed, kivo::segment_names(segments), outputs);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), AppError::Kind::Io);
    // Making the folder anew would bring back a session that has already been cleared away, so its
    // absence is checked as well as the error.
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_FALSE(fs::exists(out));

    // The second output cannot be moved into place (a folder is in the way): the first one, already
    // renamed, is removed too.
    const fs::path first = session / "first.mp4";
    const fs::path blocked = session / "blocked.mp4";
    // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
    // empty and so from being replaced on a platform that allows that.
    fs::create_directories(blocked / "inside");
    auto rename_failed = kivo::concat_save("ffmpeg", session.path(), kivo::segment_names(segments),
                                           {{VideoSource::copy_all(), first}, {VideoSource::copy_all(), blocked}});
    ASSERT_FALSE(rename_failed);
    EXPECT_EQ(rename_failed.error().kind(), AppError::Kind::Io);
    // The outputs of one save stand or fall together, so a caller that sees an error has no half
    // of a set to look for.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(has_leftovers(session.path()));

    // A missing FFmpeg is an Io error.
    auto no_ffmpeg = kivo::concat_save(session / "no-ffmpeg", session.path(), kivo::segment_names(segments), outputs);
    ASSERT_FALSE(no_ffmpeg);
    EXPECT_FALSE(fs::exists(out));
}

// libx264 encodes in software, so the crops do not depend on the graphics hardware of the machine
// running the tests. The call returns a provider, and the plan is made only when that provider is
// asked.
kivo::ReencodeProvider x264() {
    return [] { return kivo::Result<kivo::EncoderPlan>(kivo::encoder_args("libx264", kivo::Quality::Low, 10)); };
}

TEST(ExportCut, CopiesAndCropsOfACombinedPicture) {
    TempDir session("kivo-session");
    const auto segments = make_segments(session.path(), 1, 320);
    const auto entries = kivo::segment_names(segments);
    // The two halves of the 320 by 120 picture that make_segments was asked for.
    const Tile left{0, 0, 160, 120}, right{160, 0, 160, 120};
    const fs::path whole = session / "whole.mp4", only_right = session / "right.mp4", both = session / "both.mp4";
    // Counts how often a plan is asked for: three outputs, of which two are crops, must give 2.
    int asked = 0;
    auto provider = [&] {
        ++asked;
        // The first pair of brackets makes the provider and the second asks it.
        return x264()();
    };
    const auto saved = kivo::export_cut("ffmpeg", session.path(), entries,
                                        {{VideoSource::copy_all(), whole},
                                         {VideoSource::crop({right}), only_right},
                                         // Listed right first: the stack still keeps their places.
                                         {VideoSource::crop({right, left}), both}},
                                        provider);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(probe(whole).videos, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{320, 120}}));
    const Probe cropped = probe(only_right);
    EXPECT_EQ(cropped.videos, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{160, 120}}));
    EXPECT_EQ(cropped.audio, 1u);
    EXPECT_NEAR(cropped.duration, 3.0, 0.5);
    // Both halves together have the whole picture as their bounding box, so the size is 320 by 120
    // again.
    EXPECT_EQ(probe(both).videos, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{320, 120}}));
    EXPECT_FALSE(has_leftovers(session.path()));

    // Only copies: the provider is never asked.
    asked = 0;
    // The same call without crops needs no encoder, so a save of copies works even where no
    // encoder can be had.
    ASSERT_TRUE(kivo::export_cut("ffmpeg", session.path(), entries, {{VideoSource::copy_all(), whole}}, provider));
    EXPECT_EQ(asked, 0);
}

TEST(ExportCut, AnyFailureRemovesEveryOutput) {
    TempDir session("kivo-session");
    const auto entries = kivo::segment_names(make_segments(session.path(), 1, 320, 2));
    // Each output has its own path, so the checks below can tell which of them was removed.
    const fs::path copy = session / "copy.mp4", crop = session / "crop.mp4", second_crop = session / "crop2.mp4";

    // The provider refuses: the copy written before is removed.
    auto refused =
        kivo::export_cut("ffmpeg", session.path(), entries,
                         {{VideoSource::copy_all(), copy}, {VideoSource::crop({{0, 0, 160, 120}}), crop}}, kNoReencode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::invalid("Recordings are copied as captured."));
    EXPECT_FALSE(fs::exists(copy));

    // FFmpeg fails for the second crop: the first crop and the copy go as well.
    int calls = 0;
    // The first crop gets a working plan and is really encoded; only the second gets an encoder
    // FFmpeg does not know. That puts the failure after two outputs have been made.
    auto second_fails = [&] {
        auto plan = kivo::encoder_args("libx264", kivo::Quality::Low, 10);
        if (++calls == 2) plan.args = {"-c:v", "no_such_encoder"};
        return kivo::Result<kivo::EncoderPlan>(plan);
    };
    auto failed = kivo::export_cut("ffmpeg", session.path(), entries,
                                   {{VideoSource::copy_all(), copy},
                                    {VideoSource::crop({{0, 0, 160, 120}}), crop},
                                    {VideoSource::crop({{160, 0, 160, 120}}), second_crop}},
                                   second_fails);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Ffmpeg);
    // Shows that the run got as far as the second crop and did not stop at the first, without
    // which the checks on removed files would prove little.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(crop));
    EXPECT_FALSE(fs::exists(second_crop));
    EXPECT_FALSE(has_leftovers(session.path()));

    // Nothing to save: the crop-only case says so too.
    auto nothing =
        kivo::export_cut("ffmpeg", session.path(), {}, {{VideoSource::crop({{0, 0, 160, 120}}), crop}}, x264());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), AppError::invalid("There is nothing to save yet."));
}

TEST(SplitPerDisplay, OneFilePerDisplayStream) {
    TempDir session("kivo-session");
    TempDir review("kivo-review");
    const auto segments = make_segments(session.path(), 2, 160);
    // One file holding both video streams and the sound, made with copy_all, is what the split
    // starts from.
    const fs::path combined = review / "snapshot.mp4";
    ASSERT_TRUE(kivo::concat_save("ffmpeg", session.path(), kivo::segment_names(segments),
                                  {{VideoSource::copy_all(), combined}}));
    const std::string id = kivo::new_ulid_string();
    // Displays are matched to video streams by position: the first entry belongs to stream 0,
    // whatever its id says.
    const std::vector<kivo::CapturedDisplay> displays = {{"1", "Left"}, {"2", "Right"}};
    auto previews = kivo::split_per_display("ffmpeg", review.path(), id, combined, displays);
    ASSERT_TRUE(previews) << previews.error();
    ASSERT_EQ(previews->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& preview = (*previews)[i];
        EXPECT_EQ(preview.display, displays[i].id);
        EXPECT_EQ(preview.name, displays[i].name);
        // The number in the file name is the position counted from 0, so display "1" has the file
        // ending in -view-0.mp4.
        EXPECT_EQ(preview.path, review / (id + "-view-" + std::to_string(i) + ".mp4"));
        const Probe p = probe(preview.path);
        EXPECT_EQ(p.videos.size(), 1u);
        EXPECT_EQ(p.audio, 1u);
    }
    EXPECT_FALSE(has_leftovers(review.path()));

    // An id that is not a ULID never reaches a file name.
    auto bad_id = kivo::split_per_display("ffmpeg", review.path(), "../escape", combined, displays);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().kind(), AppError::Kind::Invalid);
    // Asking for a third stream fails and leaves no file of the new id.
    const std::string other = kivo::new_ulid_string();
    // The combined file has two video streams, so the first two displays could be served and only
    // "C" has nothing to copy. No preview for "A" or "B" may stay behind.
    auto failed =
        kivo::split_per_display("ffmpeg", review.path(), other, combined, {{"1", "A"}, {"2", "B"}, {"3", "C"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Ffmpeg);
    for (const auto& name : folder_names(review.path())) EXPECT_FALSE(name.starts_with(other)) << name;
}

// ---------------------------------------------------------------------------------------------
// Waiting for the segment that covers a moment, over a session folder whose list this test writes.

struct WaitSession {
    // Must stay declared before `shared`: members are initialised in this order, and the next one
    // reads the path of this folder.
    TempDir dir{"kivo-wait"};
    std::shared_ptr<kivo::PipelineShared> shared = std::make_shared<kivo::PipelineShared>(
        dir.path(), "ffmpeg", std::nullopt, std::make_shared<std::atomic<std::uint32_t>>(60),
        std::make_shared<std::atomic<std::uint32_t>>(1800));

    // Plays FFmpeg's part in closing a segment. The file is written before its line is added to
    // the list, so whoever reads the list finds the file there.
    void list(std::uint64_t index, double start, double end) {
        // Pads to eight digits as the segmenter does: index 12 gets six zeros, seg_00000012.ts. An
        // index of more than eight digits would make the unsigned count wrap, so the tests must
        // stay below that.
        const std::string name =
            "seg_" + std::string(8 - std::to_string(index).size(), '0') + std::to_string(index) + ".ts";
        std::ofstream(dir / name) << "x";
        // The stream is a temporary, closed at the end of the statement, so the whole line is on
        // disk before list() returns.
        std::ofstream(dir / "segments.csv", std::ios::app) << name << "," << start << "," << end << "\n";
    }
};

TEST(SegmentWait, SucceedsAtOnceWhenTheMomentIsCovered) {
    WaitSession s;
    s.list(0, 0, 1);
    s.list(1, 1, 2);
    // The moment is exactly the end of the last segment, which counts as covered. No one has
    // refreshed the shared list beforehand, so the wait has to read segments.csv itself; the two
    // entries found afterwards show that it did.
    EXPECT_TRUE(kivo::segment_wait(*s.shared, 2.0));
    EXPECT_EQ(s.shared->segment_lock.lock()->segments.size(), 2u);
}

TEST(SegmentWait, EndsWithTheSessionFailure) {
    WaitSession s;
    s.list(0, 0, 1);
    *s.shared->failure.lock() = "Conversion failed!";
    // The list ends at 1 s, so 5 s is not covered and the wait would otherwise go on. The failure
    // recorded by the session ends it, and its text is passed on as an FFmpeg error.
    const auto waited = kivo::segment_wait(*s.shared, 5);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), AppError::ffmpeg("Conversion failed!"));
}

TEST(SegmentWait, WakesWhenTheCoveringSegmentArrives) {
    WaitSession s;
    s.list(0, 0, 1);
    std::thread housekeeping([&] {
        // The delay lets the wait begin with only the first segment listed, so it has to be woken
        // rather than succeed on its first look.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.list(1, 1, 2);
        // Listing the segment only changes the disk; the refresh takes it into the shared state
        // that the waiting thread watches.
        kivo::refresh_segments(*s.shared);
    });
    const auto waited = kivo::segment_wait(*s.shared, 2);
    // Joined before the result is checked: the thread uses `s` by reference, and destroying a
    // thread that was not joined ends the whole program.
    housekeeping.join();
    EXPECT_TRUE(waited) << waited.error();
}

TEST(SegmentWait, AtTheDeadlineProgressCountsAndNoProgressIsAStall) {
    // A newer segment arrived, though it does not reach the moment yet.
    WaitSession moving;
    moving.list(0, 0, 1);
    std::thread housekeeping([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        moving.list(1, 1, 2);
        kivo::refresh_segments(*moving.shared);
    });
    // The list never goes past 2 s, so 30 s is not reached. Success here rests only on the segment
    // that came after the wait had begun.
    const auto progressed = kivo::segment_wait(*moving.shared, 30);
    housekeeping.join();
    EXPECT_TRUE(progressed) << progressed.error();

    WaitSession stalled;
    stalled.list(0, 0, 1);
    // The same wait with nothing new arriving, which is the one difference from the case above and
    // turns the outcome into an error.
    const auto stall = kivo::segment_wait(*stalled.shared, 30);
    ASSERT_FALSE(stall);
    EXPECT_EQ(stall.error(), AppError::ffmpeg("FFmpeg did not close a segment in time; capture may be stalled."));
}

TEST(SegmentWait, KeepsWaitingPastTheLimitWhileSegmentsArriveUntilTheMomentIsHeld) {
    // FFmpeg running behind: the segment holding the moment comes after more than one wait limit,
    // but new ones keep coming, so the wait neither gives up nor ends before the moment.
    WaitSession s;
    s.list(0, 0, 1);
    // Written by the test and read by the writer thread, hence atomic. It lets the thread stop
    // early once the wait has returned.
    std::atomic<bool> done{false};
    std::thread ffmpeg([&] {
        // Segment i ends at i + 1, so 4.5 s is first held by segment 4, about 4 x 900 ms = 3.6 s
        // after the start. The fifth is a spare. The thread does not refresh the shared list, so
        // the wait has to notice the new lines by itself.
        for (std::uint64_t i = 1; i <= 5 && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
            s.list(i, static_cast<double>(i), static_cast<double>(i + 1));
        }
    });
    const auto waited = kivo::segment_wait(*s.shared, 4.5);
    // Set before the join, so that the thread does not go on to list the spare segment if it has
    // not come to it yet.
    done = true;
    ffmpeg.join();
    ASSERT_TRUE(waited) << waited.error();
    // The wait must have ended on a list that holds the moment, not merely on one that had grown.
    EXPECT_GE(s.shared->segment_lock.lock()->segments.back().end, 4.5);
}

TEST(CaptureClock, SecondsSinceTheOriginAndNeverNegative) {
    WaitSession s;
    *s.shared->clock_origin.lock() = kivo::MonotonicClock::now() - std::chrono::seconds(5);
    // At least 5 and not exactly 5, since some time passes between setting the origin and reading
    // the clock.
    EXPECT_GE(kivo::capture_clock(*s.shared), 5.0);
    *s.shared->clock_origin.lock() = kivo::MonotonicClock::now() + std::chrono::seconds(5);
    // An origin 5 s ahead would give about -5. The result is held at 0, so an exact comparison is
    // fine.
    EXPECT_EQ(kivo::capture_clock(*s.shared), 0.0);
}

// The still made from the one segment, from the store or the session folder, is the picture the
// key-frame thumbnail of the written clip shows.
TEST(StillSegment, TheSegmentsStillIsTheWrittenClipsThumbnail) {
    TempDir session("kivo-session");
    // 15 s: red, lime from 1 s, blue from 2 s; the position 1.500 is in the lime second.
    kivo::Command make("ffmpeg", {"-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-nostats",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "color=c=red:size=160x120:rate=25:duration=15,"
                                  "drawbox=x=0:y=0:w=iw:h=ih:color=lime:t=fill:enable='gte(t,1)',"
                                  "drawbox=x=0:y=0:w=iw:h=ih:color=blue:t=fill:enable='gte(t,2)'",
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-g",
                                  "25",
                                  "-sc_threshold",
                                  "0",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-f",
                                  "segment",
                                  "-segment_time",
                                  "1",
                                  "-segment_format",
                                  "mpegts",
                                  "-reset_timestamps",
                                  "0",
                                  "-segment_list",
                                  "segments.csv",
                                  "-segment_list_type",
                                  "csv",
                                  "seg_%08d.ts"});
    // With a key frame every 25 frames at 25 frames a second, and scene changes kept from adding
    // more, each segment starts on a whole second. The colour changes at 1 s and 2 s therefore
    // fall on segment edges and a segment has one colour only. The output names are bare, so the
    // folder has to be set here.
    make.cwd = session.path();
    ASSERT_TRUE(kivo::run_to_completion(make, std::chrono::seconds(120)));
    const auto segments = kivo::parse_segment_list(kivo::testing::slurp(session / "segments.csv"));
    ASSERT_EQ(segments.size(), 15u);
    const std::size_t k = kivo::still_segment(segments);
    // A tenth of 15 s is 1.5, inside segment 1, the lime one. Its neighbours are red and blue, so
    // a choice that is off by one either way would show in the colour.
    EXPECT_EQ(k, 1u);

    const fs::path clip = session / "clip.mp4";
    ASSERT_TRUE(
        kivo::concat_save("ffmpeg", session.path(), kivo::segment_names(segments), {{VideoSource::copy_all(), clip}}));
    // This is the reference picture: the thumbnail is taken from the finished clip, with its
    // measured length deciding the position.
    ASSERT_TRUE(kivo::run_to_completion(
        kivo::keyframe_thumbnail_command("ffmpeg", clip, session / "written.jpg", probe(clip).duration)));
    EXPECT_EQ(kivo::testing::dominant_colour(session / "written.jpg"), "0,255,0");

    auto started = kivo::memstore_start();
    ASSERT_TRUE(started) << started.error();
    kivo::MemStorage storage(std::move(*started));
    // Only the chosen segment goes into the store, so the still fetched by URL cannot draw on any
    // other.
    storage.store->segments.lock()->emplace(segments[k].name, std::make_shared<const kivo::SegmentBuffer>(
                                                                  kivo::testing::slurp(session / segments[k].name)));
    const std::string url = kivo::memstore_url(storage.port, storage.store_id, segments[k].name);
    // The same segment by both routes: the bare name is found through the working folder, the URL
    // through the store.
    for (const std::string& input : {segments[k].name, url}) {
        const fs::path still = session / "still.jpg";
        // Position 0, because the segment begins with the key frame that is wanted; the search for
        // the place in the clip was already done by still_segment.
        kivo::Command command = kivo::segment_thumbnail_command("ffmpeg", input, 0, still);
        command.cwd = session.path();
        ASSERT_TRUE(kivo::run_to_completion(command, std::chrono::seconds(60))) << input;
        EXPECT_EQ(kivo::testing::dominant_colour(still), "0,255,0") << input;
        // Removed so that the second round cannot pass on the picture left by the first.
        fs::remove(still);
    }
    // A name is a file in the working folder, never an option or another protocol.
    const auto args = kivo::segment_thumbnail_command("ffmpeg", "-i", 0, "/t/a.jpg").args;
    // Without the prefix FFmpeg would take "-i" as an option instead of a file name.
    EXPECT_NE(std::find(args.begin(), args.end(), "file:-i"), args.end());
}

}  // namespace
