// Snapshot media with the real FFmpeg: audio rows with waveforms and loudness from two FFmpeg runs,
// the filmstrip, their clean-up, and the pure readers they rely on.
#include "core/review/snapshot_media.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/library/media.hpp"
#include "core/review/snapshot_media_internal.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using kivo::testing::names_in;

namespace {

// A video of `seconds` with a 440 Hz tone as track 0 and silence as track 1, keyframes every second.
fs::path make_two_track_video(const kivo::testing::TempDir& dir, double seconds) {
    const fs::path out = dir / "in.mp4";
    const std::string d = std::to_string(seconds);
    // The order of the -map options fixes the track numbers: the tone becomes audio track 0 and
    // the silence track 1. At 10 frames a second, -g 10 gives the keyframe every second. The
    // silent source never ends by itself, so -t has to cut the output.
    auto run = run_to_completion(Command("ffmpeg", {"-hide_banner",
                                                    "-loglevel",
                                                    "error",
                                                    "-nostats",
                                                    "-y",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc=size=320x240:rate=10:duration=" + d,
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=frequency=440:duration=" + d,
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "anullsrc=sample_rate=48000:channel_layout=stereo",
                                                    "-map",
                                                    "0:v",
                                                    "-map",
                                                    "1:a",
                                                    "-map",
                                                    "2:a",
                                                    "-t",
                                                    d,
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "ultrafast",
                                                    "-g",
                                                    "10",
                                                    "-c:a",
                                                    "aac",
                                                    out.string()}));
    // ASSERT macros need a function that returns void, so a failed run is only recorded here and
    // the path is returned all the same.
    EXPECT_TRUE(run) << run.error();
    return out;
}

std::vector<std::string> args_of(const Command& command) { return command.args; }

bool has_pair(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
    // Comparing i + 1 with the size, and not i with size minus one, keeps an empty list from
    // wrapping around to a huge bound.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == a && args[i + 1] == b) return true;
    return false;
}

}  // namespace

