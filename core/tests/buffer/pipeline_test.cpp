/*
 * Exercises a capture session from start to stop, first with the real FFmpeg grabbing a private X
 * server, then with small scripts that play FFmpeg badly on purpose. Each session test builds a
 * plan from `base_plan`, starts a `Pipeline`, and judges it by its files, its process id, its
 * shared segment state and what its hooks report. Hooks run on the session's own threads, so what
 * they touch is locked or atomic and is declared before the session, to be destroyed after it.
 * Timing is checked by polling with `eventually` rather than by fixed sleeps where possible. The
 * last tests call the log, statistics and status functions directly, without a process.
 */
#include "core/buffer/pipeline.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer/pipeline_internal.hpp"
#include "core/buffer/save_outputs_internal.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/buffer/segments.hpp"
#include "core/buffer/segments_internal.hpp"
#include "core/engine/engine_status.hpp"
#include "testing/env.hpp"
#include "testing/loopback_flood.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using namespace std::chrono_literals;
using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;
using kivo::testing::Xvfb;

namespace {


// Checks the condition about every 50 ms and returns on the first success. The condition runs many
// times, on the calling thread, so it has to be cheap and repeatable.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check after the deadline: a condition that came true during the final sleep still
    // counts, and a limit of zero still tests it once.
    return condition();
}

