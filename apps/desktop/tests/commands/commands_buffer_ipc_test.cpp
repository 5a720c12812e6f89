// Zuradi's commands through kivo-ipc on a private X server with the real FFmpeg: two screen regions
// captured as two displays with test tones, snapshots and their grant, noise-reduced tracks,
// discards, ranges saved as two clips, and the room figures.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "testing/app_fixture.hpp"
#include "testing/ipc_client.hpp"
#include "testing/program_home.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;
using testing::invalid;
using testing::IpcClient;
using testing::TempDir;
using testing::value_of;
using testing::wait_for_buffer;

// A replaced file gets a new inode, so equal numbers before and after a call show that the file
// was left alone. A failed stat gives 0.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The size test comes first because the subtraction is unsigned: for "a" and ".tmp", 1 - 4 would
// wrap round to a huge offset.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The permission bits of a folder (fs::perms::unknown when it is missing).
fs::perms mode_of(const fs::path& folder) {
    // The error_code overload keeps a missing folder from throwing, so the caller's comparison
    // fails instead of the test being cut short.
    std::error_code error;
    return fs::status(folder, error).permissions() & fs::perms::mask;
}

// ffprobe prints one codec type for each stream; the file counts as audio when the probe succeeds
// and one of them is "audio". A probe that cannot run or exits with an error gives false.
bool plays_as_audio(const fs::path& file) {
    auto probe = run_to_completion(
        Command("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.native()}));
    return probe.ok() && probe->out.find("audio") != std::string::npos;
}

// Gives each test its own X server, home folder and kivo-ipc process, so neither settings nor
// review files carry over between tests.
class BufferIpc : public ::testing::Test {
protected:
    // The order matters: the display must be up and the settings on disk before the client is
    // created from them. A fatal assertion here keeps the test body from running, so the body can
    // use ipc_ without checking it.
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb must be installed for this test: " << xvfb_.error();
        // The later expectations rest on these values: two display ids with "separate" output give
        // two clips for one saved range, and system audio gives the snapshot its audio row.
        testing::write_settings(home_.path(), json{{"libraryDir", (home_ / "Videos/Kivo").string()},
                                                   {"fps", 10},
                                                   {"quality", "low"},
                                                   {"maxHeight", 360},
                                                   {"bufferSeconds", 15},
                                                   {"systemAudio", true},
                                                   {"displayIds", {"1", "2"}},
                                                   {"multiDisplayOutput", "separate"}}
                                                  .dump());
        IpcClient::Options options = testing::harness_options(home_, xvfb_.display());
        // Must cover the ids chosen in the settings above: two regions for displays "1" and "2".
        options.regions = 2;
        ipc_.emplace(options);
        ASSERT_TRUE(ipc_->ok()) << ipc_->start_error();
    }

    fs::path review() const { return home_.path() / ".cache/io.kivo.app/review"; }

    // Members are destroyed in reverse order, so the client goes first, while its home folder and
    // X server still exist.
    testing::Xvfb xvfb_{1280, 720};
    TempDir home_{"kivo-buffer-ipc"};
    // Optional because its options need the display and the written settings, which are ready only
    // in SetUp.
    std::optional<IpcClient> ipc_;
};

TEST_F(BufferIpc, SnapshotsDenoiseDiscardAndSaveRanges) {
    IpcClient& ipc = *ipc_;

    const json room = value_of(ipc.call("buffer_room"));
    EXPECT_TRUE(room["diskFree"].is_number_unsigned()) << room.dump();
    EXPECT_EQ(room["memoryAvailable"], nullptr);
    EXPECT_EQ(room["memoryTotal"], nullptr);
    // This is 4 GiB, one more than 32 bits can hold, so the figure must travel as a 64-bit number.
    // The automatic size below it is 512 MiB.
    EXPECT_EQ(room["memoryCap"], 4294967296u);
    EXPECT_EQ(room["autoMemoryBytes"], 536870912u);

    // Stopped: no snapshot, nothing kept, nothing granted.
    EXPECT_EQ(error_of(ipc.call("buffer_snapshot"))["code"], "notCapturing");
    EXPECT_EQ(value_of(ipc.call("buffer_kept")), json(nullptr));
    // Asks the harness afresh at each call and counts exact matches, so a folder granted twice
    // would show as 2, not pass as merely present.
    const auto granted = [&] {
        const json scope = value_of(ipc.harness("state"))["assetScope"];
        return std::count(scope.begin(), scope.end(), json(review().string()));
    };
    EXPECT_EQ(granted(), 0);

    ASSERT_TRUE(value_of(ipc.call("start_capture"))["capturing"].get<bool>());
    // The buffer needs enough footage before the snapshot; the range saved later reaches to 2.5 s.
    wait_for_buffer(ipc, 4.0);
    const json first = value_of(ipc.call("buffer_snapshot"));
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["limitSeconds"], 600);
    EXPECT_EQ(granted(), 1);
    // What was on the screen is the user's alone: the folder is closed to everyone else.
    EXPECT_EQ(mode_of(review()), fs::perms::owner_all);
    const std::string id = first["id"];

    // The answer comes as soon as the video plays: its film strip and audio rows follow, each in an
    // event of its own, and only then do the track files exist.
    EXPECT_EQ(first["filmstrip"], json::array());
    EXPECT_EQ(first["audio"], json::array());
    EXPECT_TRUE(fs::is_regular_file(first["path"].get<std::string>()));
    // Waits for the event that carries one part of one snapshot. Each event leaves the other part
    // null, so the null test tells film strip from audio, and the id keeps two snapshots apart.
    // With no event the result is a null json, which the callers' is_object assertions catch.
    const auto media_part = [&](const std::string& snapshot, const std::string& part) {
        auto event = ipc.wait_event([&](const json& e) {
            return e["event"] == "kivo://snapshot-media" && e["payload"]["id"] == snapshot &&
                   !e["payload"][part].is_null();
        });
        return event ? (*event)["payload"] : json();
    };
    const json film = media_part(id, "filmstrip");
    ASSERT_TRUE(film.is_object());
    EXPECT_EQ(film["audio"], nullptr);
    ASSERT_FALSE(film["filmstrip"].empty()) << film.dump();
    for (const auto& frame : film["filmstrip"]) EXPECT_TRUE(fs::is_regular_file(frame.get<std::string>())) << frame;
    const json sound = media_part(id, "audio");
    ASSERT_TRUE(sound.is_object());
    EXPECT_EQ(sound["filmstrip"], nullptr);
    // Two displays still share a single audio row; its index 0 is the number in the file name and
    // the `track` argument of the calls below.
    ASSERT_EQ(sound["audio"].size(), 1u) << sound.dump();
    EXPECT_EQ(fs::path(sound["audio"][0]["path"].get<std::string>()), review() / (id + "-audio-0.m4a"));
    EXPECT_TRUE(plays_as_audio(sound["audio"][0]["path"].get<std::string>()));
    EXPECT_TRUE(fs::is_regular_file(sound["audio"][0]["waveform"].get<std::string>()));

    // Noise-reduced tracks: light below level 2, strong from 2; made once.
    const json light = value_of(ipc.call("buffer_denoise_track", {{"id", id}, {"track", 0}, {"level", 0}}));
    ASSERT_TRUE(light.is_string());
    EXPECT_EQ(fs::path(light.get<std::string>()), review() / (id + "-audio-0-nr1.m4a"));
    EXPECT_TRUE(plays_as_audio(light.get<std::string>()));
    const ino_t made = inode_of(light.get<std::string>());
    // Level 1 falls in the same light band as level 0, so the answer must be the same -nr1 file.
    EXPECT_EQ(value_of(ipc.call("buffer_denoise_track", {{"id", id}, {"track", 0}, {"level", 1}})), light);
    EXPECT_EQ(inode_of(light.get<std::string>()), made);  // not written again
    const json strong = value_of(ipc.call("buffer_denoise_track", {{"id", id}, {"track", 0}, {"level", 200}}));
    EXPECT_TRUE(ends_with(strong.get<std::string>(), "-audio-0-nr2.m4a")) << strong;
    EXPECT_EQ(error_of(ipc.call("buffer_denoise_track", {{"id", "x"}, {"track", 0}, {"level", 0}})),
              invalid("Unknown Zuradi snapshot."));
    // 256 is one past the largest u8, so it is refused while the arguments are read, with a plain
    // string rather than an object with a code.
    EXPECT_EQ(
        error_of(ipc.call("buffer_denoise_track", {{"id", id}, {"track", 0}, {"level", 256}})),
        json("invalid args `level` for command `buffer_denoise_track`: invalid value: integer `256`, expected u8"));

    // A second snapshot: no second grant; two equal calls at once make one good file.
    const json second = value_of(ipc.call("buffer_snapshot"));
    const std::string id2 = second["id"];
    EXPECT_EQ(granted(), 1);
    // The track file exists only once this event has come, so denoising must wait for it.
    ASSERT_TRUE(media_part(id2, "audio").is_object());
    // send returns without waiting for the answer, so both requests are under way before either is
    // collected.
    const std::string a = ipc.send("buffer_denoise_track", {{"id", id2}, {"track", 0}, {"level", 7}});
    const std::string b = ipc.send("buffer_denoise_track", {{"id", id2}, {"track", 0}, {"level", 7}});
    const json path_a = value_of(ipc.wait(a));
    EXPECT_EQ(value_of(ipc.wait(b)), path_a);
    EXPECT_TRUE(plays_as_audio(path_a.get<std::string>()));

    // A range of a two-display snapshot: one clip per display, the first answered, both announced.
    const json saved = value_of(ipc.call("buffer_save_range", {{"id", id2},
                                                               {"start", 0.5},
                                                               {"end", 2.5},
                                                               {"precise", false},
                                                               {"denoise", nullptr},
                                                               {"gain", json::array({json::array({0, 1.5})})}}));
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["kind"], "clip");
    std::vector<json> clips;
    for (int i = 0; i < 2; ++i) {
        auto event = ipc.wait_event([&](const json& e) {
            // Events already collected are skipped, so the second pass can't count the first clip
            // twice.
            return e["payload"].value("type", "") == "clipSaved" &&
                   std::none_of(clips.begin(), clips.end(), [&](const json& c) { return c == e; });
        });
        ASSERT_TRUE(event);
        clips.push_back(*event);
    }
    EXPECT_EQ(clips[0]["payload"]["item"]["id"], saved["id"]);
    EXPECT_NE(clips[1]["payload"]["item"]["id"], saved["id"]);
    // Each denoise entry here has three numbers, which the argument reader refuses; rfind from
    // position 0 checks only how the message begins.
    EXPECT_EQ(error_of(ipc.call("buffer_save_range", {{"id", id2},
                                                      {"start", 0},
                                                      {"end", 1},
                                                      {"precise", false},
                                                      {"denoise", json::array({json::array({0, 1, 2})})}}))
                  .get<std::string>()
                  .rfind("invalid args `denoise` for command `buffer_save_range`", 0),
              0u);

    // Discards: the snapshot's files go, its noise-reduced copies too; a malformed id is no error.
    EXPECT_EQ(value_of(ipc.call("buffer_discard", {{"id", id}})), json(nullptr));
    // Every file of a snapshot starts with its id, so one prefix test covers the video, the tracks
    // and the -nr copies.
    for (const auto& entry : fs::directory_iterator(review()))
        EXPECT_NE(entry.path().filename().string().rfind(id, 0), 0u) << entry.path();
    // A well-formed id whose snapshot is gone gets a different message from the malformed "x"
    // above.
    EXPECT_EQ(error_of(ipc.call("buffer_denoise_track", {{"id", id}, {"track", 0}, {"level", 0}})),
              invalid("That Zuradi is no longer available. Open Zuradi again."));
    EXPECT_EQ(value_of(ipc.call("buffer_discard", {{"id", "abc"}})), json(nullptr));
    // The answer is null as for any malformed id, and the next check shows that the path was not
    // followed to the second snapshot.
    EXPECT_EQ(value_of(ipc.call("buffer_discard", {{"id", "../" + id2}})), json(nullptr));
    EXPECT_TRUE(fs::exists(review() / (id2 + ".mp4")));
    for (const auto& entry : fs::directory_iterator(review()))
        EXPECT_FALSE(ends_with(entry.path().string(), ".tmp")) << entry.path();

    // Capture is still running here, so this also checks that the harness ends with exit code 0
    // without a stop_capture.
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace kivo
