// Sound devices through kivo-ipc with a device whose opening never returns: the listing answers
// without it, capture starts without it and says so, and the harness ends at the end of its input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/app_fixture.hpp"
#include "testing/ipc_client.hpp"
#include "testing/program_home.hpp"
#include "testing/stuck_sound_device.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace kivo {
namespace {

using nlohmann::json;
using testing::IpcClient;
using testing::slurp;
using testing::StuckSoundDevice;
using testing::TempDir;
using testing::value_of;

bool has(const json& names, const std::string& name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

std::size_t lines_with(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

// The harness with the stuck device and a working one ("kivozero"), sound devices allowed.
IpcClient::Options sound_options(const TempDir& home, const StuckSoundDevice& stuck,
                                 std::optional<std::string> display = std::nullopt) {
    auto options = testing::harness_options(home, std::move(display));
    options.env.emplace_back("KIVO_NO_AUDIO_DEVICES", "0");
    options.env.emplace_back("ALSA_CONFIG_PATH", stuck.alsa_config_path());
    options.log = home.path() / "harness.log";
    return options;
}

// Whether some process still waits to open the device, once a killed probe had the time to end.
bool something_waits_on(const StuckSoundDevice& stuck) {
    for (int i = 0; i < 250; ++i) {
        if (!stuck.waited_on()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ends the harness, failing the test (instead of hanging it) when it does not end.
int finish_within_a_minute(IpcClient& ipc) {
    auto finished = std::async(std::launch::async, [&] { return ipc.finish(); });
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "kivo-ipc did not end at the end of its input";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return finished.get();
}

TEST(SoundIpc, TheListingAnswersWithoutAStuckDeviceAndTheHarnessEnds) {
    StuckSoundDevice stuck;
    TempDir home("kivo-sound-ipc");
    IpcClient ipc(sound_options(home, stuck));
    // Twice: a stuck device costs each listing its bound, and is logged once.
    for (int i = 0; i < 2; ++i) {
        const json devices = value_of(ipc.call("list_audio_devices"));
        EXPECT_TRUE(has(devices["inputs"], "kivozero")) << devices.dump();
        EXPECT_FALSE(has(devices["inputs"], "kivostuck")) << devices.dump();
        EXPECT_FALSE(has(devices["inputs"], "null")) << devices.dump();
        // It is stuck only when opened for capture.
        EXPECT_TRUE(has(devices["outputs"], "kivostuck")) << devices.dump();
    }
    EXPECT_EQ(finish_within_a_minute(ipc), 0);
    EXPECT_EQ(lines_with(slurp(home.path() / "harness.log"), "sound device \"kivostuck\" did not answer"), 1u)
        << slurp(home.path() / "harness.log");
    EXPECT_FALSE(something_waits_on(stuck)) << "a process still waits to open the stuck device";
}

TEST(SoundIpc, CaptureStartsWithoutAStuckMicrophoneAndSaysSo) {
    testing::Xvfb xvfb(1280, 720);
    ASSERT_TRUE(xvfb.ok()) << "Xvfb must be installed for this test: " << xvfb.error();
    StuckSoundDevice stuck;
    TempDir home("kivo-sound-ipc");
    testing::write_settings(home.path(), json{{"libraryDir", (home.path() / "Videos" / "Kivo").string()},
                                              {"fps", 10},
                                              {"quality", "low"},
                                              {"maxHeight", 360},
                                              {"bufferSeconds", 15},
                                              {"systemAudio", false},
                                              {"microphone", "kivostuck"}}
                                             .dump());
    IpcClient ipc(sound_options(home, stuck, xvfb.display()));
    EXPECT_EQ(value_of(ipc.call("start_capture"))["capturing"], true);
    const auto notice = ipc.wait_event([](const json& e) { return e["payload"].value("type", "") == "warning"; });
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ((*notice)["payload"]["message"], "Microphone is off: The audio device did not respond.");
    // While capture runs, nothing of the program is left waiting on the device.
    EXPECT_FALSE(something_waits_on(stuck)) << "a process still waits to open the stuck device";
    EXPECT_EQ(value_of(ipc.call("get_status"))["capturing"], true);
    EXPECT_EQ(value_of(ipc.call("stop_capture"))["capturing"], false);
    EXPECT_EQ(finish_within_a_minute(ipc), 0);
}

}  // namespace
}  // namespace kivo