TEST(SnapshotMedia, TrackKinds) {
    const std::vector<std::string> labels = {"System audio", "Microphone", "Game"};
    // The apps are the labels of app tracks, and kinds holds the expected answer for each of the
    // three labels in turn. With k app labels only the last k tracks can be app tracks, and such a
    // track must also have its label in the list. For {"Other", "Game"} the last two tracks
    // qualify, but "Microphone" is not listed and so stays a microphone.
    struct Case {
        std::vector<std::string> apps;
        std::vector<std::string> kinds;
    } cases[] = {
        {{"Game"}, {"mix", "microphone", "app"}},
        {{"Microphone", "Game"}, {"mix", "app", "app"}},  // the last two tracks may be app tracks
        {{"Other", "Game"}, {"mix", "microphone", "app"}},
        {{"System audio"}, {"mix", "microphone", "mix"}},                 // only the last track can be an app track
        {{"a", "b", "c", "System audio"}, {"app", "microphone", "mix"}},  // more app labels than tracks
        {{}, {"mix", "microphone", "mix"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> kinds;
        for (std::size_t n = 0; n < labels.size(); ++n) kinds.push_back(audio_track_kind(labels, c.apps, n));
        EXPECT_EQ(kinds, c.kinds) << ::testing::PrintToString(c.apps);
    }
}

TEST(SnapshotMedia, LoudnessLines) {
    // The number in the filter name is the track index. The text mixes line ends, spacing, signs
    // and a doubled unit to show what the reader tolerates, next to lines it has to skip.
    const std::string output =
        "[Parsed_volumedetect_0 @ 0x55a7b9031cc0] n_samples: 672000\n"
        "[Parsed_volumedetect_0 @ 0x55a7b9031cc0] max_volume: -13.1 dB\r\n"
        "[Parsed_volumedetect_1 @ 0x55a7b90963c0] max_volume: -91.0 dB\n"
        "[Parsed_volumedetect_5 @ 0x1] max_volume: -1.0 dB\n"   // no such track
        "[Parsed_volumedetect_x1 @ 0x1] max_volume: -1.0 dB\n"  // not a number
        "[Parsed_volumedetect_2@0x1] max_volume: +2.5 dBdB\n"
        "max_volume: -3.0 dB\n"  // no filter name
        "[Parsed_volumedetect_+3 @ 0x1] max_volume:   -59.9 dB  \n"
        "[Parsed_volumedetect_0 @ 0x55a7b9031cc0] max_volume: -20.5 dB";  // a later line replaces
    const auto peaks = read_max_volumes(output, 4);
    ASSERT_EQ(peaks.size(), 4u);
    // Track 0 is reported twice, first as -13.1 and at the end as -20.5, and the last line counts
    // even without a line break after it.
    EXPECT_EQ(peaks[0], -20.5);
    EXPECT_EQ(peaks[1], -91.0);
    EXPECT_EQ(peaks[2], 2.5);
    EXPECT_EQ(peaks[3], -59.9);
    // Index 1 is out of range for a single track. The result keeps its one slot, left empty, and
    // does not grow to fit the line.
    EXPECT_EQ(read_max_volumes("[Parsed_volumedetect_1 @ 0x1] max_volume: -91.0 dB", 1),
              std::vector<std::optional<double>>{std::nullopt});
}

TEST(SnapshotMedia, FilmstripRunDependsOnTheStep) {
    // The step is the duration divided by 14 frames, but at least 0.01 s: 7 s gives 0.5 and 140 s
    // gives 10. A duration of zero or NaN gets the minimum. The gap is 98 % of the step with three
    // decimals, so 0.5 becomes 0.490 and 0.01 rounds to 0.010. Only keyframes are decoded in the
    // cases with a step of 1 s or more.
    struct Case {
        double duration;
        double step;
        bool keyframes_only;
        std::string gap;
    } cases[] = {
        {7.0, 0.5, false, "0.490"},  {140.0, 10.0, true, "9.800"},         {14.0, 1.0, true, "0.980"},
        {0.0, 0.01, false, "0.010"}, {std::nan(""), 0.01, false, "0.010"},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(filmstrip_step(c.duration), c.step);
        // Only the argument list is examined and the command is not run, so these paths need not
        // exist.
        const auto args = args_of(filmstrip_command("ffmpeg", "/f", "ID", c.duration, "/f/ID.mp4"));
        EXPECT_EQ(has_pair(args, "-skip_frame", "nokey"), c.keyframes_only) << c.duration;
        // No frame has been selected before the first one, so isnan lets it through, and the plus
        // sign acts as an or. The comma is escaped because FFmpeg also uses commas to separate
        // filters. A height of -2 keeps the proportions and makes the height even.
        EXPECT_TRUE(has_pair(args, "-vf",
                             "select='isnan(prev_selected_t)+gte(t-prev_selected_t\\," + c.gap + ")',scale=160:-2"))
            << ::testing::PrintToString(args);
        EXPECT_TRUE(has_pair(args, "-frames:v", "14"));
    }
}

TEST(SnapshotMedia, TracksWaveformsLoudnessAndFilmstripFromRealFfmpeg) {
    kivo::testing::TempDir dir("kivo-snapmedia");
    const fs::path video = make_two_track_video(dir, 7.0);
    // A folder apart from the input video, so that the listings below hold nothing but generated
    // files and can end up empty.
    const fs::path folder = dir / "review";
    fs::create_directories(folder);
    const std::string id = new_ulid_string();

    // With no app labels given, the kinds follow from the labels alone.
    auto tracks = snapshot_audio_tracks("ffmpeg", folder, id, video, {"System audio", "Microphone"}, {});
    ASSERT_TRUE(tracks) << tracks.error();
    ASSERT_EQ(tracks->size(), 2u);
    const SnapshotAudioTrack& tone = (*tracks)[0];
    const SnapshotAudioTrack& quiet = (*tracks)[1];
    EXPECT_EQ(tone.label, "System audio");
    EXPECT_EQ(tone.kind, "mix");
    EXPECT_FALSE(tone.silent);
    EXPECT_EQ(quiet.kind, "microphone");
    // The microphone track exists and has a waveform like the other. Only its measured loudness
    // marks it as silent.
    EXPECT_TRUE(quiet.silent);
    for (std::size_t n = 0; n < 2; ++n) {
        const auto& track = (*tracks)[n];
        EXPECT_EQ(track.path, folder / (id + "-audio-" + std::to_string(n) + ".m4a"));
        ASSERT_TRUE(track.waveform);
        EXPECT_EQ(*track.waveform, folder / (id + "-wave-" + std::to_string(n) + ".png"));
        auto probe = run_to_completion(Command("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,width",
                                                           "-of", "csv=p=0", track.waveform->string()}));
        ASSERT_TRUE(probe) << probe.error();
        // FFprobe reports a PNG as one video stream, so this single line checks both that the
        // picture can be read and that it is 1600 pixels wide.
        EXPECT_EQ(probe->out, "video,1600\n");
        auto audio = run_to_completion(Command(
            "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", track.path.string()}));
        ASSERT_TRUE(audio) << audio.error();
        // Exactly one line means that the file holds one audio stream, with neither the picture
        // nor the other track copied along.
        EXPECT_EQ(audio->out, "audio\n");
    }

    auto frames = make_filmstrip("ffmpeg", folder, id, 7.0, video);
    ASSERT_TRUE(frames) << frames.error();
    // A step of 0.5 s over 7 s allows 14 frames at times 0, 0.5 and so on up to 6.5. The lower
    // bound leaves some room for frames that are not picked.
    EXPECT_GE(frames->size(), 10u);
    EXPECT_LE(frames->size(), 14u);
    // The frame number is padded to two digits, so the order of the names is also the order in
    // time.
    EXPECT_TRUE(std::is_sorted(frames->begin(), frames->end()));
    EXPECT_EQ(frames->front(), folder / (id + "-film-01.jpg"));
    auto size = run_to_completion(Command("ffprobe", {"-v", "error", "-show_entries", "stream=width,height", "-of",
                                                      "csv=p=0", frames->front().string()}));
    ASSERT_TRUE(size) << size.error();
    // The 320x240 source scaled to a width of 160 keeps its 4:3 shape.
    EXPECT_EQ(size->out, "160,120\n");
    for (const auto& name : names_in(folder)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

    // The clean-up companions take exactly their own files.
    remove_snapshot_audio(folder, id, AppError::cancelled());
    // The call before this one has to take the tracks and waveforms, and this one the frames. A
    // file missed by both would show up in the listing below.
    remove_snapshot_filmstrip(folder, id, AppError::cancelled());
    EXPECT_TRUE(names_in(folder).empty());
}

TEST(SnapshotMedia, FailuresAndNothingToDo) {
    kivo::testing::TempDir dir("kivo-snapmedia-fail");
    const fs::path folder = dir.path();
    const std::string id = new_ulid_string();

    // No tracks: nothing runs (the FFmpeg path does not even exist).
    auto none = snapshot_audio_tracks(dir / "no-ffmpeg", folder, id, dir / "missing.mp4", {}, {});
    // An empty track list is a success with no rows, not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A video without sound: the copy run fails and leaves no file behind.
    const fs::path silent_video = dir / "mute.mp4";
    // This file has no audio stream at all, unlike the silent track above, so a request for its
    // first track has nothing to copy. It lies in the snapshot folder itself, which is why the
    // listings below still expect its name.
    ASSERT_TRUE(run_to_completion(Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                     "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libx264",
                                                     "-preset", "ultrafast", silent_video.string()})));
    auto failed = snapshot_audio_tracks("ffmpeg", folder, id, silent_video, {"System audio"}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Ffmpeg);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"mute.mp4"});

    // A video FFmpeg cannot read: the filmstrip run fails; an empty folder listing says so too.
    auto no_film = make_filmstrip("ffmpeg", folder, id, 2.0, dir / "missing.mp4");
    ASSERT_FALSE(no_film);
    EXPECT_EQ(no_film.error().kind(), AppError::Kind::Ffmpeg);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"mute.mp4"});
    // A folder that cannot be listed is an error and must not look like a filmstrip without
    // frames.
    EXPECT_FALSE(list_filmstrip_frames(dir / "nowhere", id + "-film-"));
}