// Signal 0 delivers nothing and just tests whether the pid exists. A child that has exited but was
// not yet waited for still exists, so true also means the session has reaped it. The `pid > 0`
// test comes first because `kill` takes zero and negative values as process groups.
bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Entries of the session folders below `sessions`: every session folder and every file in it.
std::vector<fs::path> entries_below(const fs::path& sessions) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error-code overloads keep a missing or unreadable folder from throwing: the loop ends
    // and whatever was collected so far is returned. For a missing `sessions` folder that is an
    // empty list, which the failure tests accept as "nothing left behind".
    for (auto it = fs::recursive_directory_iterator(sessions, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(it->path());
    return out;
}

std::size_t count_matching(const fs::path& folder, bool (*match)(const fs::directory_entry&)) {
    std::size_t n = 0;
    std::error_code ec;
    // With `ec` given, a folder that cannot be opened yields an empty range, so the count is 0. A
    // test expecting 0 therefore also passes when the folder is gone. Subfolders such as `parts`
    // are not entered.
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (match(entry)) ++n;
    return n;
}

// The segment list counts as well as the segments, so two segments on disk together with
// `segments.csv` give a count of 3.
bool is_segment_file(const fs::directory_entry& e) {
    const auto name = e.path().filename().string();
    return name.starts_with("seg_") || name == "segments.csv";
}
bool is_fifo(const fs::directory_entry& e) { return e.is_fifo(); }

// Collects what a session reports through its hooks.
struct HookLog {
    // Guards the three fields below, which hooks write from session threads while the test thread
    // reads them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> failures;
    std::vector<std::string> events;
    int statuses = 0;

    // The callbacks keep a bare `this`, so the log must outlive the session that got them. The
    // tests ensure this by declaring the log before the started session, since locals are
    // destroyed in reverse order. The hooks are filled in by position, so their order here has to
    // match `SessionHooks`; the fourth is left empty.
    SessionHooks hooks() {
        return {[this](std::string text) {
                    std::lock_guard g(lock);
                    failures.push_back(std::move(text));
                    // Failures are the one thing a test blocks on, in `wait_failure`, so the
                    // status and event hooks have no need to notify.
                    changed.notify_all();
                },
                [this] {
                    std::lock_guard g(lock);
                    ++statuses;
                },
                [this](std::string text) {
                    std::lock_guard g(lock);
                    events.push_back(std::move(text));
                },
                {}};
    }

    std::optional<std::string> wait_failure(std::chrono::seconds limit) {
        std::unique_lock g(lock);
        // The predicate is tested before sleeping, so a failure reported before this call is found
        // at once and a spurious wake-up is ignored.
        changed.wait_for(g, limit, [&] { return !failures.empty(); });
        if (failures.empty()) return std::nullopt;
        // Returns a copy and leaves the entry in the list, so a test can still count afterwards
        // how many failures were reported.
        return failures.front();
    }
};

// Common ground for the plans: one low-quality x264 output at 10 frames a second, a 30 s replay
// length and 600 s parts. No memory cap is set, which means a disk buffer; tests for memory mode
// add the cap themselves. The displays stay empty too, since the scripts ignore their arguments.
SessionPlan base_plan(const fs::path& sessions, std::string ffmpeg) {
    SessionPlan plan;
    plan.ffmpeg = std::move(ffmpeg);
    plan.sessions_dir = sessions;
    plan.outputs = {{"libx264", encoder_args("libx264", Quality::Low, 10)}};
    plan.captured_displays = {{"1", "Screen 1"}};
    plan.layout = OutputLayout::single();
    plan.fps = 10;
    plan.buffer_seconds = std::make_shared<std::atomic<std::uint32_t>>(30);
    plan.part_seconds = std::make_shared<std::atomic<std::uint32_t>>(600);
    return plan;
}

// A stand-in for FFmpeg: a shell script that ignores its arguments.
fs::path fake_ffmpeg(const TempDir& dir, const std::string& body) {
    // The file name is fixed, so a later call with the same `dir` writes to the same path. Tests
    // that run several scripts in turn rely on the previous session being finished by then. The
    // mode set next lets the script be executed directly through its `#!/bin/sh` line.
    const fs::path path = dir.write("fake-ffmpeg", "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// ---------------------------------------------------------------------------------------------
// Real capture under a private X server

class RealCapture : public ::testing::Test {
protected:
    void SetUp() override { KIVO_NEED_XVFB(xvfb_); }

    SessionPlan real_plan() {
        SessionPlan plan = base_plan(sessions_.path(), "ffmpeg");
        // The grabbed area, 320x240 from the top left corner, is exactly the screen that `xvfb_`
        // is created with, and the frame rate repeats `plan.fps`. Change these pairs together:
        // x11grab refuses an area that reaches beyond the screen.
        plan.displays = {{{"-f", "x11grab", "-framerate", "10", "-draw_mouse", "1", "-video_size", "320x240", "-i",
                           xvfb_.display() + "+0,0"},
                          false}};
        return plan;
    }

    // Runs a session for a few seconds and stops it; answers the stopped session.
    std::shared_ptr<Pipeline> run(const SessionPlan& plan, std::vector<std::string>* notices = nullptr) {
        auto started = Pipeline::start(plan, hooks_.hooks());
        // Uses EXPECT and an explicit return because gtest's ASSERT macros work only in functions
        // returning void. A failed start comes back as null, which callers must check before using
        // the pipeline.
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
        if (!started.ok()) return nullptr;
        if (notices) *notices = started->notices;
        auto pipeline = started->pipeline;
        // The start answers once the first segment exists.
        if (pipeline->in_memory()) {
            EXPECT_GT(pipeline->shared()->storage->store->received_bytes.load(), 0u);
        } else {
            EXPECT_TRUE(fs::exists(pipeline->session_dir() / "seg_00000000.ts"));
        }
        // Two seconds of buffer need more than the first segment, so this shows that capture goes
        // on after the start has answered. The 20 s leave room for a slow machine.
        EXPECT_TRUE(eventually([&] { return pipeline->buffer_stats().buffered_seconds >= 2.0; }, 20s))
            << "buffered " << pipeline->buffer_stats().buffered_seconds << " s";
        const PipelineStats running = pipeline->buffer_stats();
        EXPECT_TRUE(running.running);
        EXPECT_FALSE(running.error);
        EXPECT_GT(running.buffer_bytes, 0u);
        // Taken while capture is running and kept in the fixture, because the test bodies get the
        // pipeline only after it was stopped, when a new snapshot would no longer show a live
        // session.
        status_while_running_ =
            engine_status_snapshot({std::nullopt, pipeline, std::nullopt, std::nullopt, std::nullopt});

        // Read before the stop, so that the check below is about the very process that was
        // capturing.
        const pid_t pid = pipeline->ffmpeg_pid();
        pipeline->stop();
        // Checked without waiting: by the time `stop` returns, FFmpeg has to be both finished and
        // reaped. The checks after it expect no recorded error and no FIFO left in the session
        // folder.
        EXPECT_TRUE(process_gone(pid));
        EXPECT_FALSE(pipeline->buffer_stats().running);
        EXPECT_FALSE(pipeline->error());
        EXPECT_EQ(count_matching(pipeline->session_dir(), is_fifo), 0u);
        // A second stop finds nothing left to do.
        pipeline->stop();
        return pipeline;
    }

    // Members are destroyed in reverse order, so the X server goes last. The sessions are locals
    // of the test bodies and are gone before any of these members.
    Xvfb xvfb_{320, 240};
    TempDir sessions_{"kivo-sessions"};
    HookLog hooks_;
    EngineStatus status_while_running_;
};

TEST_F(RealCapture, MemoryModeWithToneKeepsNoFilesAndEndsClean) {
    SessionPlan plan = real_plan();
    // Setting a cap is what switches the session from disk to memory.
    plan.memory_cap = kMemoryBufferCap;
    plan.audio_sources = {{"System audio", AudioSourceKind{AudioSourceKind::Tone{440.0f}}}};
    std::vector<std::string> notices;
    auto pipeline = run(plan, &notices);
    ASSERT_TRUE(pipeline);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(pipeline->in_memory());
    EXPECT_EQ(pipeline->audio_labels(), std::vector<std::string>{"System audio"});
    EXPECT_EQ(count_matching(pipeline->session_dir(), is_segment_file), 0u);
    // Segments are read back from the store; part files stay names in the session folder.
    const auto& storage = *pipeline->shared()->storage;
    // A segment name becomes a URL on the loopback store, made of its port and store id, while a
    // part name is returned unchanged.
    EXPECT_EQ(pipeline->segment_location("seg_00000001.ts"),
              "http://127.0.0.1:" + std::to_string(storage.port) + "/" + storage.store_id + "/seg_00000001.ts");
    EXPECT_EQ(pipeline->segment_location("parts/part_0000.ts"), "parts/part_0000.ts");
    // The stop took in every segment FFmpeg listed, the last one too: FFmpeg sends it as it
    // quits, with nothing left running to wait for the store's answer.
    const auto listed = parse_segment_list(*storage.store->segment_list.lock());
    ASSERT_FALSE(listed.empty());
    // Compares the session's own view with the raw list. If the stop took its last look at the
    // list too early, the index here would be lower than the last listed one.
    EXPECT_EQ(pipeline->newest_segment_index(), listed.back().index);
    EXPECT_TRUE(memstore_get(*storage.store, listed.back().name));

    EXPECT_TRUE(status_while_running_.capturing);
    EXPECT_EQ(status_while_running_.buffer_storage, "memory");
    EXPECT_EQ(status_while_running_.encoder, "libx264");
    EXPECT_EQ(status_while_running_.displays, std::vector<std::string>{"1"});
    EXPECT_EQ(status_while_running_.display_id, "1");
    EXPECT_FALSE(status_while_running_.can_choose_displays);
    EXPECT_EQ(status_while_running_.audio_tracks, std::vector<std::string>{"System audio"});
    EXPECT_GE(status_while_running_.buffered_seconds, 2.0);
    EXPECT_FALSE(status_while_running_.error);
    // Taken for the rest of the test. `hooks_` is a fixture member, so it is still there when the
    // guard lets go.
    std::lock_guard g(hooks_.lock);
    EXPECT_GT(hooks_.statuses, 0);
    EXPECT_TRUE(hooks_.failures.empty());
}

// Capture in memory under both floods at once: another user hammering the store with a long
// socket table behind it, and connections of our own user holding more than the store's cap. FFmpeg
// keeps uploading (its connections have room of their own): the same FFmpeg goes on, without an
// error, and the buffer keeps growing through the floods.
TEST_F(RealCapture, MemoryCaptureKeepsItsBufferUnderForeignAndOwnFloods) {
    SessionPlan plan = real_plan();
    plan.memory_cap = kMemoryBufferCap;
    auto started = Pipeline::start(plan, hooks_.hooks());
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto pipeline = started->pipeline;
    ASSERT_TRUE(eventually([&] { return pipeline->buffer_stats().buffered_seconds >= 2.0; }, 20s));
    // Remembered so that the end of the test can tell an FFmpeg that kept running from one that
    // was replaced; the buffer figures alone would not show a restart.
    const pid_t ffmpeg = pipeline->ffmpeg_pid();
    const std::uint16_t port = pipeline->shared()->storage->port;

    // The first flood runs as another user. The test waits until it is really under way, or the
    // growth measured below could come from before the pressure began.
    kivo::testing::ForeignFlood foreign({port}, {.held_connections = 3000, .rounds = 200});
    ASSERT_TRUE(foreign.wait_until_flooding()) << foreign.failure();
    std::vector<UniqueFd> own;
    for (int i = 0; i < 400; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // A refused connection is simply dropped and its descriptor closed by `UniqueFd`. Those
        // that succeed stay open in `own` and keep occupying the store until they are cleared.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            own.push_back(std::move(fd));
    }
    // Measured with both floods in place, so the three extra seconds must be captured under load.
    // If 4 s were buffered here, the wait needs 7 s.
    const double before = pipeline->buffer_stats().buffered_seconds;
    EXPECT_TRUE(eventually([&] { return pipeline->buffer_stats().buffered_seconds >= before + 3.0; }, 30s))
        << "buffered " << pipeline->buffer_stats().buffered_seconds << " s, " << before << " s when the floods began";
    // Ends the foreign flood after the growth was seen. Its exit code is checked too, because a
    // flood that failed would make the result above meaningless.
    const auto outcome = foreign.finish();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.report;
    own.clear();

    const PipelineStats after = pipeline->buffer_stats();
    EXPECT_TRUE(after.running);
    EXPECT_FALSE(after.error);
    EXPECT_EQ(pipeline->ffmpeg_pid(), ffmpeg) << "capture was restarted";
    EXPECT_GE(after.buffered_seconds, before + 3.0);
    pipeline->stop();
    EXPECT_FALSE(pipeline->error());
    std::lock_guard g(hooks_.lock);
    EXPECT_TRUE(hooks_.failures.empty());
}

TEST_F(RealCapture, DiskModeWritesSegmentsIntoTheSessionFolder) {
    // Set before the start and in force until the test ends, so the microphone below cannot be
    // opened, whatever hardware the machine has.
    ScopedEnv no_devices("KIVO_NO_AUDIO_DEVICES", "1");
    SessionPlan plan = real_plan();
    // A device source that cannot start is left out with a notice; the session runs without it.
    plan.audio_sources = {{"Microphone", AudioSourceKind{AudioSourceKind::InputDevice{}}}};
    std::vector<std::string> notices;
    auto pipeline = run(plan, &notices);
    ASSERT_TRUE(pipeline);
    // The start succeeds in spite of the lost source. It is reported once, as a notice carrying
    // the label from the plan, and the label is missing from the running session's audio labels.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("Microphone is off: ")) << notices[0];
    EXPECT_TRUE(pipeline->audio_labels().empty());
    EXPECT_FALSE(pipeline->in_memory());
    // Three matches are the list file and at least two segments, in line with the two or more
    // entries expected in the segment state below.
    EXPECT_GE(count_matching(pipeline->session_dir(), is_segment_file), 3u);
    EXPECT_EQ(status_while_running_.buffer_storage, "disk");
    // After the stop the list holds the segments FFmpeg closed, each of them on disk.
    const auto state = pipeline->shared()->segment_lock.lock();
    // `state` holds the segment lock until the end of the test. It is declared after `pipeline`
    // and so is released before the pipeline is destroyed.
    ASSERT_GE(state->segments.size(), 2u);
    for (const auto& segment : state->segments) EXPECT_TRUE(fs::exists(pipeline->session_dir() / segment.name));
}

// ---------------------------------------------------------------------------------------------
// Failures with stand-ins for FFmpeg

TEST(PipelineStartFailure, FfmpegThatExitsAtOnceLeavesNoSessionFolder) {
    TempDir dir, sessions("kivo-sessions");
    struct Case {
        std::string body;
        std::string message;
    };
    // The cases fix which text wins. Without any output the exit status is named. With output and
    // a normal exit, the output is used, trimmed: `  Unknown encoder libfoo  ` loses its outer
    // spaces. After a signal, earlier output is passed over and the signal is named. In the
    // script, `$$` is the shell's own pid, so it kills itself.
    for (const Case& c :
         {Case{"exit 3", "FFmpeg exited with exit status: 3."},
          Case{"echo '  Unknown encoder libfoo  ' >&2\nexit 1", "Unknown encoder libfoo"},
          Case{"echo 'an earlier warning' >&2\nkill -SEGV $$", "FFmpeg exited with signal: 11 (SIGSEGV)."}}) {
        SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, c.body));
        // The audio source gives the session a FIFO as well, so a failed start has more to clear
        // away than an empty folder.
        plan.audio_sources = {{"System audio", AudioSourceKind{AudioSourceKind::Tone{440.0f}}}};
        HookLog log;
        auto started = Pipeline::start(plan, log.hooks());
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().kind(), AppError::Kind::Ffmpeg);
        EXPECT_EQ(started.error().text(), c.message);
        // Checked after each case, since all three share one sessions folder: a leftover would
        // show up in the round that made it.
        EXPECT_TRUE(entries_below(sessions.path()).empty());
    }
}

