// The audio feeds of a session: sources that are off and their notices, pipes, a real ALSA device
// (the file plugin over null, reading a generated sine), a tone read by FFmpeg, stopping, and a
// device whose opening never returns.
#include "core/audio/audio_feed.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "core/audio/audio_capture_internal.hpp"
#include "core/audio/audio_feed_internal.hpp"
#include "core/base/process.hpp"
#include "testing/env.hpp"
#include "testing/sandbox.hpp"
#include "testing/stuck_sound_device.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using Clock = std::chrono::steady_clock;
using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;

namespace {

constexpr const char* kSession = "01j9session0000000000000ab";

// Sets (or unsets) an environment variable for one scope.

// Stops a feed, failing the test (instead of hanging it) when the stop does not come back.
void stop_with_watchdog(AudioFeed& feed) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread stopper([&feed, done] {
        stop_audio_feed(feed);
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "stop_audio_feed did not return";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    stopper.join();
}

void stop_all(AudioFeedSetup& setup) {
    for (auto& feed : setup.feeds) stop_with_watchdog(feed);
}

std::vector<float> read_pipe_for(const std::filesystem::path& pipe, std::chrono::milliseconds span) {
    int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    std::vector<unsigned char> bytes;
    const auto until = Clock::now() + span;
    unsigned char buf[65536];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float v : samples) p = std::max(p, std::fabs(v));
    return p;
}

// Sign changes of the left channel per second over the part that is not silent.
double left_crossings_per_second(const std::vector<float>& samples, std::uint32_t rate) {
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2)
        if (samples[i] != 0.0f) {
            first = std::min(first, i);
            last = i;
        }
    if (first >= last) return 0.0;
    int crossings = 0;
    for (std::size_t i = first + 2; i <= last; i += 2)
        if ((samples[i - 2] < 0.0f) != (samples[i] < 0.0f)) ++crossings;
    return crossings / (static_cast<double>((last - first) / 2) / rate);
}

// An ALSA configuration with a listed capture device "kivotest", also made the default device:
// the file plugin over null, reading a 440 Hz sine (16-bit stereo at 48 kHz) as its input. ALSA_CONFIG_PATH replaces the
// configuration files ALSA loads, so the system's own alsa.conf is listed first to keep its
// definitions (the null device among them).
class AlsaTestDevice {
public:
    // `more_config` is added after the device's own definitions.
    explicit AlsaTestDevice(const std::string& more_config = "") {
        const auto sine = dir_ / "sine.raw";
        auto made = run_to_completion(Command(
            "ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:duration=20", "-ac", "2", "-f", "s16le", sine.string()}));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
        const auto conf = dir_.write("asound.conf",
                                     "pcm.kivotest {\n"
                                     "  type file\n"
                                     "  slave.pcm \"null\"\n"
                                     "  file \"/dev/null\"\n"
                                     "  infile \"" +
                                         sine.string() +
                                         "\"\n"
                                         "  format \"raw\"\n"
                                         "  hint { show on description \"Kivo test sine\" }\n"
                                         "}\n"
                                         "pcm.!default \"kivotest\"\n" +
                                         more_config);
        env_.emplace("ALSA_CONFIG_PATH", std::string(snd_config_topdir()) + "/alsa.conf:" + conf.string());
        const std::string raw = kivo::testing::slurp(sine);
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            std::int16_t s;
            std::memcpy(&s, raw.data() + i, 2);
            sine_peak_ = std::max(sine_peak_, std::fabs(sample_to_f32(s)));
        }
        EXPECT_GT(sine_peak_, 0.05f);
    }

    // The largest magnitude in the sine file, as a float sample.
    float sine_peak() const { return sine_peak_; }
    // Lets other users read the configuration and the sine.
    void share() const { ::chmod(dir_.path().c_str(), 0755); }

private:
    float sine_peak_ = 0.0f;
    TempDir dir_{"kivo-alsa"};
    std::optional<ScopedEnv> env_;
};

AudioSourceSpec input(std::string label, std::optional<std::string> device) {
    return {std::move(label), AudioSourceKind{AudioSourceKind::InputDevice{std::move(device)}}};
}
AudioSourceSpec output(std::string label, std::optional<std::string> device) {
    return {std::move(label), AudioSourceKind{AudioSourceKind::OutputDevice{std::move(device)}}};
}
AudioSourceSpec tone(std::string label, float hz) {
    return {std::move(label), AudioSourceKind{AudioSourceKind::Tone{hz}}};
}
AudioSourceSpec apps(std::string label) {
    return {std::move(label), AudioSourceKind{AudioSourceKind::AppMix{{"game"}}}};
}

