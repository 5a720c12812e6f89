// The engine without a running capture: refusals, settings updates, the automatic-capture switch,
// the notifiers and the tool refresh. (Capture itself: engine_capture_test.cpp.)
#include "core/engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/buffer/capture_start.hpp"
#include "core/settings/settings_rules_internal.hpp"
#include "engine_test_support.hpp"
#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using namespace std::chrono_literals;
using kivo::testing::engine_config;
using kivo::testing::Events;
using kivo::testing::ScopedEnv;
using kivo::testing::slurp;
using kivo::testing::TempDir;

namespace {

// The engine is declared after the folder and the recorder, so the rig's reference to it is
// released first, while the folder it writes to and the recorder it reports to still exist. Keep
// that order when adding members.
struct Rig {
    TempDir dir{"kivo-engine"};
    Events events;
    std::shared_ptr<Engine> engine;

    explicit Rig(Settings settings = base_settings()) {
        EngineConfig config = engine_config(dir.path(), events, std::move(settings));
        config.pending_notes = {"settings.json was damaged"};
        engine = Engine::create(std::move(config));
    }
    // Static, so a test can adjust the settings before it builds a rig. 10 fps is the lowest rate
    // the rules accept, and the 15 second buffer differs from the 90 and 120 that later tests ask
    // for, so an applied change shows.
    static Settings base_settings() {
        Settings s;
        s.fps = 10;
        s.bufferSeconds = 15;
        s.systemAudio = false;
        return s;
    }
};

}  // namespace

TEST(Engine, RefusesWhatNeedsARunningCapture) {
    Rig s;
    fs::create_directories(s.engine->review_dir());
    // This file stands in for an earlier snapshot. The stream that writes it closes at the end of
    // its statement, so the file is on disk before stop() is called.
    const fs::path old_snapshot = s.engine->review_dir() / "01OLD.mp4";
    { std::ofstream(old_snapshot) << "x"; }

    // stop() is handed a snapshot to keep. As nothing is running, the refusal must come before it
    // is adopted, which the empty kept_snapshot() below confirms.
    ReviewSnapshot kept;
    kept.id = "01KEPT";
    auto stopped = s.engine->stop(kept);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), AppError::Kind::NotCapturing);
    EXPECT_EQ(stopped.error().message(), "Capture is not running.");
    EXPECT_TRUE(fs::exists(old_snapshot));  // the review folder is not touched
    EXPECT_FALSE(s.engine->kept_snapshot());

    auto saved = s.engine->save_clip(3);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppError::Kind::NotCapturing);
    EXPECT_EQ(s.engine->current_pipeline(), nullptr);

    const EngineStatus status = s.engine->status();
    EXPECT_FALSE(status.capturing);
    EXPECT_TRUE(status.displays.empty());
    EXPECT_FALSE(status.error);
    // all_types() is used rather than types() because it includes status events, so this also
    // proves that a refusal does not announce a status.
    EXPECT_TRUE(s.events.all_types().empty());
}

TEST(Engine, PendingNotesAreTakenOnce) {
    Rig s;
    EXPECT_EQ(s.engine->take_pending(), std::vector<std::string>{"settings.json was damaged"});
    EXPECT_TRUE(s.engine->take_pending().empty());
}

TEST(Engine, WaylandAndMissingDisplayRefusalsReachTheCaller) {
    Rig s;
    {
        // The capital W checks that the session type is matched whatever its case. DISPLAY is set
        // as well, so the refusal can't come from a missing display.
        ScopedEnv session("XDG_SESSION_TYPE", "Wayland");
        ScopedEnv display("DISPLAY", ":0");
        auto started = s.engine->start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), AppError::invalid(std::string(kWaylandRefusal)));
    }
    {
        // Both signs of a Wayland session are removed, which leaves the empty DISPLAY as the
        // reason to refuse. An empty value counts as a missing one.
        ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
        ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        ScopedEnv display("DISPLAY", "");
        auto started = s.engine->start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), AppError::invalid(std::string(kNoDisplayVariable)));
    }
    // Refusals before the session start leave no error behind and send nothing.
    EXPECT_FALSE(s.engine->status().error);
    EXPECT_TRUE(s.events.all_types().empty());
}

TEST(Engine, MissingFfmpegIsRefusedBeforeTheDisplays) {
    Settings settings = Rig::base_settings();
    TempDir empty{"kivo-noffmpeg"};
    // PATH is emptied before the engine is built, so no search, in create() or later, can find an
    // installed FFmpeg. DISPLAY stays as the environment has it: the expected error must not
    // depend on whether the machine has a screen.
    ScopedEnv path("PATH", empty.path().string());
    Rig s(settings);
    auto started = s.engine->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), AppError::Kind::FfmpegMissing);
    EXPECT_FALSE(s.engine->tools().ffmpeg);
}

