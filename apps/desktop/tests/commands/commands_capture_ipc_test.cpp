// Capture driven through kivo-ipc on a private X server with the real FFmpeg: starts and stops,
// clips with their events and refusals, recordings, and settings refused while capture runs.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
using testing::IpcClient;
using testing::slurp;
using testing::TempDir;
using testing::value_of;
using testing::wait_for_buffer;

std::size_t files_in(const fs::path& folder) {
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class CaptureIpc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb must be installed for this test: " << xvfb_.error();
        // A light capture: 10 frames a second at low quality, no sound, a small picture.
        testing::write_settings(home_.path(), json{{"libraryDir", library().string()},
                                                   {"fps", 10},
                                                   {"quality", "low"},
                                                   {"maxHeight", 360},
                                                   {"bufferSeconds", 15},
                                                   {"systemAudio", false}}
                                                  .dump());
        auto options = testing::harness_options(home_, xvfb_.display());
        options.log = log_file();
        ipc_.emplace(options);
    }

    fs::path log_file() const { return home_.path() / "harness.log"; }
    // The log lines that hold `text`.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> found;
        std::istringstream lines(slurp(log_file()));
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    fs::path library() const { return home_.path() / "Videos" / "Kivo"; }
    fs::path settings_file() const { return testing::settings_path(home_.path()); }

    testing::Xvfb xvfb_{1280, 720};
    TempDir home_{"kivo-capture-ipc"};
    std::optional<IpcClient> ipc_;
};

TEST_F(CaptureIpc, CaptureClipsAndTheirRefusals) {
    IpcClient& ipc = *ipc_;
    // get_status answers while a start is still running.
    const std::string start = ipc.send("start_capture");
    const std::string status = ipc.send("get_status");
    const json started = value_of(ipc.wait(start));
    EXPECT_EQ(started["capturing"], true);
    const auto lines = ipc.lines();
    const auto position = [&](const std::string& id) {
        return std::find_if(lines.begin(), lines.end(), [&](const json& l) { return l.value("id", "") == id; });
    };
    EXPECT_LT(position(status), position(start)) << "get_status waited for the start";

    EXPECT_EQ(error_of(ipc.call("start_capture"))["code"], "alreadyCapturing");

    // Refusals save nothing.
    EXPECT_EQ(error_of(ipc.call("save_clip", {{"seconds", "x"}})),
              "invalid args `seconds` for command `save_clip`: invalid type: string \"x\", expected u32");
    EXPECT_EQ(error_of(ipc.call("save_clip", {{"seconds", 0}})),
              json({{"code", "invalid"}, {"message", "A clip must be at least 1 second long."}}));
    EXPECT_EQ(error_of(ipc.call("save_clip", {{"seconds", 3}, {"displays", {"99"}}})),
              json({{"code", "invalid"},
                    {"message",
                     "Display 99 is not being captured, so it cannot be saved. Choose among the displays "
                     "being captured."}}));
    EXPECT_EQ(files_in(library() / "clips"), 0u);

    // A change that needs a new session is refused while capturing; settings.json stays as it was.
    const std::string before = slurp(settings_file());
    EXPECT_EQ(error_of(ipc.call("update_settings", {{"settings", {{"libraryDir", library().string()}, {"fps", 30}}}})),
              json({{"code", "invalid"},
                    {"message",
                     "Stop capture before changing the display, frame rate, resolution, quality, encoder, "
                     "audio or FFmpeg path."}}));
    EXPECT_EQ(slurp(settings_file()), before);

    wait_for_buffer(ipc, 3.0);
    const json item = value_of(ipc.call("save_clip", {{"seconds", 3}}));
    EXPECT_EQ(item["kind"], "clip");
    EXPECT_TRUE(fs::exists(item["path"].get<std::string>()));
    EXPECT_GE(item["durationSeconds"].get<double>(), 2.0);
    auto saved = ipc.wait_event([](const json& e) { return e["payload"].value("type", "") == "clipSaved"; });
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["payload"]["item"], item);

    EXPECT_EQ(value_of(ipc.call("stop_capture"))["capturing"], false);
    EXPECT_EQ(error_of(ipc.call("stop_capture"))["code"], "notCapturing");

    EXPECT_EQ(ipc.finish(), 0);
    // The save is announced once, by its clipSaved event with the item: no libraryChanged beside it.
    for (const json& event : ipc.events()) EXPECT_NE(event["payload"].value("type", ""), "libraryChanged") << event;

    // The log, complete once the harness has ended: one line for the start, the clip and the stop;
    // one warning for each failed answer, naming the command, never what was sent.
    EXPECT_EQ(logged("capture started: ").size(), 1u) << slurp(log_file());
    EXPECT_EQ(logged("capture stopped").size(), 1u) << slurp(log_file());
    const auto clips = logged("clip saved: ");
    ASSERT_EQ(clips.size(), 1u) << slurp(log_file());
    EXPECT_NE(clips[0].find(item["path"].get<std::string>()), std::string::npos) << clips[0];
    const auto failures = logged(" failed: ");
    EXPECT_EQ(failures.size(), 6u) << slurp(log_file());
    for (const auto& line : failures) EXPECT_NE(line.find("[warning]"), std::string::npos) << line;
    EXPECT_EQ(logged("start_capture failed: Capture is already running.").size(), 1u) << slurp(log_file());
    EXPECT_EQ(logged("save_clip failed: invalid args `seconds` for command `save_clip`").size(), 1u);
    EXPECT_TRUE(logged("expected u32").empty()) << "the argument's value stays out of the log";
    EXPECT_EQ(logged("save_clip failed: A clip must be at least 1 second long.").size(), 1u);
    EXPECT_EQ(logged("save_clip failed: Display 99 is not being captured").size(), 1u);
    EXPECT_EQ(logged("update_settings failed: Stop capture before changing").size(), 1u);
    EXPECT_EQ(logged("stop_capture failed: ").size(), 1u);
}