// ---------------------------------------------------------------------------------------------

TEST(AudioFeedTest, PipeNames) {
    EXPECT_EQ(audio_pipe_base_name("01abc", 0), "kivo-01abc-0");
    EXPECT_EQ(audio_pipe_base_name("01abc", 12), "kivo-01abc-12");
}

TEST(AudioFeedTest, AlsaDeviceIsListedFoundByNameAndItsSineReachesThePipe) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    AlsaTestDevice device;
    auto devices = list_audio_devices(AudioDirection::Capture);
    ASSERT_TRUE(devices.ok()) << devices.error().message();
    ASSERT_TRUE(find_input_device(*devices, "kivotest").has_value());

    TempDir session("kivo-session");
    auto setup = start_audio_feeds({input("Microphone", "kivotest")}, kSession, session.path());
    ASSERT_TRUE(setup.notices.empty()) << setup.notices.front();
    ASSERT_EQ(setup.feeds.size(), 1u);
    const AudioFeed& feed = setup.feeds[0];
    EXPECT_EQ(feed.label, "Microphone");
    EXPECT_EQ(feed.sample_rate, 48000u);
    EXPECT_EQ(feed.channels, 2u);
    EXPECT_EQ(feed.pipe_path, session.path() / (std::string("kivo-") + kSession + "-0.pcm"));
    struct stat st {};
    ASSERT_EQ(::stat(feed.pipe_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto samples = read_pipe_for(feed.pipe_path, std::chrono::milliseconds(1200));
    ASSERT_GT(samples.size(), 48000u);
    // The device's 16-bit samples arrive converted exactly.
    EXPECT_EQ(peak(samples), device.sine_peak());
    EXPECT_NEAR(left_crossings_per_second(samples, 48000), 880.0, 60.0);
    stop_all(setup);
    EXPECT_EQ(setup.feeds[0].queue, nullptr);
}

TEST(AudioFeedTest, OutputDeviceMatchedIgnoringCaseIsCapturedToo) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    AlsaTestDevice device;
    TempDir session("kivo-session");
    auto setup = start_audio_feeds({output("System audio", "KIVOTEST")}, kSession, session.path());
    ASSERT_TRUE(setup.notices.empty()) << setup.notices.front();
    ASSERT_EQ(setup.feeds.size(), 1u);
    const auto samples = read_pipe_for(setup.feeds[0].pipe_path, std::chrono::milliseconds(600));
    EXPECT_EQ(peak(samples), device.sine_peak());
    stop_all(setup);
}

TEST(AudioFeedTest, WithoutADeviceNameTheDefaultDeviceIsOpened) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    AlsaTestDevice device;  // also makes "default" the test sine
    TempDir session("kivo-session");
    auto setup = start_audio_feeds({input("Microphone", std::nullopt)}, kSession, session.path());
    ASSERT_TRUE(setup.notices.empty()) << setup.notices.front();
    ASSERT_EQ(setup.feeds.size(), 1u);
    const auto samples = read_pipe_for(setup.feeds[0].pipe_path, std::chrono::milliseconds(600));
    EXPECT_EQ(peak(samples), device.sine_peak());
    stop_all(setup);
}

TEST(AudioFeedTest, UnknownDeviceNamesAreOffWithTheirNotice) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    AlsaTestDevice device;
    TempDir session("kivo-session");
    auto setup =
        start_audio_feeds({input("Microphone", "kivo-no-such-device"), output("System audio", "kivo-no-such-device")},
                          kSession, session.path());
    EXPECT_TRUE(setup.feeds.empty());
    ASSERT_EQ(setup.notices.size(), 2u);
    EXPECT_EQ(setup.notices[0], "Microphone is off: Input device \"kivo-no-such-device\" was not found.");
    EXPECT_EQ(setup.notices[1], "System audio is off: Output device \"kivo-no-such-device\" was not found.");
    // No pipe is left for a source that is off.
    EXPECT_FALSE(std::filesystem::exists(session / (std::string("kivo-") + kSession + "-0.pcm")));
}

// The processes this process started that it has not reaped (zombies among them).
std::set<pid_t> children_of(pid_t pid) {
    std::set<pid_t> found;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) found.insert(child);
    }
    return found;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

bool named(const std::vector<AudioDevice>& devices, const std::string& name) {
    return std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.name == name; });
}