TEST(Engine, SettingsAreSavedThenApplied) {
    Rig s;
    Settings next = s.engine->settings();
    next.bufferSeconds = 90;
    // Duplicates are found by comparing trimmed ids, but the first spelling is kept as it was
    // given: " a " and "a" are the same id, so " a " stays, "a" goes and "b" follows.
    next.displayIds = {" a ", "a", "b"};
    next.libraryDir = s.dir / "elsewhere";
    ASSERT_TRUE(s.engine->apply_settings(next));

    const Settings now = s.engine->settings();
    EXPECT_EQ(now.bufferSeconds, 90u);
    EXPECT_EQ(now.displayIds, (std::vector<std::string>{" a ", "b"}));  // cleaned up before saving
    EXPECT_EQ(s.engine->library().root(), s.dir / "elsewhere");
    const std::string written = slurp(s.engine->settings_path());
    EXPECT_EQ(written, *settings_to_pretty_json(now));
    // After this first save the backup holds the same bytes as the new file, not an earlier state.
    EXPECT_EQ(slurp(s.engine->settings_path().string() + ".bak"), written);
    // One apply changed three settings, yet a single event is expected: the one for the moved
    // library folder.
    EXPECT_EQ(s.events.all_types(), std::vector<std::string>{"libraryChanged"});

    // The same folder again is no change.
    s.events.clear();
    ASSERT_TRUE(s.engine->apply_settings(s.engine->settings()));
    EXPECT_TRUE(s.events.all_types().empty());

    // Nor is the same folder spelled with a "." component and a trailing separator.
    Settings respelled = s.engine->settings();
    // Joined as text to keep the odd spelling: the result ends in "/./elsewhere/", which names the
    // same folder but differs as a string. Comparing the raw paths would send a needless
    // libraryChanged.
    respelled.libraryDir = fs::path((s.dir / ".").native() + "/elsewhere/");
    ASSERT_TRUE(s.engine->apply_settings(respelled));
    EXPECT_TRUE(s.events.all_types().empty());
}

TEST(Engine, RefusedSettingsChangeNothing) {
    Rig s;
    Settings bad = s.engine->settings();
    // 5 lies below the minimum of 10. The missing settings file afterwards also shows that
    // creating the engine does not write one by itself.
    bad.fps = 5;
    auto refused = s.engine->apply_settings(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Frame rate must be between 10 and 120 (30 or 60 recommended).");
    EXPECT_FALSE(fs::exists(s.engine->settings_path()));
    EXPECT_EQ(s.engine->settings().fps, 10u);

    // A settings file that cannot be written: nothing is applied.
    TempDir blocker{"kivo-blocked"};
    // A regular file takes the place of the data folder, so nothing can be created beneath it.
    // This fails even for root, whom permission bits would not stop.
    const fs::path file = blocker.write("config", "not a folder");
    EngineConfig config;
    config.data_dir = file;
    config.cache_dir = blocker / "cache";
    Settings start = Rig::base_settings();
    start.libraryDir = blocker / "library";
    config.settings = start;
    auto engine = Engine::create(std::move(config));
    Settings next = engine->settings();
    // Both new values are acceptable, so the failure comes from the write. The old buffer length
    // and library root must survive it, which holds only if saving comes before applying.
    next.bufferSeconds = 120;
    next.libraryDir = blocker / "other";
    auto failed = engine->apply_settings(next);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(engine->settings().bufferSeconds, 15u);
    EXPECT_EQ(engine->library().root(), blocker / "library");
}

TEST(Engine, AutomaticCaptureWatcherFollowsTheRules) {
    Rig s;
    EXPECT_FALSE(s.engine->auto_capture_watcher_running());

    struct Case {
        bool enabled;
        bool steam;
        bool fullscreen;
        bool chosen;
        std::vector<std::string> apps;
        bool running;
    };
    // The rows run in order on one engine, so each also tests the change from the row before. Row
    // two has the chosen-apps rule on with an empty list, which gives nothing to watch for; row
    // three adds one app and the watcher starts. The last row keeps a rule but clears the main
    // switch, which stops it.
    const std::vector<Case> cases = {
        {false, true, true, true, {"game.exe"}, false}, {true, false, false, true, {}, false},
        {true, false, false, true, {"game.exe"}, true}, {true, true, false, false, {}, true},
        {true, true, false, false, {}, true},  // applying the same rules twice keeps one watcher
        {true, false, true, false, {}, true},           {false, true, false, false, {}, false},
    };
    for (const Case& c : cases) {
        Settings next = s.engine->settings();
        next.autoCapture.enabled = c.enabled;
        next.autoCapture.steamGames = c.steam;
        next.autoCapture.fullscreenGames = c.fullscreen;
        next.autoCapture.chosenApps = c.chosen;
        next.autoCapture.apps = c.apps;
        ASSERT_TRUE(s.engine->apply_settings(next));
        // There is no wait here: the watcher must already be started or stopped when
        // apply_settings() returns.
        EXPECT_EQ(s.engine->auto_capture_watcher_running(), c.running);
    }
}

TEST(Engine, NotifiersDoNothingOnceTheEngineIsGone) {
    Events events;
    std::function<void()> status;
    std::function<void(std::string)> warning;
    std::function<void()> changed;
    {
        // The rig lives in this inner block while the three callbacks outlive it. They must
        // therefore not own the engine, or it would survive the block and go on sending.
        Rig s;
        status = Engine::status_notifier(s.engine);
        warning = Engine::warning_notifier(s.engine);
        changed = Engine::library_changed_notifier(s.engine);
        status();
        warning("careful");
        changed();
        EXPECT_EQ(s.events.all_types(), (std::vector<std::string>{"status", "warning", "libraryChanged"}));
    }
    status();
    warning("after");
    changed();  // no engine, no sink: nothing happens and nothing crashes
}

TEST(Engine, ANewlyInstalledFfmpegIsSeenByTheRefresh) {
    // The real FFmpeg, found before PATH is emptied.
    std::optional<fs::path> real;
    // The loop does not stop at the first hit, so the last match wins: with FFmpeg in both
    // /usr/bin and /usr/local/bin, the second is used. Any of them serves the test.
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (fs::exists(fs::path(dir) / "ffmpeg")) real = fs::path(dir) / "ffmpeg";
    ASSERT_TRUE(real);

    TempDir empty{"kivo-nopath"};
    ScopedEnv path("PATH", empty.path().string());
    Rig s;
    EXPECT_FALSE(s.engine->tools().ffmpeg);
    // The chooser exists even without FFmpeg; the absence is reported when it is called, as an
    // error the library can pass on.
    auto chooser = s.engine->library().tools().encoder_chooser;
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser().error().kind(), AppError::Kind::FfmpegMissing);

    // Installed into the configuration folder's "bin" after the first probe.
    fs::create_directories(s.engine->data_dir() / "bin");
    // A link rather than a copy: the real program runs from the configuration folder although PATH
    // still leads nowhere.
    fs::create_symlink(*real, s.engine->data_dir() / "bin" / "ffmpeg");
    EXPECT_FALSE(s.engine->tools().ffmpeg);  // the cached report
    // The new search replaces the cached report and also reaches the library's tool settings,
    // checked below; the two must name the same program.
    const ToolsStatus again = s.engine->reprobe_tools();
    ASSERT_TRUE(again.ffmpeg);
    EXPECT_EQ(*again.ffmpeg, s.engine->data_dir() / "bin" / "ffmpeg");
    EXPECT_EQ(s.engine->library().tools().ffmpeg, again.ffmpeg->string());

    // The provider handed to the library does not keep the engine alive.
    auto provider = s.engine->library().tools().encoder_chooser;
    // This drops the test's reference while the provider copy is still held. The answer changes
    // from FfmpegMissing to NotCapturing, which tells a vanished engine from a missing tool.
    s.engine.reset();
    auto gone = provider();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), AppError::Kind::NotCapturing);
}