TEST(SnapshotMedia, PartsToldAsMadeAndNothingLeftOnceTheSnapshotWent) {
    kivo::testing::TempDir dir("kivo-snapmedia-parts");
    const fs::path source_video = make_two_track_video(dir, 7.0);
    const fs::path folder = dir / "review";
    fs::create_directories(folder);

    // Each snapshot gets its own copy of the video, named after its id inside the folder. Removing
    // files by that prefix therefore takes the source video too, as discarding a snapshot would.
    const auto source_for = [&](const std::string& id) {
        SnapshotMediaSource source{"ffmpeg", folder, id, folder / (id + ".mp4"), 7.0, {"System audio", "Microphone"},
                                   {}};
        fs::copy_file(source_video, source.video);
        return source;
    };

    // Each part alone, as the answer would have had it.
    const std::string id = new_ulid_string();
    std::vector<SnapshotMediaPart> told;
    // The list is read right after this call and filled without a lock, so the test relies on both
    // parts being told before the call returns and never at the same time.
    make_snapshot_media_parts(source_for(id), [&](const SnapshotMediaPart& part) { told.push_back(part); });
    ASSERT_EQ(told.size(), 2u);
    // The parts are found by what they hold, because the order in which they are told is not fixed
    // here.
    const auto film = std::find_if(told.begin(), told.end(), [](const auto& p) { return p.filmstrip.has_value(); });
    const auto sound = std::find_if(told.begin(), told.end(), [](const auto& p) { return p.audio.has_value(); });
    ASSERT_NE(film, told.end());
    ASSERT_NE(sound, told.end());
    // Each part must carry one kind of media. A single part holding both would satisfy the two
    // searches but fail here.
    ASSERT_NE(film, sound);
    EXPECT_EQ(film->id, id);
    EXPECT_EQ(sound->id, id);
    EXPECT_FALSE(film->audio);
    EXPECT_FALSE(sound->filmstrip);
    ASSERT_GE(film->filmstrip->size(), 10u);
    EXPECT_EQ(film->filmstrip->front(), folder / (id + "-film-01.jpg"));
    ASSERT_EQ(sound->audio->size(), 2u);
    EXPECT_FALSE((*sound->audio)[0].silent);
    EXPECT_TRUE((*sound->audio)[1].silent);
    EXPECT_EQ((*sound->audio)[1].kind, "microphone");
    for (const auto& track : *sound->audio) {
        // The files must already be in place when the part is told, since a listener may open them
        // at once.
        EXPECT_TRUE(fs::is_regular_file(track.path));
        ASSERT_TRUE(track.waveform);
        EXPECT_TRUE(fs::is_regular_file(*track.waveform));
    }

    // Discarded as soon as the first part is told: the other is not told, and none of its files stay.
    const std::string gone = new_ulid_string();
    int parts = 0;
    // The callback deletes everything that starts with this id, the source video included, while
    // the other part may still be in the making. That part must then notice the loss, stay untold
    // and clear away whatever it wrote.
    make_snapshot_media_parts(source_for(gone), [&](const SnapshotMediaPart&) {
        ++parts;
        remove_files_with_prefix(folder, gone);
    });
    EXPECT_EQ(parts, 1);
    // The files of the first snapshot are still in this folder, so the check goes by prefix and
    // does not expect an empty listing. A result of 0 from rfind means that the name starts with
    // the discarded id.
    for (const auto& name : names_in(folder)) EXPECT_NE(name.rfind(gone, 0), 0u) << name;
    for (const auto& name : names_in(folder)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}