TEST(PipelineStartFailure, EmptyFirstSegmentTimesOutWithTheNoVideoMessage) {
    TempDir dir, sessions("kivo-sessions");
    // `: >` creates the file with no content, so the mere presence of a first segment must not
    // count as video. `exec` puts `sleep` in place of the shell under the same pid, so ending that
    // process leaves no sleeper behind.
    SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir,
                                                              "echo 'still waiting' >&2\n: > seg_00000000.ts\n"
                                                              "exec sleep 60"));
    HookLog log;
    auto started = Pipeline::start(plan, log.hooks());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind(), AppError::Kind::Ffmpeg);
    // The message has two parts: the limit that ran out, 8 s, and the last output of FFmpeg, which
    // may tell why. After its one line the script stays silent, so nothing extends the limit.
    EXPECT_EQ(started.error().text(), "FFmpeg produced no video within 8 s. still waiting");
    EXPECT_TRUE(entries_below(sessions.path()).empty());
}

// On a busy machine FFmpeg can take longer than the first-segment limit to deliver its first second
// while it plainly gets on (writing to its standard error): the limit counts from its last sign of
// life, up to a ceiling. FFmpeg that stays alive but never delivers still fails at the ceiling.
TEST(PipelineStartTiming, ALateFirstSegmentFromLiveFfmpegIsWaitedFor) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> failure;  // none: the start succeeds
    };
    // 40 lines at 0.5 s intervals make about 20 s of steady output, enough to carry the wait from
    // one sign of life to the next up to the ceiling.
    const std::string talking = "i=0\nwhile [ $i -lt 40 ]; do echo \"frame $i\" >&2; sleep 0.5; i=$((i+1)); done\n";
    // In the first case the segment comes after 22 × 0.5 = 11 s, past the 8 s limit, but no gap
    // between lines is longer than about half a second. In the second, only the start of the
    // message is compared, ending in "within 2", so 20 s, 21 s and so on all match.
    for (const Case& c : {
             Case{"first segment after 11 s of output",
                  "i=0\nwhile [ $i -lt 22 ]; do echo \"frame $i\" >&2; sleep 0.5; i=$((i+1)); done\n"
                  "printf x > seg_00000000.ts\nexec sleep 60",
                  std::nullopt},
             Case{"output for ever, no segment", talking + "exec sleep 60",
                  // At the ceiling (20 s, a little more on a busy machine).
                  "FFmpeg produced no video within 2"},
         }) {
        // A new folder for each case: a session that started and was stopped keeps its folder,
        // which would break the emptiness check of the next case.
        TempDir sessions("kivo-sessions");
        SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, c.body));
        HookLog log;
        auto started = Pipeline::start(plan, log.hooks());
        if (!c.failure) {
            ASSERT_TRUE(started.ok()) << c.what << ": " << started.error().message();
            started->pipeline->stop();
            // The checks below are about failed starts and do not apply to this case.
            continue;
        }
        ASSERT_FALSE(started.ok()) << c.what;
        EXPECT_TRUE(started.error().text().starts_with(*c.failure)) << c.what << ": " << started.error().text();
        EXPECT_TRUE(entries_below(sessions.path()).empty()) << c.what;
    }
}