TEST_F(CaptureIpc, RecordingFromIdleStartsCaptureToo) {
    IpcClient& ipc = *ipc_;
    const json status = value_of(ipc.call("start_recording"));
    EXPECT_EQ(status["capturing"], true);
    EXPECT_EQ(status["recording"], true);
    EXPECT_EQ(error_of(ipc.call("start_recording")),
              json({{"code", "invalid"}, {"message", "A recording is already in progress."}}));
    wait_for_buffer(ipc, 2.0);
    const json item = value_of(ipc.call("stop_recording"));
    EXPECT_EQ(item["kind"], "recording");
    EXPECT_TRUE(fs::exists(item["path"].get<std::string>()));
    EXPECT_EQ(error_of(ipc.call("stop_recording")), json({{"code", "invalid"}, {"message", "Not recording."}}));
    EXPECT_EQ(value_of(ipc.call("get_status"))["capturing"], true);
    // The end of input stops the capture and the harness exits cleanly.
    EXPECT_EQ(ipc.finish(), 0);
    const auto recordings = logged("recording saved: ");
    ASSERT_EQ(recordings.size(), 1u) << slurp(log_file());
    EXPECT_NE(recordings[0].find(item["path"].get<std::string>()), std::string::npos) << recordings[0];
}

// Quit stops capture the way stop_capture does: a short recording running then is finished as
// stop_recording would finish it, holding every second the status showed, and nothing of it stays
// behind for recovery.
TEST_F(CaptureIpc, StoppingCaptureFinishesAShortRecordingWhole) {
    IpcClient& ipc = *ipc_;
    ASSERT_EQ(value_of(ipc.call("start_capture"))["capturing"], true);
    wait_for_buffer(ipc, 4.0);
    ASSERT_EQ(value_of(ipc.call("start_recording"))["recording"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const double shown = value_of(ipc.call("get_status"))["recordingSeconds"].get<double>();
    EXPECT_EQ(value_of(ipc.call("stop_capture"))["capturing"], false);
    const auto saved = ipc.wait_event([](const json& e) { return e["payload"].value("type", "") == "recordingSaved"; });
    ASSERT_TRUE(saved) << slurp(log_file());
    const json& item = (*saved)["payload"]["item"];
    EXPECT_TRUE(fs::exists(item["path"].get<std::string>()));
    EXPECT_GE(item["durationSeconds"].get<double>(), shown - 0.05)
        << "the status showed " << shown << " s of recording at the stop";
    EXPECT_TRUE(logged("Saving the recording failed").empty()) << slurp(log_file());
    EXPECT_EQ(ipc.finish(), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
        EXPECT_NE(entry.path().filename(), "recording.json") << entry.path();
}

// With the buffer in memory a recording reaches the disk segment by segment: a program killed
// 20 s into a recording (kill -9, nothing of it runs afterwards) leaves all but its last seconds
// in its session folder, and the next run's first capture start recovers them into the library.
TEST_F(CaptureIpc, ARecordingInMemoryKilledMidwayIsRecoveredAtTheNextStart) {
    ASSERT_EQ(ipc_->finish(), 0);
    ipc_.reset();
    testing::write_settings(home_.path(), json{{"libraryDir", library().string()},
                                               {"fps", 10},
                                               {"quality", "low"},
                                               {"maxHeight", 360},
                                               {"bufferSeconds", 15},
                                               {"bufferStorage", "memory"},
                                               {"systemAudio", false}}
                                              .dump());
    auto options = testing::harness_options(home_, xvfb_.display());
    options.log = log_file();
    double recorded = 0.0;
    {
        IpcClient first(options);
        ASSERT_EQ(value_of(first.call("start_recording"))["recording"], true);
        for (int i = 0; i < 1200 && recorded < 20.0; ++i) {
            const json status = value_of(first.call("get_status"));
            ASSERT_EQ(status["recording"], true) << status.dump();
            ASSERT_EQ(status["bufferStorage"], "memory") << status.dump();
            recorded = status["recordingSeconds"].get<double>();
            first.send_line(R"({"sleep":0.1})");
        }
        ASSERT_GE(recorded, 20.0);
        ASSERT_TRUE(first.signal(SIGKILL));
        EXPECT_EQ(first.finish(), -1);
    }

    IpcClient second(options);
    ASSERT_EQ(value_of(second.call("start_capture"))["capturing"], true);
    const auto recovered =
        second.wait_event([](const json& e) { return e["payload"].value("type", "") == "recordingSaved"; });
    ASSERT_TRUE(recovered) << slurp(log_file());
    const json& item = (*recovered)["payload"]["item"];
    EXPECT_EQ(item["title"].get<std::string>().rfind("Recovered recording ", 0), 0u) << item.dump();
    EXPECT_TRUE(fs::exists(item["path"].get<std::string>()));
    EXPECT_GE(item["durationSeconds"].get<double>(), 17.0) << "of " << recorded << " s recorded";
    EXPECT_EQ(second.finish(), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
        EXPECT_NE(entry.path().filename(), "recording.json") << entry.path();
}

}  // namespace
}  // namespace kivo