TEST(Engine, ToolsLookedForOnDemandAreWaitedForNotReportedMissing) {
    // An FFmpeg that is slow to answer and notes each run: create() runs nothing, and the report
    // and the library's tool settings wait for the search rather than answer as if it were missing.
    TempDir dir{"kivo-slow-ffmpeg"};
    const fs::path slow = dir / "slow-ffmpeg";
    const fs::path runs = dir / "runs.log";
    {
        // The inner block closes the script before it is run. Otherwise its text might still sit
        // in the buffer, and Linux can refuse to execute a file that is open for writing.
        std::ofstream script(slow);
        // Each run appends its second argument as one line, so lines count runs. The one second
        // pause gives the two callers below time to overlap, and exec then hands the same
        // arguments to the FFmpeg on PATH.
        script << "#!/bin/sh\necho \"$2\" >> '" << runs.string() << "'\nsleep 1\nexec ffmpeg \"$@\"\n";
    }
    // A file made by a stream has no execute permission, so it has to be added before the engine
    // can run the script.
    fs::permissions(slow, fs::perms::owner_all);
    Events events;
    Settings settings = Rig::base_settings();
    settings.ffmpegPath = slow;
    EngineConfig config = engine_config(dir.path(), events, std::move(settings));
    config.find_tools_on_demand = true;
    auto engine = Engine::create(std::move(config));
    EXPECT_FALSE(fs::exists(runs)) << "FFmpeg ran inside create()";

    // Two callers at once share one search.
    LibraryTools other;
    // The thread writes into "other", which is read only after join(), so the two threads need no
    // lock for it.
    std::thread second([&] { other = engine->library().tools(); });
    const LibraryTools library_tools = engine->library().tools();
    second.join();
    EXPECT_EQ(library_tools.ffmpeg, slow.string());
    EXPECT_TRUE(library_tools.ffprobe);
    EXPECT_NE(std::find(library_tools.encoders.begin(), library_tools.encoders.end(), "libx264"),
              library_tools.encoders.end());
    EXPECT_EQ(other.ffmpeg, library_tools.ffmpeg);
    EXPECT_EQ(other.encoders, library_tools.encoders);
    const ToolsStatus report = engine->tools();
    EXPECT_EQ(report.ffmpeg, slow);
    EXPECT_TRUE(report.version);
    EXPECT_EQ(report.encoders, library_tools.encoders);
    // Four lines mean one search served both callers and the later tools() call; a second search
    // would have made eight.
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(std::ifstream(runs).rdbuf()), {}, '\n'), 4)
        << "one search: -version, -encoders, -devices, -filters";
}