TEST(PipelineStartFailure, MissingProgramWindowCaptureAndUnwritableFolder) {
    TempDir dir, sessions("kivo-sessions");
    {
        // The path does not exist, so running it fails with errno 2. The error must name the
        // system's reason instead of waiting for a segment that cannot come.
        SessionPlan plan = base_plan(sessions.path(), (dir / "no-such-ffmpeg").string());
        auto started = Pipeline::start(plan, {});
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().text(), "Could not start FFmpeg: No such file or directory (os error 2)");
        EXPECT_TRUE(entries_below(sessions.path()).empty());
    }
    {
        SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, "exit 0"));
        // The script would exit at once if it were run, giving an FFmpeg error. Getting
        // `Unsupported` instead shows that the window capture refusal takes precedence.
        plan.capture_source = CaptureSource::Window;
        auto started = Pipeline::start(plan, {});
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().kind(), AppError::Kind::Unsupported);
        EXPECT_EQ(started.error().text(),
                  "Window capture failed: Capturing a single window is only available on Windows.");
        EXPECT_TRUE(entries_below(sessions.path()).empty());
    }
    {
        // The sessions folder lies below a file: the folder cannot be made.
        const fs::path blocker = dir.write("blocker", "x");
        // A folder cannot be created under a regular file, even by root, so this fails the same
        // way whichever user runs the tests. Removing permissions would not stop root.
        SessionPlan plan = base_plan(blocker / "sessions", fake_ffmpeg(dir, "exit 0"));
        auto started = Pipeline::start(plan, {});
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().kind(), AppError::Kind::Io);
    }
}

// Writes a non-empty first segment and then sleeps; FFmpeg's quit command is not read.
const char* kSegmentThenSleep = "printf x > seg_00000000.ts\nexec sleep 60";

