// What is read in place from the tables of an MP4 file must be what ffprobe answers: the key
// frames a trim aligns to, and the values of a file FFmpeg wrote that the library adopts. Files the
// reader does not take must be left to ffprobe.
#include "core/library/mp4_header.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/library/media.hpp"
#include "core/review/trim.hpp"
#include "core/review/trim_internal.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::Command;
using kivo::testing::TempDir;

namespace {

// One generated file. Unless the output arguments name a format with -f, FFmpeg picks the
// container from the extension.
struct FileCase {
    const char* name;
    std::vector<std::string> input;   // FFmpeg's input arguments
    std::vector<std::string> output;  // its output arguments before the file name
    const char* extension;
    bool read_in_place;  // whether the tables are taken (else ffprobe is asked)
};

const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=7"};
// FFmpeg numbers its inputs from 0, so the picture is 0:v and the tone 1:a; the sound-first case
// maps them in reverse order.
const std::vector<std::string> kPictureAndTone = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=7",
                                                  "-f", "lavfi", "-i", "sine=frequency=440:duration=7"};
// A frame lasts 1001/30000 s, not a whole number of milliseconds, so careless rounding of times
// would show.
const std::vector<std::string> kNtsc = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30000/1001:duration=7"};

std::vector<std::string> x264(std::vector<std::string> more) {
    std::vector<std::string> args = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Tests refer to entries 1 and 5 by index, so new cases belong at the end. The table must also
// stay below the input lists it copies, which are initialised in order of definition. In the
// variable-rate case each group of seven frames is shifted by a further 13 ms: frame 7 moves from
// 0.280 to 0.293.
const FileCase kFiles[] = {
    {"no B-frames", kPicture, x264({"-preset", "ultrafast", "-g", "25"}), "mp4", true},
    {"B-frames, one edit", kPicture, x264({"-preset", "veryfast", "-bf", "3", "-g", "30"}), "mp4", true},
    {"B-frames, no edit list", kPicture, x264({"-preset", "veryfast", "-bf", "3", "-g", "50", "-use_editlist", "0"}),
     "mp4", true},
    {"NTSC rate with B-frames", kNtsc, x264({"-preset", "veryfast", "-bf", "2", "-g", "45"}), "mp4", true},
    {"sound first", kPictureAndTone,
     x264({"-map", "1:a", "-map", "0:v", "-c:a", "aac", "-preset", "veryfast", "-g", "20"}), "mp4", true},
    {"header after the media", kPicture, x264({"-preset", "veryfast", "-g", "40", "-movflags", "-faststart"}), "mp4",
     true},
    {"header first", kPicture, x264({"-preset", "veryfast", "-g", "40", "-movflags", "+faststart"}), "mp4", true},
    {"QuickTime", kPictureAndTone, x264({"-preset", "veryfast", "-c:a", "aac", "-g", "35"}), "mov", true},
    {"key frames at odd times", kPicture,
     x264({"-preset", "veryfast", "-force_key_frames", "0,1.3,2.9,4.1,4.2,6.5", "-sc_threshold", "0"}), "mp4", true},
    {"every frame a key frame", kPicture, x264({"-preset", "ultrafast", "-g", "1"}), "mp4", true},
    {"variable frame rate",
     {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=7"},
     x264({"-preset", "veryfast", "-vf", "setpts='N/25/TB+0.013*floor(N/7)/TB'", "-fps_mode", "vfr", "-g", "20"}),
     "mp4",
     true},
    {"MPEG-TS", kPicture, x264({"-preset", "veryfast", "-g", "25", "-f", "mpegts"}), "ts", false},
    {"Matroska", kPicture, x264({"-preset", "veryfast", "-g", "25"}), "mkv", false},
    {"fragmented MP4", kPicture, x264({"-preset", "veryfast", "-g", "25", "-movflags", "+frag_keyframe+empty_moov"}),
     "mp4", false},
};

// Every key frame ffprobe lists for the first video stream, or for a window as the trim asks.
std::vector<double> probed_keyframes(const fs::path& file, std::optional<double> window_start = std::nullopt) {
    // With a window this is the very command a trim runs; without one, every packet is listed.
    // Both outputs go through keyframe_times, so the two kinds of answer are read alike.
    Command command = window_start ? kivo::keyframe_probe_command("ffprobe", file, *window_start)
                                   : Command("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                         "packet=pts_time,flags", "-of", "csv=p=0", file.native()});
    auto run = kivo::run_to_completion(command);
    EXPECT_TRUE(run.ok()) << file;
    // A failed run has already been recorded as a test failure, and the empty list lets the caller
    // carry on.
    return run.ok() ? kivo::keyframe_times(kivo::utf8_lossy(run->out)) : std::vector<double>{};
}

// Returns an empty string on success and the error message otherwise. FFmpeg applies options to
// the file that follows them, so the order of input arguments, output arguments and file name must
// be kept.
std::string make(const fs::path& file, const std::vector<std::string>& input, const std::vector<std::string>& output) {
    Command command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y"});
    command.args.insert(command.args.end(), input.begin(), input.end());
    command.args.insert(command.args.end(), output.begin(), output.end());
    command.args.push_back(file.native());
    auto run = kivo::run_to_completion(command);
    return run.ok() ? std::string() : run.error().message();
}

// Encoding is slow, so the files are made once for the whole suite and shared. Tests must leave
// them unchanged and write their own files under other names in the same directory.
class Mp4Tables : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("kivo-mp4-tables");
        for (std::size_t i = 0; i < std::size(kFiles); ++i) {
            const std::string made = make(file(i), kFiles[i].input, kFiles[i].output);
            if (!made.empty()) failures_ += std::string(kFiles[i].name) + ": " + made + "\n";
        }
        // A copied cut of the B-frame file, as a trim writes it, and a clip saved from an MPEG-TS
        // stream whose times start late, as a save writes it.
        const std::string source = file(1).native();
        // The elements of a braced list are evaluated from left to right, so late.ts exists before
        // the saved clip reads it; reordering them would break that. The cut needs file 1 from the
        // loop above. MPEG-TS carries AAC with ADTS headers, which aac_adtstoasc converts to the
        // form MP4 stores.
        for (const auto& [name, made] :
             {std::pair{"copied cut", make(*dir_ / "cut.mp4", {"-ss", "2.301", "-i", source},
                                           {"-t", "3", "-c", "copy", "-avoid_negative_ts", "make_zero", "-movflags",
                                            "+faststart", "-f", "mp4"})},
              std::pair{"late stream",
                        make(*dir_ / "late.ts", kPictureAndTone,
                             x264({"-preset", "veryfast", "-c:a", "aac", "-force_key_frames", "expr:gte(t,n_forced*1)",
                                   "-output_ts_offset", "37.4", "-f", "mpegts"}))},
              std::pair{"saved clip", make(*dir_ / "saved.mp4", {"-i", (*dir_ / "late.ts").native()},
                                           {"-map", "0", "-c", "copy", "-bsf:a", "aac_adtstoasc", "-movflags",
                                            "+faststart", "-f", "mp4"})}})
            if (!made.empty()) failures_ += std::string(name) + ": " + made + "\n";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A fatal failure in SetUp skips the test body, so no test runs on an incomplete set of files,
    // and the message lists each one that failed.
    void SetUp() override { ASSERT_EQ(failures_, ""); }
    static fs::path file(std::size_t i) { return *dir_ / ("file" + std::to_string(i) + "." + kFiles[i].extension); }
    // Every file the reader should take, with its name.
    static std::vector<std::pair<std::string, fs::path>> taken() {
        std::vector<std::pair<std::string, fs::path>> out;
        for (std::size_t i = 0; i < std::size(kFiles); ++i)
            if (kFiles[i].read_in_place) out.emplace_back(kFiles[i].name, file(i));
        out.emplace_back("copied cut", *dir_ / "cut.mp4");
        out.emplace_back("saved clip", *dir_ / "saved.mp4");
        return out;
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::string failures_;
};

TEST_F(Mp4Tables, KeyFramesAreThoseFfprobeLists) {
    for (const auto& [name, path] : taken()) {
        SCOPED_TRACE(name);
        const auto read = kivo::read_mp4_keyframe_times(path);
        ASSERT_TRUE(read.has_value());
        // The doubles are compared without tolerance: a time computed from the tables must equal
        // the one parsed from ffprobe's printed decimals.
        EXPECT_EQ(*read, probed_keyframes(path));
        // Keeps the comparison from passing on two empty lists or on the first key frame alone.
        EXPECT_GE(read->size(), 2u);
    }
    for (std::size_t i = 0; i < std::size(kFiles); ++i) {
        if (kFiles[i].read_in_place) continue;
        // A file that is not taken must give no value at all; an empty list would claim that it
        // has no key frames.
        EXPECT_FALSE(kivo::read_mp4_keyframe_times(file(i)).has_value()) << kFiles[i].name;
    }
    EXPECT_FALSE(kivo::read_mp4_keyframe_times(*dir_ / "late.ts").has_value());
    EXPECT_FALSE(kivo::read_mp4_keyframe_times(*dir_ / "missing.mp4").has_value());
}

// The probed window may list fewer key frames than the tables do. What must agree is the start
// that aligned_start chooses from either list.
TEST_F(Mp4Tables, ACutStartsWhereTheProbedWindowWouldPutIt) {
    for (const auto& [name, path] : taken()) {
        const auto keyframes = kivo::read_mp4_keyframe_times(path);
        ASSERT_TRUE(keyframes.has_value()) << name;
        // The file's start, past its last key frame, and just before, at and after its first key
        // frame after the start: each start costs an ffprobe run, and later key frames are the
        // same cases again.
        std::vector<double> starts = {0.0, 6.2};
        // Index 1 is the second key frame: at 1.0 it gives starts of 0.8, 0.999 and 1.1. Where
        // every frame is a key frame it lies at 0.04, so the first of these starts is -0.16 and a
        // negative start is compared too.
        if (keyframes->size() > 1)
            for (const double near : {(*keyframes)[1] - 0.2, (*keyframes)[1] - 0.001, (*keyframes)[1] + 0.1})
                starts.push_back(near);
        for (const double start : starts) {
            const double end = start + 1.0;
            EXPECT_EQ(kivo::aligned_start(start, end, *keyframes),
                      kivo::aligned_start(start, end, probed_keyframes(path, start)))
                << name << " from " << start;
        }
    }
}

TEST_F(Mp4Tables, ATruncatedOrDamagedFileIsLeftToFfprobe) {
    const fs::path whole = file(5);  // header after the media
    const std::string bytes = kivo::testing::slurp(whole);
    // Since the header comes last, half the file has lost it and nine bytes less leaves it
    // incomplete. Seven bytes are too few even for the size and type that open an MP4 box, four
    // bytes each.
    for (const std::size_t keep : {bytes.size() / 2, bytes.size() - 9, std::size_t{7}}) {
        const fs::path cut = dir_->write("truncated" + std::to_string(keep) + ".mp4", bytes.substr(0, keep));
        EXPECT_FALSE(kivo::read_mp4_keyframe_times(cut).has_value()) << keep;
        EXPECT_FALSE(kivo::read_ffmpeg_mp4_header(cut).has_value()) << keep;
    }
}

TEST_F(Mp4Tables, FilesFfmpegWroteAreProbedInPlaceAndOthersAreNot) {
    for (const auto& [name, path] : taken()) {
        SCOPED_TRACE(name);
        const auto header = kivo::read_ffmpeg_mp4_header(path);
        ASSERT_TRUE(header.has_value());
        const auto probed = kivo::probe_media("ffprobe", path);
        ASSERT_TRUE(probed.ok());
        // Length, size and sound must all equal ffprobe's answer, because adoption takes these
        // values in its place.
        EXPECT_EQ(*header, *probed);
    }
    // The same movie without the writer's name (bit-exact output) is not taken.
    const fs::path anonymous = *dir_ / "anonymous.mp4";
    // With +bitexact FFmpeg leaves out the tag that names it as the writer. The plain reader must
    // still accept the file, which shows that the refusal after it comes from the missing name and
    // not from unreadable tables.
    ASSERT_EQ(
        make(anonymous, kPicture, x264({"-preset", "ultrafast", "-fflags", "+bitexact", "-movflags", "+faststart"})),
        "");
    EXPECT_TRUE(kivo::read_mp4_header(anonymous).has_value());
    EXPECT_FALSE(kivo::read_ffmpeg_mp4_header(anonymous).has_value());
}

}  // namespace