// Runs `work`, failing the test (instead of hanging it) when it does not come back.
template <class Work>
auto within_a_minute(const char* what, Work work) {
    auto result = std::async(std::launch::async, work);
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return result.get();
}

// A device whose opening never returns (testing/stuck_sound_device.hpp), named or as the default
// device: the listing answers without it, its source is off with the notice for a device that
// does not answer while the others start, and no process is left waiting on it.
TEST(AudioFeedTest, AStuckDeviceIsLeftOutOfTheListsAndItsSourceIsOff) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    struct Case {
        bool stuck_default;
        std::optional<std::string> wanted;
    };
    for (const Case& c : {Case{false, "kivostuck"}, Case{true, std::nullopt}}) {
        SCOPED_TRACE(c.wanted.value_or("the default device"));
        kivo::testing::StuckSoundDevice stuck;
        AlsaTestDevice device(stuck.config(c.stuck_default));

        std::vector<AudioDevice> silent;
        const auto inputs =
            within_a_minute("the listing", [&] { return list_audio_devices(AudioDirection::Capture, &silent); });
        ASSERT_TRUE(inputs.ok()) << inputs.error().message();
        EXPECT_TRUE(named(*inputs, "kivotest"));
        EXPECT_FALSE(named(*inputs, "kivostuck"));
        EXPECT_FALSE(named(*inputs, "null")) << "the null device is never offered";
        // The machine's own devices may be silent too (a JACK lock left by some other program).
        const auto stuck_one =
            std::find_if(silent.begin(), silent.end(), [](const AudioDevice& d) { return d.name == "kivostuck"; });
        ASSERT_NE(stuck_one, silent.end());
        EXPECT_EQ(stuck_one->description, "Kivo stuck device");
        EXPECT_FALSE(named(silent, "kivotest"));
        // Both lists at once: the device only sticks when it is opened for capture, so it still plays.
        const auto lists = within_a_minute("the listing", [] { return list_audio_devices(); });
        ASSERT_TRUE(lists.ok()) << lists.error().message();
        EXPECT_TRUE(named(lists->inputs, "kivotest"));
        EXPECT_FALSE(named(lists->inputs, "kivostuck"));
        EXPECT_TRUE(named(lists->outputs, "kivotest"));
        EXPECT_TRUE(named(lists->outputs, "kivostuck"));

        TempDir session("kivo-session");
        auto setup = within_a_minute("the set-up", [&] {
            return start_audio_feeds({input("Microphone", c.wanted), input("System audio", "kivotest")}, kSession,
                                     session.path());
        });
        ASSERT_EQ(setup.notices.size(), 1u);
        EXPECT_EQ(setup.notices[0], "Microphone is off: The audio device did not respond.");
        ASSERT_EQ(setup.feeds.size(), 1u);
        EXPECT_EQ(setup.feeds[0].label, "System audio");
        EXPECT_EQ(peak(read_pipe_for(setup.feeds[0].pipe_path, std::chrono::milliseconds(600))), device.sine_peak());
        stop_all(setup);

        // Every probe was killed and reaped: no process of ours is left, none waits on the device.
        EXPECT_TRUE(children_of(::getpid()).empty());
        bool waited_on = true;
        for (int i = 0; i < 250 && waited_on; ++i) {
            waited_on = stuck.waited_on();
            if (waited_on) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(waited_on) << "a process still waits to open the stuck device";
    }
}