TEST(PipelineStart, TheDiskBufferIsReadableByItsOwnerOnly) {
    TempDir dir, cache("kivo-cache");
    const fs::path sessions = cache / "sessions";
    // A sessions folder an older run left open to everyone is narrowed too.
    fs::create_directories(sessions);
    ::chmod(sessions.c_str(), 0755);
    ::chmod(cache.path().c_str(), 0755);
    // The script sets its own umask so that the segment becomes 0644 whatever umask the test run
    // inherited. With the cache folder also open at 0755, the session folders are what must keep
    // others out.
    SessionPlan plan =
        base_plan(sessions, fake_ffmpeg(dir, "umask 022\nprintf secret > seg_00000000.ts\nexec sleep 60"));
    auto started = Pipeline::start(plan, {});
    ASSERT_TRUE(started.ok()) << started.error().message();
    const fs::path session_dir = started->pipeline->session_dir();
    struct stat st {};
    ASSERT_EQ(::stat(sessions.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so the mode has to be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(session_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Another local user cannot read a segment, although the file itself is 0644.
    const fs::path segment = session_dir / "seg_00000000.ts";
    kivo::testing::SandboxOptions as_nobody;
    as_nobody.as_nobody = true;
    const auto read = kivo::testing::run_sandboxed(as_nobody, [&] {
        std::ifstream in(segment);
        return std::string(in ? "readable" : "refused");
    });
    // If the check could not run as another user, the test fails with the reason given, rather
    // than passing without having tested anything.
    ASSERT_TRUE(read.ran) << read.skip_reason;
    EXPECT_EQ(read.output, "refused");
    started->pipeline->stop();
}

TEST(PipelineStop, FfmpegThatIgnoresQuitIsKilledAfterTheGrace) {
    TempDir dir, sessions("kivo-sessions");
    SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, kSegmentThenSleep));
    HookLog log;
    auto started = Pipeline::start(plan, log.hooks());
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto pipeline = started->pipeline;
    const pid_t pid = pipeline->ffmpeg_pid();
    // Shows that the process is alive before the stop; otherwise finding it gone afterwards would
    // prove nothing.
    EXPECT_FALSE(process_gone(pid));
    const auto before = std::chrono::steady_clock::now();
    pipeline->stop();
    // A lower bound: killing FFmpeg at once would also end it, but would cut off the time it gets
    // to finish its last segment.
    EXPECT_GE(std::chrono::steady_clock::now() - before, kStopGrace);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(pipeline->error());
    // A stop is not a failure.
    std::this_thread::sleep_for(kWatchdogPeriod * 2);
    // Two watchdog periods have passed since the stop, time enough for the watchdog to report the
    // killed process if it mistook the stop for a failure.
    std::lock_guard g(log.lock);
    EXPECT_TRUE(log.failures.empty());
}

// A stand-in for FFmpeg keeping its buffer in the store: it uploads a segment and lists it, and
// on "q" exits at once while its last segment and list line, and the end of the list upload, are
// still on their way (here: sent a moment later by a child that keeps its sockets). The moment is
// short, so that on a busy machine the late upload still lands well within the stop's wait for it.
// Debian's own Python runs it: a version manager's launcher found first on PATH can take longer to
// start on a busy machine than FFmpeg may take to show life.
const char* kLateLastUploadFake = R"PY(#!/usr/bin/python3
import os, socket, sys, time

args = sys.argv[1:]
segment_url = args[-1]
list_url = next(a for a in args if a.endswith("/segments.csv"))

def connect(url):
    host, _, path = url[len("http://"):].partition("/")
    name, _, port = host.rpartition("@")[2].partition(":")
    return socket.create_connection((name, int(port))), ("/" + path).encode()

def upload_segment(index):
    sock, path = connect(segment_url.replace("%08d", "%08d" % index))
    body = b"\x47" * 188
    sock.sendall(b"PUT %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (path, len(body)) + body)
    sock.recv(1024)
    sock.close()

listing, list_path = connect(list_url)
listing.sendall(b"POST %s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" % list_path)

def list_segment(index):
    line = b"seg_%08d.ts,%d.0,%d.0\n" % (index, index, index + 1)
    listing.sendall(b"%x\r\n%s\r\n" % (len(line), line))

upload_segment(0)
list_segment(0)
while sys.stdin.readline().strip() not in ("q", ""):
    pass
if os.fork() == 0:
    quiet = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(quiet, fd)
    time.sleep(0.3)
    upload_segment(1)
    list_segment(1)
    listing.sendall(b"0\r\n\r\n")
    listing.close()
    os._exit(0)
os._exit(0)
)PY";

TEST(PipelineStop, InMemoryTheLastSegmentStoredAfterFfmpegExitedIsListed) {
    TempDir dir, sessions("kivo-sessions");
    const fs::path fake = dir.write("fake-ffmpeg", kLateLastUploadFake);
    ::chmod(fake.c_str(), 0755);
    SessionPlan plan = base_plan(sessions.path(), fake.string());
    // 64 MiB (64 × 1048576 bytes). Any cap selects the memory store; this one is far more than the
    // two segments of 188 bytes need.
    plan.memory_cap = 64u << 20;
    auto started = Pipeline::start(plan, {});
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto pipeline = started->pipeline;
    ASSERT_TRUE(pipeline->in_memory());
    // Waits until segment 0 has been both stored and listed, so that the stop finds a session with
    // a known state and segment 1 is the only one still to come.
    ASSERT_TRUE(eventually([&] { return pipeline->newest_segment_index().has_value(); }, 20s));
    const pid_t pid = pipeline->ffmpeg_pid();
    pipeline->stop();
    // The child that sends the late upload has a pid of its own, so FFmpeg's process is gone
    // although its sockets are still in use.
    EXPECT_TRUE(process_gone(pid));
    const auto state = pipeline->shared()->segment_lock.lock();
    // Segment 1 arrives about 0.3 s after the process exited. Index 1 can be here only if the stop
    // went on waiting for the end of the list upload, the closing zero-length chunk, rather than
    // for the process alone.
    EXPECT_EQ(state->last_index, std::optional<std::uint64_t>(1));
    ASSERT_EQ(state->segments.size(), 2u);
    EXPECT_EQ(state->segments.back().name, "seg_00000001.ts");
    EXPECT_EQ(state->segments.back().size, 188u);
}

TEST(PipelineWatchdog, SimulatedFailureReachesTheFailureHook) {
    // In place before the session starts and kept for the whole test. The value is seconds, so the
    // failure comes about 0.3 s into a capture that is otherwise healthy.
    ScopedEnv crash("KIVO_CRASH_AFTER", "0.3");
    TempDir dir, sessions("kivo-sessions");
    SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, kSegmentThenSleep));
    HookLog log;
    auto started = Pipeline::start(plan, log.hooks());
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto pipeline = started->pipeline;
    const pid_t pid = pipeline->ffmpeg_pid();
    const auto failure = log.wait_failure(20s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "Simulated failure of the libx264 encoder (KIVO_CRASH_AFTER).");
    // The hook and the pipeline must carry the same text, since the status takes its error from
    // the pipeline after the hook has fired.
    EXPECT_EQ(pipeline->error(), failure);
    EXPECT_TRUE(process_gone(pid));

    // The failed session is still installed: the status shows the failure and no capture.
    const EngineStatus status =
        engine_status_snapshot({std::string("older error"), pipeline, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_FALSE(status.capturing);
    // The snapshot was also given "older error"; the failure of the installed session takes
    // precedence over it.
    EXPECT_EQ(status.error, failure);
    pipeline->stop();
    std::lock_guard g(log.lock);
    // Still one entry after the explicit stop: stopping a session that has already failed must not
    // report it again.
    EXPECT_EQ(log.failures.size(), 1u);
}

TEST(PipelineWatchdog, StallAndUnexpectedExitAreReported) {
    TempDir dir, sessions("kivo-sessions");
    {
        SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, kSegmentThenSleep));
        // The script writes one segment and then nothing while staying alive, so the time without
        // video is the only sign of trouble. The limit is repeated in the message as "1 s".
        plan.stall_limit = 1s;
        HookLog log;
        auto started = Pipeline::start(plan, log.hooks());
        ASSERT_TRUE(started.ok()) << started.error().message();
        const auto failure = log.wait_failure(20s);
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure,
                  "Capture stalled: no video for 1 s (the display may have been unplugged or changed mode, or the "
                  "graphics driver restarted).");
    }
    {
        // The first segment lets the start succeed, and the half second puts the exit after it.
        // Without that pause the script could be gone during the start, which is the other kind of
        // failure tested earlier.
        SessionPlan plan =
            base_plan(sessions.path(), fake_ffmpeg(dir,
                                                   "printf x > seg_00000000.ts\nsleep 0.5\n"
                                                   "echo 'Error while encoding: device lost' >&2\nexit 1"));
        HookLog log;
        auto started = Pipeline::start(plan, log.hooks());
        ASSERT_TRUE(started.ok()) << started.error().message();
        const auto failure = log.wait_failure(20s);
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, "Error while encoding: device lost");
        EXPECT_FALSE(started->pipeline->buffer_stats().running);
    }
    {
        // Killed after an earlier, unrelated warning: the summary names the signal, the log keeps
        // the warning.
        SessionPlan plan =
            base_plan(sessions.path(), fake_ffmpeg(dir,
                                                   "printf x > seg_00000000.ts\n"
                                                   "echo '[mpegts] not enough frames to estimate rate; consider "
                                                   "increasing probesize' >&2\nsleep 0.5\nkill -KILL $$"));
        HookLog log;
        auto started = Pipeline::start(plan, log.hooks());
        ASSERT_TRUE(started.ok()) << started.error().message();
        const auto failure = log.wait_failure(20s);
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, "FFmpeg exited with signal: 9 (SIGKILL).");
        EXPECT_EQ(started->pipeline->error(), failure);
        // The warning is no longer part of the error text, so the log is where a maintainer can
        // still find it.
        EXPECT_NE(kivo::ffmpeg_log_tail(*started->pipeline->shared()).find("not enough frames"), std::string::npos);
    }
}

