// The library step of a save reads the header of the file it just wrote in place of running
// ffprobe, and decodes only a key frame for the thumbnail. Its items must be what ffprobe gives.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "core/library/media.hpp"
#include "core/library/media_internal.hpp"
#include "core/library/mp4_header.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::AppError;
using kivo::Command;
using kivo::ItemKind;
using kivo::Library;
using kivo::LibraryItem;
using kivo::MediaProbe;
using kivo::testing::TempDir;

namespace {

// The container the copy step writes. read_mp4_header is expected to answer for Saved and
// MoovAtEnd and to give nothing for Fragmented and Matroska, which sends those two to ffprobe.
enum class Form { Saved, MoovAtEnd, Fragmented, Matroska };

// One row of the table. Besides feeding the encoder, fps sets how far two durations may differ:
// one frame, 1/fps seconds.
struct ClipCase {
    const char* name;
    double seconds;
    int width, height, fps;
    bool sound;
    // Rows that leave the form out get the layout of a save, so only the exceptions in the table
    // spell it out.
    Form form = Form::Saved;
};

// std::to_string writes six decimals, so 2.5 goes to FFmpeg as "2.500000".
std::string number(double value) { return std::to_string(value); }

// A test picture (with a tone when asked) encoded as capture does it, into an MPEG-TS stream whose
// time stamps start well after 0 with a key frame every second, then copied into the target as a
// save copies the buffer's segments (or into another form the fast path must leave to ffprobe).
std::string make_saved_clip(const fs::path& target, const ClipCase& c) {
    // Appended to the whole name, as in clip0.mp4.ts, so the stream cannot collide with the target
    // itself.
    const fs::path ts = target.string() + ".ts";
    Command encode("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  ":rate=" + std::to_string(c.fps)});
    // The second input has to follow the first directly: FFmpeg applies options to the next file
    // named, and everything added after this belongs to the output.
    if (c.sound) encode.args.insert(encode.args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    // Both generated inputs are endless, so -t as an output option is what ends the clip. The key
    // frame expression is true at 0 s, then at 1 s, 2 s and so on, because n_forced counts the key
    // frames forced so far.
    encode.args.insert(encode.args.end(), {"-t", number(c.seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                           "-pix_fmt", "yuv420p", "-force_key_frames", "expr:gte(t,n_forced*1)"});
    if (c.sound) encode.args.insert(encode.args.end(), {"-c:a", "aac"});
    // The offset makes the stream's first time stamp far from 0. A duration taken from an end time
    // instead of a length would then be about 37 s too long and fail the comparison with ffprobe.
    encode.args.insert(encode.args.end(), {"-output_ts_offset", "37.4", "-f", "mpegts", ts.native()});
    // A failed encode ends here with FFmpeg's message, since there is no complete stream to copy.
    // An empty string stands for success throughout.
    if (auto run = kivo::run_to_completion(encode); !run.ok()) return run.error().message();

    // -map 0 takes every stream instead of FFmpeg's default choice, and -c copy leaves the encoded
    // packets as they are, so only the container changes.
    Command copy("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", ts.native(), "-map", "0",
                            "-c", "copy"});
    // AAC in MPEG-TS carries an ADTS header on each frame, while MP4 keeps that description once
    // in its own header. The filter converts between the two and is added only when there is sound
    // to convert.
    if (c.sound && c.form != Form::Matroska) copy.args.insert(copy.args.end(), {"-bsf:a", "aac_adtstoasc"});
    switch (c.form) {
        // +faststart moves the moov box in front of the media data; without it, as in the next
        // case, FFmpeg writes moov last.
        case Form::Saved: copy.args.insert(copy.args.end(), {"-movflags", "+faststart", "-f", "mp4"}); break;
        case Form::MoovAtEnd: copy.args.insert(copy.args.end(), {"-f", "mp4"}); break;
        case Form::Fragmented:
            // The first moov describes no samples and each key frame starts a new fragment, so the
            // length of the movie cannot be read from that moov alone.
            copy.args.insert(copy.args.end(), {"-movflags", "+frag_keyframe+empty_moov", "-f", "mp4"});
            break;
        case Form::Matroska: copy.args.insert(copy.args.end(), {"-f", "matroska"}); break;
    }
    // The target comes last because all output options must stand before the file they apply to.
    copy.args.push_back(target.native());
    auto run = kivo::run_to_completion(copy);
    // Removed before the result is looked at, so the stream goes whether the copy worked or not.
    fs::remove(ts);
    return run.ok() ? std::string() : run.error().message();
}

// Names just the two programs the library needs for these tests; the other members keep their
// defaults because nothing here encodes through the library.
kivo::LibraryTools tools() {
    kivo::LibraryTools out;
    out.ffmpeg = "ffmpeg";
    out.ffprobe = "ffprobe";
    return out;
}

// The order counts. The index names the clip file, and the test of saved items reads back the
// thumbnail of row 0 and expects it 480 wide, so the 1280x720 clip has to stay first.
const ClipCase kCases[] = {
    {"1 s 1280x720 with sound", 1.0, 1280, 720, 30, true},
    {"1 s without sound", 1.0, 160, 120, 25, false},
    {"10 s with sound", 10.0, 320, 180, 30, true},
    {"10 s without sound", 10.0, 160, 120, 60, false},
    {"61 s with sound", 61.0, 160, 90, 15, true},
    {"61 s without sound", 61.0, 160, 90, 10, false},
    {"2.5 s odd size", 2.5, 162, 98, 24, true},
    {"header after the media", 2.0, 160, 120, 25, true, Form::MoovAtEnd},
    {"fragmented", 2.0, 160, 120, 25, true, Form::Fragmented},
    {"matroska", 2.0, 160, 120, 25, false, Form::Matroska},
};

std::string extension(const ClipCase& c) { return c.form == Form::Matroska ? "mkv" : "mp4"; }

// The clips of the table, made once for the tests that read them.
class WrittenMediaTable : public ::testing::Test {
protected:
    // Googletest calls this once before the first test of the suite, which spares each test the
    // encoding of ten clips, two of them 61 s long.
    static void SetUpTestSuite() {
        dir_ = new TempDir("kivo-written-media");
        for (std::size_t i = 0; i < std::size(kCases); ++i) {
            const fs::path clip = clip_path(i);
            const std::string made = make_saved_clip(clip, kCases[i]);
            // Failures are collected instead of asserted, so the remaining clips are still made
            // and the message names each row that failed.
            if (!made.empty()) failures_ += std::string(kCases[i].name) + ": " + made + "\n";
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so no test reads a clip that was
    // not made.
    void SetUp() override { ASSERT_EQ(failures_, ""); }
    // Row 0 gives clip0.mp4 and row 9 clip9.mkv. It dereferences dir_, so it may be called only
    // between the suite's set-up and its tear-down.
    static fs::path clip_path(std::size_t i) {
        return *dir_ / ("clip" + std::to_string(i) + "." + extension(kCases[i]));
    }

    // Static because googletest builds a new fixture object for each test, while the folder and
    // the failure text must outlast them all.
    static inline TempDir* dir_ = nullptr;
    static inline std::string failures_;
};

// Probes each clip three ways: plain ffprobe, the fast path, and the header reader alone. The last
// one shows which route the fast path can have taken.
TEST_F(WrittenMediaTable, ProbesAsFfprobeDoes) {
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const ClipCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        const fs::path clip = clip_path(i);

        auto plain = kivo::probe_media("ffprobe", clip);
        ASSERT_TRUE(plain.ok()) << plain.error().message();
        auto fast = kivo::probe_written_media("ffprobe", clip);
        ASSERT_TRUE(fast.ok()) << fast.error().message();

        // Files as saves write them (and plain MP4 files) are read in place; the others are left to ffprobe.
        const auto header = kivo::read_mp4_header(clip);
        const bool read_in_place = c.form == Form::Saved || c.form == Form::MoovAtEnd;
        EXPECT_EQ(header.has_value(), read_in_place);
        if (header) {
            // Full equality, unlike the comparison with ffprobe below: when the header can be
            // read, the fast path must hand on that very answer.
            EXPECT_EQ(*header, *fast);
        }

        // Container and ffprobe may round the end differently, so one frame is allowed: about
        // 0.033 s at 30 fps, 0.1 s at 10 fps.
        EXPECT_NEAR(fast->duration_seconds, plain->duration_seconds, 1.0 / c.fps);
        // The durations may differ by a frame, but the position text made from them may not, or
        // the two ways would take the thumbnail from different places.
        EXPECT_EQ(kivo::thumbnail_seek_position(fast->duration_seconds),
                  kivo::thumbnail_seek_position(plain->duration_seconds));
        EXPECT_EQ(fast->width, plain->width);
        EXPECT_EQ(fast->height, plain->height);
        EXPECT_EQ(fast->has_audio, plain->has_audio);
        // Compares ffprobe with the table as well, so that the checks above cannot pass on two
        // answers that agree but are both wrong.
        EXPECT_EQ(plain->width, static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(plain->has_audio, c.sound);
    }
}

// For each kind of unsuitable file the header reader must give no value; where the fast path is
// tried too, its error has to be the one ffprobe's route gives.
TEST(WrittenMediaTest, FilesTheHeaderReaderDoesNotTakeGoToFfprobe) {
    TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    ASSERT_EQ(make_saved_clip(clip, {"short", 1.0, 160, 120, 25, true}), "");
    const std::string bytes = kivo::testing::slurp(clip);

    // Cut inside the header: the answer of a plain probe.
    const fs::path cut = dir.write("cut.mp4", bytes.substr(0, 100));
    EXPECT_FALSE(kivo::read_mp4_header(cut).has_value());
    auto probed = kivo::probe_written_media("ffprobe", cut);
    auto plain = kivo::probe_media("ffprobe", cut);
    // Both must have failed before their errors can be read and compared.
    ASSERT_FALSE(probed.ok());
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(probed.error().kind(), plain.error().kind());
    EXPECT_EQ(probed.error().message(), plain.error().message());

    // Not media at all, empty, missing.
    const fs::path text = dir.write("notes.mp4", "this is not media");
    EXPECT_FALSE(kivo::read_mp4_header(text).has_value());
    EXPECT_EQ(kivo::probe_written_media("ffprobe", text).error().kind(), AppError::Kind::Ffmpeg);
    // An empty file and a missing one give no value, just like unreadable content; the caller
    // needs no separate check for them.
    EXPECT_FALSE(kivo::read_mp4_header(dir.write("empty.mp4", "")).has_value());
    EXPECT_FALSE(kivo::read_mp4_header(dir / "missing.mp4").has_value());

    // Sound only: ffprobe's refusal.
    const fs::path tone = dir / "tone.m4a";
    ASSERT_TRUE(kivo::testing::make_audio_only(tone));
    EXPECT_FALSE(kivo::read_mp4_header(tone).has_value());
    probed = kivo::probe_written_media("ffprobe", tone);
    ASSERT_FALSE(probed.ok());
    // The message begins with the path as it was passed in, so it is compared whole.
    EXPECT_EQ(probed.error().message(), tone.native() + " has no video stream.");

    // A box whose length runs past the end of the file is damage, not a shorter movie.
    std::string damaged = bytes;
    const auto moov = damaged.find("moov");
    ASSERT_NE(moov, std::string::npos);
    // An MP4 box starts with a four-byte big-endian length followed by its four-letter type, so
    // the byte four before "moov" is the highest of the length. With 0x7f there the box claims at
    // least 0x7f000000 bytes, about 2.1 GB, in a clip of one second.
    damaged[moov - 4] = '\x7f';
    EXPECT_FALSE(kivo::read_mp4_header(dir.write("damaged.mp4", damaged)).has_value());
}

// Adds two copies of each clip to one library, one by one through add_item and then together
// through add_items, and compares the resulting items member by member.
TEST_F(WrittenMediaTable, SavedItemsMatchPlainlyProbedItemsInEveryMemberButTime) {
    TempDir dir;
    Library library(dir / "lib");
    library.set_tools(tools());

    std::vector<Library::NewItem> fresh;
    std::vector<LibraryItem> plain;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const ClipCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        // Each copy needs its own id, since the id names both the media file and the thumbnail.
        const std::string plain_id = kivo::new_ulid_string(), fresh_id = kivo::new_ulid_string();
        auto plain_path = library.media_path(ItemKind::Clip, plain_id, extension(c));
        auto fresh_path = library.media_path(ItemKind::Clip, fresh_id, extension(c));
        ASSERT_TRUE(plain_path.ok() && fresh_path.ok());
        // Copies keep the suite's clips untouched for the other tests. copy_file makes no folders,
        // so the clip folder must exist once media_path has answered.
        fs::copy_file(clip_path(i), *plain_path);
        fs::copy_file(clip_path(i), *fresh_path);
        auto item = library.add_item(ItemKind::Clip, plain_id, *plain_path, c.name);
        ASSERT_TRUE(item.ok()) << item.error().message();
        plain.push_back(*item);
        // The trailing true marks a file that was just written; it is what sets these apart from
        // the add_item calls above.
        fresh.push_back({fresh_id, *fresh_path, c.name, true});
    }
    // All files of one save at once, as a save with a file per display hands them over.
    auto items = library.add_items(ItemKind::Clip, fresh);
    ASSERT_TRUE(items.ok()) << items.error().message();
    // Checked fatally because the loop below indexes both lists with the same i.
    ASSERT_EQ(items->size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(kCases[i].name);
        const LibraryItem& a = plain[i];
        const LibraryItem& b = (*items)[i];
        // Ids and paths are compared by position, so the answer has to keep the order of the
        // request.
        EXPECT_EQ(b.id, fresh[i].id);
        EXPECT_EQ(b.path, fresh[i].path);
        EXPECT_EQ(b.kind, a.kind);
        EXPECT_EQ(b.title, a.title);
        EXPECT_NEAR(b.duration_seconds, a.duration_seconds, 1.0 / kCases[i].fps);
        EXPECT_EQ(b.size_bytes, a.size_bytes);
        EXPECT_EQ(b.width, a.width);
        EXPECT_EQ(b.height, a.height);
        EXPECT_EQ(b.has_audio, a.has_audio);
        EXPECT_EQ(b.uploads, a.uploads);
        // The two were added at different moments, so only the length of the time text can be the
        // same.
        EXPECT_EQ(b.created_at.size(), a.created_at.size());
        ASSERT_TRUE(a.thumbnail.has_value());
        ASSERT_TRUE(b.thumbnail.has_value());
        EXPECT_EQ(*b.thumbnail, dir / "lib/thumbs" / (b.id + ".jpg"));
        // Guards against a thumbnail that exists but is empty or cut off at once.
        EXPECT_GT(fs::file_size(*b.thumbnail), 100u);
    }
    // Stored as they were answered, and no temporary picture is left.
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    // The plain items were added first, so with ten rows they take places 0 to 9 of the index, and
    // the batch follows at 10 to 19 in its own order.
    ASSERT_EQ((*index)->items.size(), 2 * plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ((*index)->items[plain.size() + i], (*items)[i]);
    for (const auto& entry : fs::directory_iterator(dir / "lib/thumbs"))
        EXPECT_EQ(entry.path().filename().native().find(".tmp"), std::string::npos) << entry.path();
    // A thumbnail of the same size as the plain one (one is enough to read back).
    auto plain_thumb = kivo::probe_media("ffprobe", *plain[0].thumbnail);
    auto fresh_thumb = kivo::probe_media("ffprobe", *(*items)[0].thumbnail);
    ASSERT_TRUE(plain_thumb.ok() && fresh_thumb.ok());
    // The width is a fixed figure for the 1280x720 clip, while the height only has to agree with
    // the thumbnail made the plain way.
    EXPECT_EQ(fresh_thumb->width, 480u);
    EXPECT_EQ(fresh_thumb->height, plain_thumb->height);
}

// Red before 1 s, green from 1 s, blue from 1.5 s, with a key frame every second: 15 s long, the
// still's position is 1.500.
std::string make_coloured_clip(const fs::path& target) {
    // From 1.5 s on both boxes are enabled, and blue covers lime because it is drawn later. A
    // scene threshold of 0 stops x264 from adding key frames at the colour changes; one at 1.5 s
    // would turn the key-frame thumbnail blue and hide the difference the tests look for.
    Command command("ffmpeg", {"-hide_banner",
                               "-loglevel",
                               "error",
                               "-nostats",
                               "-y",
                               "-f",
                               "lavfi",
                               "-i",
                               "color=c=red:size=160x120:rate=25:duration=15,"
                               "drawbox=x=0:y=0:w=iw:h=ih:color=lime:t=fill:enable='gte(t,1)',"
                               "drawbox=x=0:y=0:w=iw:h=ih:color=blue:t=fill:enable='gte(t,1.5)'",
                               "-c:v",
                               "libx264",
                               "-preset",
                               "ultrafast",
                               "-pix_fmt",
                               "yuv420p",
                               "-force_key_frames",
                               "expr:gte(t,n_forced*1)",
                               "-sc_threshold",
                               "0",
                               "-movflags",
                               "+faststart",
                               target.native()});
    auto run = kivo::run_to_completion(command);
    return run.ok() ? std::string() : run.error().message();
}

// Adds the same coloured clip both ways and tells the two thumbnails apart by colour, then checks
// the key-frame command's arguments without running it.
TEST(WrittenMediaTest, TheThumbnailOfASavedClipIsTheKeyFrameAtOrBeforeItsPosition) {
    TempDir dir;
    Library library(dir / "lib");
    library.set_tools(tools());
    const std::string fresh_id = kivo::new_ulid_string(), plain_id = kivo::new_ulid_string();
    auto fresh_path = library.media_path(ItemKind::Clip, fresh_id, "mp4");
    auto plain_path = library.media_path(ItemKind::Clip, plain_id, "mp4");
    ASSERT_EQ(make_coloured_clip(*fresh_path), "");
    fs::copy_file(*fresh_path, *plain_path);

    auto fresh = library.add_items(ItemKind::Clip, {{fresh_id, *fresh_path, std::nullopt, true}});
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    auto plain = library.add_item(ItemKind::Clip, plain_id, *plain_path);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    // The colours below mean something only if the position lies between two key frames: 1.5 s is
    // after the one at 1 s and before the one at 2 s.
    ASSERT_EQ(kivo::thumbnail_seek_position(fresh->front().duration_seconds), "1.500");
    ASSERT_TRUE(fresh->front().thumbnail && plain->thumbnail);
    // The key frame at 1 s, not the next one at 2 s; the plain still is the frame at 1.5 s.
    EXPECT_EQ(kivo::testing::dominant_colour(*fresh->front().thumbnail), "0,255,0");
    EXPECT_EQ(kivo::testing::dominant_colour(*plain->thumbnail), "0,0,255");

    const auto command = kivo::keyframe_thumbnail_command("/usr/bin/ffmpeg", "/l/clips/A.mp4", "/l/thumbs/A.jpg", 15.0);
    EXPECT_EQ(command.program, "/usr/bin/ffmpeg");
    // FFmpeg reads keys from standard input by default; an empty input keeps it from waiting on or
    // swallowing the caller's.
    EXPECT_EQ(command.in, kivo::Stdio::Null);
    const std::vector<std::string>& args = command.args;
    const auto at = [&](const std::string& option) {
        const auto found = std::find(args.begin(), args.end(), option);
        return found == args.end() ? std::string("<none>") : *(found + 1);
    };
    EXPECT_EQ(at("-ss"), "1.500");
    // nokey makes the decoder drop every frame that is not a key frame, which is where the time is
    // saved.
    EXPECT_EQ(at("-skip_frame"), "nokey");
    // Passthrough keeps FFmpeg from repeating or dropping frames to hold a constant rate after
    // most of them were skipped.
    EXPECT_EQ(at("-fps_mode"), "passthrough");
    // The file: prefix makes FFmpeg treat the rest as a plain path, even when it holds a colon
    // that would otherwise read as a protocol.
    EXPECT_EQ(at("-i"), "file:/l/clips/A.mp4");
    EXPECT_EQ(args.back(), "/l/thumbs/A.jpg");
}

// A still made beforehand becomes the item's thumbnail as it is; one that is not the item's own
// still (another item's, or outside the thumbnail folder) is neither taken nor removed.
TEST(WrittenMediaTest, AStillMadeBeforehandIsTheThumbnail) {
    TempDir dir;
    Library library(dir / "lib");
    library.set_tools(tools());
    // No item is ever added for the second id; it only serves to get a still path that belongs to
    // someone else.
    const std::string id = kivo::new_ulid_string(), other = kivo::new_ulid_string();
    auto path = library.media_path(ItemKind::Clip, id, "mp4");
    ASSERT_TRUE(path.ok());
    ASSERT_EQ(make_coloured_clip(*path), "");
    // A blue picture, where the clip's own key-frame thumbnail would be lime.
    const auto blue = [](const fs::path& target) {
        return kivo::run_to_completion(
                   Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "color=c=blue:size=480x360", "-frames:v", "1", target.native()}))
            .ok();
    };

    auto still = library.new_still_path(id);
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(still->parent_path(), dir / "lib" / "thumbs");
    ASSERT_TRUE(blue(*still));
    // The last argument lists the stills made beforehand, here the one for this item's id.
    auto taken = library.add_items(ItemKind::Clip, {{id, *path, std::nullopt, true}}, {*still});
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    ASSERT_TRUE(taken->front().thumbnail);
    EXPECT_EQ(*taken->front().thumbnail, dir / "lib" / "thumbs" / (id + ".jpg"));
    EXPECT_EQ(kivo::testing::dominant_colour(*taken->front().thumbnail), "0,0,255");
    // The still must be gone from its first place, so it does not stay in the thumbnail folder
    // beside the finished thumbnail.
    EXPECT_FALSE(fs::exists(*still));

    auto others = library.new_still_path(other);
    ASSERT_TRUE(others.ok());
    const fs::path outside = dir / "outside.jpg";
    // The first path is in the right folder under the wrong id, the second outside the folder. The
    // same clip is added again each time, and as its last thumbnail was blue, lime also shows that
    // a new one was made.
    for (const fs::path& not_own : {*others, outside}) {
        ASSERT_TRUE(blue(not_own));
        auto added = library.add_items(ItemKind::Clip, {{id, *path, std::nullopt, true}}, {not_own});
        ASSERT_TRUE(added.ok()) << added.error().message();
        ASSERT_TRUE(added->front().thumbnail);
        EXPECT_EQ(kivo::testing::dominant_colour(*added->front().thumbnail), "0,255,0") << not_own;
        EXPECT_TRUE(fs::exists(not_own)) << not_own;
    }
    // An id that is a path would lead out of the thumbnail folder, so it is refused.
    EXPECT_FALSE(library.new_still_path("../x").ok());
}

// Saves a good file together with one that has no picture. The batch has to fail as a whole,
// although the good file comes first.
TEST(WrittenMediaTest, AFailedFileOfASaveLeavesNoThumbnailOfTheOthers) {
    TempDir dir;
    Library library(dir / "lib");
    library.set_tools(tools());
    const std::string good_id = kivo::new_ulid_string(), bad_id = kivo::new_ulid_string();
    auto good = library.media_path(ItemKind::Clip, good_id, "mp4");
    auto bad = library.media_path(ItemKind::Clip, bad_id, "mp4");
    ASSERT_EQ(make_saved_clip(*good, {"good", 1.0, 160, 120, 25, false}), "");
    // A sound-only file under a clip's name: it is valid media, so the failure comes from the
    // missing video stream.
    ASSERT_TRUE(kivo::testing::make_audio_only(*bad));

    auto added =
        library.add_items(ItemKind::Clip, {{good_id, *good, std::nullopt, true}, {bad_id, *bad, std::nullopt, true}});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().message(), bad->native() + " has no video stream.");
    // is_empty throws for a missing folder, so this expects the thumbnail folder to exist with
    // nothing in it, neither finished nor temporary.
    EXPECT_TRUE(fs::is_empty(dir / "lib/thumbs"));
    // The caller removes the files of a failed save; nothing of it is listed.
    fs::remove(*good);
    fs::remove(*bad);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    EXPECT_TRUE((*index)->items.empty());
}

}  // namespace