// The probes die with the process that listed: killed while a probe waits on the stuck device,
// it leaves no process behind.
TEST(AudioFeedTest, ProbesDieWithTheProcessThatListed) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    kivo::testing::StuckSoundDevice stuck;
    AlsaTestDevice device(stuck.config());
    const pid_t lister = ::fork();
    ASSERT_GE(lister, 0);
    if (lister == 0) {
        (void)list_audio_devices(AudioDirection::Capture);
        ::_exit(0);
    }
    // The lister's listing process and the probes under it.
    std::set<pid_t> family;
    for (int i = 0; i < 500; ++i) {
        family.clear();
        for (pid_t copy : children_of(lister)) {
            family.insert(copy);
            for (pid_t probe : children_of(copy)) family.insert(probe);
        }
        if (family.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(family.size(), 2u) << "the listing process and its probes were not seen";
    ::kill(lister, SIGKILL);
    ASSERT_EQ(::waitpid(lister, nullptr, 0), lister);
    for (pid_t pid : family) {
        bool gone = ended(pid);
        for (int i = 0; i < 500 && !gone; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            gone = ended(pid);
        }
        EXPECT_TRUE(gone) << "process " << pid << " outlived the process that listed";
    }
}

TEST(AudioFeedTest, NoAudioDevicesSwitchTurnsDevicesAndAppsOffButNotTones) {
    struct Case {
        std::optional<std::string> value;
        bool devices_off;
    };
    for (const Case& c : {Case{"1", true}, Case{"", true}, Case{"yes", true}, Case{"0", false}}) {
        ScopedEnv env("KIVO_NO_AUDIO_DEVICES", c.value);
        TempDir session("kivo-session");
        auto setup =
            start_audio_feeds({input("Microphone", "kivo-no-such-device"), apps("Game"), tone("Test tone", 440.0f)},
                              kSession, session.path());
        ASSERT_EQ(setup.notices.size(), 2u) << *c.value;
        if (c.devices_off) {
            EXPECT_EQ(setup.notices[0], "Microphone is off: no audio device could be opened (KIVO_NO_AUDIO_DEVICES)");
            EXPECT_EQ(setup.notices[1], "Game is off: no audio device could be opened (KIVO_NO_AUDIO_DEVICES)");
        } else {
            EXPECT_EQ(setup.notices[0], "Microphone is off: Input device \"kivo-no-such-device\" was not found.");
            EXPECT_EQ(setup.notices[1], "Game is off: Choosing apps to record is only available on Windows.");
        }
        ASSERT_EQ(setup.feeds.size(), 1u);
        EXPECT_EQ(setup.feeds[0].label, "Test tone");
        // The tone keeps its position in the plan for its pipe name.
        EXPECT_EQ(setup.feeds[0].pipe_path.filename(), std::string("kivo-") + kSession + "-2.pcm");
        stop_all(setup);
    }
}

TEST(AudioFeedTest, ToneFeedIsReadByFfmpegAsFloatStereo) {
    TempDir session("kivo-session");
    auto setup = start_audio_feeds({tone("System audio", 440.0f)}, kSession, session.path());
    ASSERT_EQ(setup.feeds.size(), 1u);
    const AudioFeed& feed = setup.feeds[0];
    EXPECT_EQ(feed.sample_rate, 48000u);
    EXPECT_EQ(feed.channels, 2u);
    EXPECT_EQ(feed.queue->bound(), 192000u);

    const auto out = session / "tone.raw";
    auto run = run_to_completion(
        Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "f32le", "-ar", "48000", "-ac",
                           "2", "-i", feed.pipe_path.string(), "-t", "1", "-f", "f32le", out.string()}),
        std::chrono::seconds(60));
    ASSERT_TRUE(run.ok()) << run.error().message();
    const std::string bytes = kivo::testing::slurp(out);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    ASSERT_GE(samples.size(), 90000u);
    EXPECT_NEAR(peak(samples), 0.2f, 0.01f);
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) ASSERT_EQ(samples[i], samples[i + 1]);
    EXPECT_NEAR(left_crossings_per_second(samples, 48000), 880.0, 60.0);
    stop_all(setup);
}

TEST(AudioFeedTest, StopReturnsWhenNoReaderEverOpenedThePipe) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    AlsaTestDevice device;
    TempDir session("kivo-session");
    auto setup = start_audio_feeds({tone("Tone", 440.0f), input("Microphone", "kivotest")}, kSession, session.path());
    ASSERT_EQ(setup.feeds.size(), 2u);
    stop_all(setup);
    for (const auto& feed : setup.feeds) EXPECT_TRUE(feed.threads.empty());
    // A second stop does nothing.
    stop_all(setup);
}

TEST(AudioFeedTest, PipeThatCannotBeCreatedPutsTheSourceOff) {
    TempDir session("kivo-session");
    auto setup = start_audio_feeds({tone("Tone", 440.0f)}, kSession, session / "missing");
    EXPECT_TRUE(setup.feeds.empty());
    ASSERT_EQ(setup.notices.size(), 1u);
    EXPECT_EQ(setup.notices[0], "Tone is off: Could not create the audio pipe: No such file or directory (os error 2)");

    const std::string with_nul("bad\0id", 6);
    setup = start_audio_feeds({tone("Tone", 440.0f)}, with_nul, session.path());
    EXPECT_TRUE(setup.feeds.empty());
    ASSERT_EQ(setup.notices.size(), 1u);
    EXPECT_EQ(setup.notices[0], "Tone is off: Could not create the audio pipe: FIFO path contains NUL");
}