// A stand-in that lists a new segment every 0.2 s and quits on "q".
const char* kListingFake = R"SH(printf x > seg_00000000.ts
(
i=0
while :; do
  printf x > "$(printf 'seg_%08d.ts' $((i + 1)))"
  printf 'seg_%08d.ts,%d.0,%d.0\n' $i $i $((i + 1)) >> segments.csv
  i=$((i + 1))
  sleep 0.2
done
) &
while read line; do
  if [ "$line" = q ]; then kill $!; echo quit > "$KIVO_TEST_MARK"; exit 0; fi
done)SH";

// Destroying the last reference stops the session on one of the threads that a stop would normally
// join. A `std::thread` that joins itself throws `resource_deadlock_would_occur`, so the stop has
// to recognise its own thread and leave it out.
TEST(PipelineDrop, LastReferenceOnASessionThreadStopsWithoutJoiningItself) {
    TempDir dir, sessions("kivo-sessions");
    // The script writes this file just before it exits on "q", so the mark tells a requested quit
    // from a kill. The variable has to be set before the start, because the script inherits it.
    ScopedEnv mark("KIVO_TEST_MARK", (dir / "quit-mark").string());
    SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, kListingFake));

    // The housekeeping thread's status report drops the only reference to the session.
    std::mutex holder_lock;
    std::shared_ptr<Pipeline> holder;
    std::atomic<bool> released{false};
    SessionHooks hooks;
    // Status reports that come before the test hands over its reference find `holder` empty and do
    // nothing, as do reports after it was taken.
    hooks.on_status = [&] {
        std::shared_ptr<Pipeline> last;
        {
            std::lock_guard g(holder_lock);
            // Moved out under the lock but released after it, so the whole stop does not run with
            // `holder_lock` held.
            last = std::move(holder);
        }
        if (!last) return;
        // Stops the session here, on the housekeeping thread; set only once that has finished.
        last.reset();
        released = true;
    };
    auto started = Pipeline::start(plan, hooks);
    ASSERT_TRUE(started.ok()) << started.error().message();
    // A weak reference lets the test see the session end without keeping it alive.
    std::weak_ptr<Pipeline> weak = started->pipeline;
    const pid_t pid = started->pipeline->ffmpeg_pid();
    {
        std::lock_guard g(holder_lock);
        // The move empties `started->pipeline`, leaving `holder` with the one strong reference.
        // With a copy, the hook's release would not destroy anything.
        holder = std::move(started->pipeline);
    }
    ASSERT_TRUE(eventually([&] { return released.load(); }, 20s));
    // `expired` turns true as soon as the count reaches zero, before the destructor is done, so
    // the wait for `released` above is what shows that the stop came to an end.
    EXPECT_TRUE(weak.expired());
    // FFmpeg was asked to quit, not killed.
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 5s));
    EXPECT_EQ(kivo::testing::slurp(dir / "quit-mark"), "quit\n");
}

TEST(PipelineDrop, LettingGoOfARunningSessionStopsIt) {
    TempDir dir, sessions("kivo-sessions");
    ScopedEnv mark("KIVO_TEST_MARK", (dir / "quit-mark").string());
    SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, kListingFake));
    // The tone source is what puts a FIFO in the session folder, so the check after the release
    // has something to find removed.
    plan.audio_sources = {{"Microphone", AudioSourceKind{AudioSourceKind::Tone{660.0f}}}};
    auto started = Pipeline::start(plan, {});
    ASSERT_TRUE(started.ok()) << started.error().message();
    const pid_t pid = started->pipeline->ffmpeg_pid();
    const fs::path folder = started->pipeline->session_dir();
    EXPECT_EQ(count_matching(folder, is_fifo), 1u);
    // The destructor runs here, on the test's thread, so unlike in the previous test the process
    // must already be gone when this returns.
    started->pipeline.reset();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(kivo::testing::slurp(dir / "quit-mark"), "quit\n");
    EXPECT_EQ(count_matching(folder, is_fifo), 0u);
    // The folder itself stays; just the FIFO is cleaned up.
    EXPECT_TRUE(fs::exists(folder));
}

TEST(PipelineStop, PartWriteThatNeverStartedDoesNotHangTheStop) {
    TempDir dir, sessions("kivo-sessions");
    ScopedEnv mark("KIVO_TEST_MARK", (dir / "quit-mark").string());
    SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, kListingFake));
    // A recording step that hands over a part write whose thread cannot be started.
    std::atomic<bool> armed{false};
    // Sets `part_in_flight` as a real step would and then throws the error `std::thread` gives
    // when the system is out of threads. The flag has to be cleared on this path as well, or a
    // stop waiting for the write would wait for ever.
    plan.recording_step = [&armed](PipelineShared&, SegmentState& state) -> std::function<void()> {
        if (!armed.load()) return {};
        state.part_in_flight = true;
        return [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
    };
    auto started = Pipeline::start(plan, {});
    ASSERT_TRUE(started.ok()) << started.error().message();
    // Switched on after the start, so the session comes up normally and a later call of the step
    // meets the failure.
    armed = true;
    // The stop runs on a thread of its own, so the test thread is free to watch the flag.
    std::thread stopper([&] { started->pipeline->stop(); });
    const bool done =
        eventually([&] { return !started->pipeline->shared()->segment_lock.lock()->part_in_flight; }, 10s);
    // Joined before the result is checked: leaving the test with a joinable `std::thread` would
    // end the whole test program.
    stopper.join();
    EXPECT_TRUE(done);
}

// One session is saved four times: without a recording, with a failing write, with a failing add,
// and at last with success. The order matters, because each refused save must leave a recording
// whole enough for the next attempt.
TEST(PipelineSave, FinishesTheRecordingFromItsPartsAndRemainingSegments) {
    TempDir dir, sessions("kivo-sessions");
    ScopedEnv mark("KIVO_TEST_MARK", (dir / "quit-mark").string());
    SessionPlan plan = base_plan(sessions.path(), fake_ffmpeg(dir, kListingFake));
    auto started = Pipeline::start(plan, {});
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto pipeline = started->pipeline;

    // Counts calls of the first and the last `write`. The two in between do not count and the
    // first is never reached, so the final value of 1 belongs to the successful save.
    int writes = 0;
    RecordingInputs seen;
    RecordingFinisher finisher;
    finisher.write = [&](const RecordingInputs& inputs) -> Status {
        ++writes;
        seen = inputs;
        return {};
    };
    {
        auto none = pipeline->save(finisher);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error(), AppError::invalid("Not recording."));
        EXPECT_EQ(writes, 0);
    }

    // Four segments mean indices 0 to 3 are listed. The recording set up below starts at index 2,
    // so at least segments 2 and 3 are there to be copied after the part.
    ASSERT_TRUE(eventually([&] { return pipeline->shared()->segment_lock.lock()->segments.size() >= 4; }, 20s));
    const fs::path folder = pipeline->session_dir();
    const fs::path part = folder / "parts" / "part_0001.ts";
    fs::create_directories(part.parent_path());
    { std::ofstream(part) << "part"; }
    { std::ofstream(folder / "recording.json") << "{}"; }
    {
        auto state = pipeline->shared()->segment_lock.lock();
        // Installed by hand, as the plan has no recording step. Its first part is already written,
        // and 2 is the first segment not in it. The block ends the lock before the pipeline is
        // used again.
        state->recording =
            Recording{"01J0000000000000000000000A", "2026-01-01T00:00:00Z", 2, {"parts/part_0001.ts"}, {}, {}};
    }
    EXPECT_TRUE(pipeline->is_recording());

    // A failed write leaves the recording as it was.
    finisher.write = [&](const RecordingInputs&) -> Status { return AppError::ffmpeg("copy failed"); };
    auto failed = pipeline->save(finisher);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "copy failed");
    EXPECT_TRUE(pipeline->is_recording());
    EXPECT_TRUE(fs::exists(part));

    // The outputs are added to the library before anything of the recording goes; when adding
    // fails the recording stays whole (recording.json and parts) for another save or recovery.
    finisher.write = [&](const RecordingInputs&) -> Status { return {}; };
    // Noted inside the `add` callback, since looking after the save could not tell whether the
    // files were there at that moment.
    bool part_there_when_adding = false;
    finisher.add = [&](const RecordingInputs&) -> Status {
        part_there_when_adding = fs::exists(part) && fs::exists(folder / "recording.json");
        return AppError::invalid("library write failed");
    };
    auto unadded = pipeline->save(finisher);
    ASSERT_FALSE(unadded.ok());
    EXPECT_EQ(unadded.error().message(), "library write failed");
    EXPECT_TRUE(part_there_when_adding);
    EXPECT_TRUE(pipeline->is_recording());
    EXPECT_TRUE(fs::exists(part));
    EXPECT_TRUE(fs::exists(folder / "recording.json"));
    // The pin taken for the copy is gone again.
    EXPECT_TRUE(kivo::pinned_indices(*pipeline->shared()).empty());

    int adds = 0;
    // The pin shows up as the single index 2, the first segment of the copy, although later
    // segments are copied as well. It is still held here, after the write, and must be gone once
    // the save returns.
    finisher.add = [&](const RecordingInputs& inputs) -> Status {
        ++adds;
        part_there_when_adding = fs::exists(part);
        EXPECT_EQ(inputs.recording.id, "01J0000000000000000000000A");
        // The copied segments stay pinned until the recording is done.
        EXPECT_EQ(kivo::pinned_indices(*pipeline->shared()), std::vector<std::uint64_t>{2});
        return {};
    };
    bool settled = false;
    std::string prepared;
    // Receives the id of the recording. The earlier saves left this callback and `settle` empty
    // and still got as far as `add`, so both are optional.
    finisher.prepare = [&](const std::string& id) -> Status {
        prepared = id;
        return {};
    };
    finisher.settle = [&]() -> Status {
        settled = true;
        return {};
    };
    finisher.write = [&](const RecordingInputs& inputs) -> Status {
        ++writes;
        seen = inputs;
        return {};
    };
    auto saved = pipeline->save(finisher);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(saved->id, "01J0000000000000000000000A");
    EXPECT_EQ(prepared, "01J0000000000000000000000A");
    EXPECT_TRUE(settled);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(adds, 1);
    EXPECT_TRUE(part_there_when_adding);
    EXPECT_TRUE(kivo::pinned_indices(*pipeline->shared()).empty());
    // The finished parts come first, then the segments from index 2 on, in order. The count is a
    // lower bound because the script keeps listing segments while the test runs.
    ASSERT_GE(seen.locations.size(), 3u);
    EXPECT_EQ(seen.locations[0], "parts/part_0001.ts");
    EXPECT_EQ(seen.locations[1], "seg_00000002.ts");
    EXPECT_EQ(seen.locations[2], "seg_00000003.ts");
    // After a successful save the recording is closed and its part and `recording.json` are
    // removed, but the session goes on until the stop below.
    EXPECT_FALSE(pipeline->is_recording());
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(folder / "recording.json"));
    pipeline->stop();
}

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(FfmpegLog, KeepsTheLastBytesAndCutsTheTailAtACharacter) {
    TempDir dir;
    {
        auto shared = std::make_shared<PipelineShared>(dir.path(), "ffmpeg", std::nullopt, nullptr, nullptr);
        std::string output;
        // A repeating alphabet, so that a tail cut at the wrong place shows different letters.
        for (int i = 0; i < 20000; ++i) output += static_cast<char>('a' + i % 26);
        append_ffmpeg_log(*shared, output.substr(0, 4096));
        append_ffmpeg_log(*shared, output.substr(4096));
        // The log keeps 16384 bytes, here from offset 20000 - 16384 = 3616 on. That lies within
        // the first append of 4096, so its last 480 bytes must survive the second, and the limit
        // applies to the sum of both.
        EXPECT_EQ(*shared->log.lock(), output.substr(20000 - 16384));
    }
    {
        // 5000 bytes whose byte 3000 is the second byte of a two-byte character.
        auto shared = std::make_shared<PipelineShared>(dir.path(), "ffmpeg", std::nullopt, nullptr, nullptr);
        std::string log(2999, 'x');
        log += "\xc3\xa9";
        log += std::string(5000 - log.size(), 'y');
        append_ffmpeg_log(*shared, log);
        const std::string tail = ffmpeg_log_tail(*shared);
        // A 2000-byte tail would start at 5000 - 2000 = 3000, the second byte of the two-byte
        // character. The cut moves on to the next whole character at 3001, leaving 1999 bytes.
        EXPECT_EQ(tail.size(), 1999u);
        EXPECT_EQ(tail, log.substr(3001));
    }
    {
        auto shared = std::make_shared<PipelineShared>(dir.path(), "ffmpeg", std::nullopt, nullptr, nullptr);
        append_ffmpeg_log(*shared, " \n\t \r\n");
        EXPECT_EQ(ffmpeg_log_tail(*shared), "");
        append_ffmpeg_log(*shared, "bad \xff byte\n");
        // The whitespace from the earlier append is trimmed along with the final newline, and the
        // byte 0xFF, which cannot occur in UTF-8, becomes the replacement character U+FFFD. The
        // tail is therefore valid text even when FFmpeg's output is not.
        EXPECT_EQ(ffmpeg_log_tail(*shared), "bad \xef\xbf\xbd byte");
    }
}