TEST(AudioFeedTest, AThreadTheSystemRefusesPutsTheSourceOff) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    TempDir session("kivo-session");
    ::chmod(session.path().c_str(), 0777);
    kivo::testing::SandboxOptions as_nobody;
    as_nobody.as_nobody = true;
    // With no processes left for the user, every thread start fails with EAGAIN.
    const auto result = kivo::testing::run_sandboxed(as_nobody, [&] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("setrlimit failed");
        auto setup =
            start_audio_feeds({tone("Tone", 440.0f), input("Microphone", "kivotest")}, kSession, session.path());
        std::string answer = std::to_string(setup.feeds.size());
        for (const auto& notice : setup.notices) answer += "|" + notice;
        return answer;
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    EXPECT_EQ(result.exit_code, 0) << "the program ended: " << result.output;
    EXPECT_EQ(result.output,
              "0|Tone is off: Could not start the audio thread: Resource temporarily unavailable (os error 11)"
              "|Microphone is off: Could not start the audio thread: Resource temporarily unavailable (os error 11)");
}

// A device source starts more threads than its first: the stream's own, from the source thread once
// the device is open, and the pipe writer. When the system refuses one of those later starts, the
// source is off with the same notice and the program goes on. The step runs as a user of its own, so
// that it is the user's only task and the limit leaves room for exactly the threads wanted.
TEST(AudioFeedTest, ALaterThreadTheSystemRefusesPutsTheSourceOff) {
    ScopedEnv no_switch("KIVO_NO_AUDIO_DEVICES", std::nullopt);
    AlsaTestDevice device;
    device.share();
    TempDir session("kivo-session");
    ::chmod(session.path().c_str(), 0777);
    struct Case {
        const char* refused;
        rlim_t tasks;  // this process and the threads that may start
    };
    const Case cases[] = {{"the stream thread", 2}, {"the pipe writer", 3}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const uid_t user = 700000 + static_cast<uid_t>(::getpid() % 100000) * 4 + static_cast<uid_t>(i);
        const auto result = kivo::testing::run_sandboxed({}, [&] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                return std::string("could not become another user");
            const rlimit limit{cases[i].tasks, cases[i].tasks};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit failed");
            auto setup = start_audio_feeds({input("Microphone", "kivotest")}, kSession, session.path());
            std::string answer = std::to_string(setup.feeds.size());
            for (const auto& notice : setup.notices) answer += "|" + notice;
            std::error_code ignored;
            if (std::filesystem::exists(session.path() / (std::string("kivo-") + kSession + "-0.pcm"), ignored))
                answer += "|the pipe was left";
            return answer;
        });
        ASSERT_TRUE(result.ran) << result.skip_reason;
        EXPECT_EQ(result.exit_code, 0) << cases[i].refused << ": the program ended: " << result.output;
        EXPECT_EQ(
            result.output,
            "0|Microphone is off: Could not start the audio thread: Resource temporarily unavailable (os error 11)")
            << cases[i].refused;
    }
}

TEST(AudioFeedTest, StreamErrorsBecomeOneWarningPerReport) {
    TempDir session("kivo-session");
    auto setup = start_audio_feeds({tone("Microphone", 660.0f)}, kSession, session.path());
    ASSERT_EQ(setup.feeds.size(), 1u);
    std::vector<std::string> warnings;
    auto warn = [&](std::string text) { warnings.push_back(std::move(text)); };
    report_audio_feed_errors(setup.feeds, warn);
    EXPECT_TRUE(warnings.empty());
    audio_error_callback(*setup.feeds[0].queue, AudioStreamError{AudioStreamError::Kind::DeviceNotAvailable, {}});
    audio_error_callback(*setup.feeds[0].queue, AudioStreamError{AudioStreamError::Kind::BackendSpecific, "later"});
    report_audio_feed_errors(setup.feeds, warn);
    report_audio_feed_errors(setup.feeds, warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Microphone stopped (The requested device is no longer available. For example, it has been "
              "unplugged.); the track continues silent. Video is not affected.");
    stop_all(setup);
}

TEST(AudioFeedTest, ReleasingAFeedWithoutStoppingDoesNotWait) {
    TempDir session("kivo-session");
    std::filesystem::path pipe;
    {
        auto setup = start_audio_feeds({tone("Tone", 440.0f)}, kSession, session.path());
        ASSERT_EQ(setup.feeds.size(), 1u);
        pipe = setup.feeds[0].pipe_path;
    }
    // The writer let go above still waits for a reader; give it one so it can see its stop flag.
    int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fd >= 0) ::close(fd);
}

}  // namespace