TEST(SimulatedFailureDelay, OnlyPositiveDecimalSeconds) {
    EXPECT_EQ(simulated_failure_delay("2.5"), std::chrono::nanoseconds(2500000000));
    EXPECT_EQ(simulated_failure_delay("1"), std::chrono::nanoseconds(1000000000));
    // Zero, negative and non-finite values are refused, as are empty text, a leading space and a
    // number far too large to hold in nanoseconds.
    for (const char* bad : {"0", "-1", "abc", "", "inf", "nan", "1e300", " 2"})
        EXPECT_EQ(simulated_failure_delay(bad), std::nullopt) << bad;
    // Null is what `getenv` returns for an unset variable, and it means no simulated failure.
    EXPECT_EQ(simulated_failure_delay(nullptr), std::nullopt);
}

TEST(PipelineStats, BufferFiguresAndRecordingAge) {
    SegmentState state;
    // One fixed time is passed to each call, so the recording ages below are exact and do not
    // depend on how fast the test runs.
    const auto now = MonotonicClock::now();
    EXPECT_EQ(pipeline_stats(state, 60, std::nullopt, false, now),
              (PipelineStats{std::nullopt, 0.0, 0, 0.0, true, false}));

    // 70 s of segments with a 60 s replay length; a segment ending before its start adds nothing.
    for (std::uint64_t i = 0; i < 70; ++i)
        state.segments.push_back({"s", i, static_cast<double>(i), static_cast<double>(i + 1), 10});
    // Ends 5 s before it starts. Its length counts as 0 rather than -5, so the total stays at 70 s
    // instead of 65, but its 5 bytes are still added.
    state.segments.push_back({"s", 70, 80.0, 75.0, 5});
    PipelineStats stats = pipeline_stats(state, 60, std::nullopt, false, now);
    EXPECT_EQ(stats.buffered_seconds, 60.0);
    // 70 segments of 10 bytes plus 5 make 705. The seconds are capped at the replay length while
    // the bytes are not, since the surplus segments still take up room.
    EXPECT_EQ(stats.buffer_bytes, 705u);
    EXPECT_EQ(pipeline_stats(state, 100, std::nullopt, false, now).buffered_seconds, 70.0);

    // Either an error or the stopped flag is enough to report the session as not running.
    EXPECT_FALSE(pipeline_stats(state, 60, std::string("boom"), false, now).running);
    EXPECT_FALSE(pipeline_stats(state, 60, std::nullopt, true, now).running);

    state.recording = Recording{};
    state.recording->started = now - 3s;
    stats = pipeline_stats(state, 60, std::nullopt, false, now);
    EXPECT_TRUE(stats.recording);
    EXPECT_DOUBLE_EQ(stats.recording_seconds, 3.0);
    // A start time after `now` gives an age of 0 rather than a negative one.
    state.recording->started = now + 3s;
    EXPECT_EQ(pipeline_stats(state, 60, std::nullopt, false, now).recording_seconds, 0.0);
}

TEST(EngineStatusSnapshot, WithoutASession) {
    EXPECT_EQ(engine_status_snapshot({}), EngineStatus{});
    EngineStatus expected;
    expected.error = "FFmpeg exited with exit status: 1.";
    // Without a session the error passes through, while the other values handed in leave no trace
    // in the status.
    EXPECT_EQ(engine_status_snapshot(
                  {expected.error, nullptr, std::string("Game"), std::string("auto"), std::string("window")}),
              expected);
}

TEST(EngineStatusSnapshot, EncoderNamesJoinedWithoutRepeats) {
    // No names give no value at all, which is different from an empty string.
    EXPECT_EQ(join_encoder_names({}), std::nullopt);
    EXPECT_EQ(join_encoder_names({"h264_nvenc"}), "h264_nvenc");
    // The first appearance decides the place, so the repeated name is dropped even though the two
    // are not next to each other.
    EXPECT_EQ(join_encoder_names({"h264_nvenc", "h264_vaapi", "h264_nvenc"}), "h264_nvenc + h264_vaapi");
}

}  // namespace
