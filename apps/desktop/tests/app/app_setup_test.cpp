// The window-less set-up: folders, settings files with their recovery, the exports' pruning, the
// review folder, the engine and the shared state; and the page-job guard.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/log.hpp"
#include "apps/desktop/app/setup.hpp"
#include "core/base/json_reader_internal.hpp"
#include "core/settings/settings.hpp"
#include "testing/descriptors.hpp"
#include "testing/env.hpp"
#include "testing/program_home.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;

// Members are built in declaration order, so the temporary folder exists before HOME is pointed at
// it, and the variables are put back before the folder goes. The XDG variables are passed as
// std::nullopt because the tests expect folders derived from HOME: ".config" and ".cache" below
// it.
struct Home {
    TempDir dir{"kivo-setup"};
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv cache{"XDG_CACHE_HOME", std::nullopt};
    ScopedEnv videos{"XDG_VIDEOS_DIR", std::nullopt};
    fs::path config_dir() const { return dir.path() / ".config" / "io.kivo.app"; }
    fs::path cache_dir() const { return dir.path() / ".cache" / "io.kivo.app"; }
};

// The unnamed parameter only makes the caller hold a Home: the folders are resolved from the
// environment at the moment of this call, so a Home built later would have no effect. The result
// is dereferenced at once, so the folders must be resolvable.
StateSetupOptions options_for(const Home&) {
    StateSetupOptions options;
    options.dirs = *resolve_app_dirs();
    return options;
}

// Covers a home folder with nothing in it: set-up has to create what it needs, and a missing
// settings file must count as normal, which is why no notes are expected.
TEST(AppSetup, FirstRunCreatesFoldersAndUsesDefaults) {
    Home home;
    auto dirs = resolve_app_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config_dir, home.config_dir());
    EXPECT_EQ(dirs->cache_dir, home.cache_dir());

    auto setup = setup_state(options_for(home));
    ASSERT_TRUE(setup.ok()) << setup.error().message();
    EXPECT_TRUE(setup->notes.empty());
    EXPECT_TRUE(fs::is_directory(home.config_dir()));
    EXPECT_TRUE(fs::is_directory(home.cache_dir() / "sessions"));
    const auto& state = *setup->state;
    EXPECT_EQ(state.app_settings_path, home.config_dir() / "app-settings.json");
    EXPECT_EQ(state.exports_dir, home.cache_dir() / "exports");
    EXPECT_EQ(state.window.path, home.config_dir() / "window-state.json");
    EXPECT_EQ(*state.settings.lock(), AppSettings{});
    // Only the last path component is compared, since the folder above it depends on how the
    // videos folder is resolved.
    EXPECT_EQ(state.engine->settings().libraryDir.filename(), "Kivo");
    EXPECT_FALSE(*state.ffmpeg_install.lock());
    // The count that UiJobGuard raises and lowers has to start at zero, or the last guard to end
    // would not bring it back there.
    EXPECT_EQ(state.window.ui_jobs.load(), 0u);
    // Reading creates no settings file.
    EXPECT_FALSE(fs::exists(home.config_dir() / "app-settings.json"));
    EXPECT_FALSE(fs::exists(home.config_dir() / "settings.json"));
}

// Needs a real ffmpeg that the engine can find. Set-up alone writes no report; the call to tools()
// does, and a second state built on the same folders must then give an equal one.
TEST(AppSetup, TheFfmpegReportIsKeptInTheCacheFolderForTheNextStart) {
    Home home;
    const fs::path file = home.cache_dir() / "ffmpeg-tools.json";
    auto first = setup_state(options_for(home));
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_FALSE(fs::exists(file));  // FFmpeg is looked for only when something needs it
    const ToolsStatus report = first->state->engine->tools();
    ASSERT_TRUE(report.ffmpeg) << "no ffmpeg on PATH";
    ASSERT_TRUE(fs::exists(file));
    // The first state is still alive here, so the second start cannot depend on anything written
    // when the first one is destroyed.
    auto second = setup_state(options_for(home));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->state->engine->tools(), report);
}

// Readiness is a by-product of take_pending_ui: the same call that hands over the action also ends
// the wait. The action is stored before the thread starts, so the thread is certain to find it
// whichever side runs first.
TEST(PageReady, AWaitEndsWhenThePageTakesItsPendingAction) {
    WindowState window;
    // With a zero timeout this is a plain query: no page has taken anything yet, so the answer is
    // false without waiting.
    EXPECT_FALSE(wait_for_page_ready(window, std::chrono::milliseconds(0)));
    window.pending_ui.lock()->action = std::string(kUiActionReviewBuffer);
    std::thread page([&] { EXPECT_EQ(take_pending_ui(window), std::string(kUiActionReviewBuffer)); });
    // Five minutes is only an upper bound for a slow machine; the wait returns as soon as the
    // other thread has taken the action.
    EXPECT_TRUE(wait_for_page_ready(window, std::chrono::minutes(5)));
    // The thread uses `window` by reference, and joining it also makes sure its own expectation
    // has run before the next take.
    page.join();
    // An action is handed out once, so a second take finds nothing. Readiness stays set, as the
    // zero-timeout wait below shows.
    EXPECT_EQ(take_pending_ui(window), std::nullopt);
    EXPECT_TRUE(wait_for_page_ready(window, std::chrono::milliseconds(0)));
}

// An absolute XDG path replaces the HOME-based folder, while a relative one is passed over and the
// cache folder falls back to the one below HOME. The two inner overrides end before those of Home,
// so the nesting unwinds in order.
TEST(AppSetup, XdgFoldersWinOverHome) {
    Home home;
    ScopedEnv config("XDG_CONFIG_HOME", (home.dir.path() / "cfg").string());
    ScopedEnv cache("XDG_CACHE_HOME", "relative/ignored");
    auto dirs = resolve_app_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config_dir, home.dir.path() / "cfg" / "io.kivo.app");
    EXPECT_EQ(dirs->cache_dir, home.cache_dir());
}

// Follows all three files through a recovery: the broken bytes move to ".damaged", the backup's
// bytes become the settings file, and the backup itself stays, so another recovery remains
// possible.
TEST(AppSetup, DamagedAppSettingsRestoredFromBackupWithOneNote) {
    Home home;
    const auto path = home.config_dir() / "app-settings.json";
    // The text stops inside `true`. Without the C++ escapes it is 19 characters long, which is
    // where the column 19 in the expected note comes from.
    home.dir.write(".config/io.kivo.app/app-settings.json", "{\"startInTray\": tru");
    const std::string backup = "{\"startInTray\": false, \"ui\": {\"theme\": \"dark\"}}";
    home.dir.write(".config/io.kivo.app/app-settings.json.bak", backup);

    auto setup = setup_state(options_for(home));
    ASSERT_TRUE(setup.ok());
    ASSERT_EQ(setup->notes.size(), 1u);
    EXPECT_EQ(setup->notes[0], path.string() +
                                   " could not be read (EOF while parsing a value at line 1 column 19); restored the "
                                   "last saved copy. The damaged file was kept as " +
                                   path.string() + ".damaged.");
    EXPECT_EQ(slurp(path.string() + ".damaged"), "{\"startInTray\": tru");
    EXPECT_EQ(slurp(path), backup);
    EXPECT_EQ(slurp(path.string() + ".bak"), backup);
    // The lock is kept in a variable so that both reads below see the same settings.
    auto settings = setup->state->settings.lock();
    EXPECT_FALSE(settings->startInTray);
    EXPECT_EQ(settings->ui.at("theme"), "dark");
}

// With no backup beside the file, recovery ends in the defaults. Even a folder standing where the
// file belongs is moved aside to ".damaged", so the path is free for the next save.
TEST(AppSetup, UnreadableFilesFallBackToDefaults) {
    struct Case {
        const char* name;
        std::function<void(const Home&)> prepare;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"settings.json is a folder", [](const Home& h) { fs::create_directories(h.config_dir() / "settings.json"); },
         "Is a directory (os error 21)"},
        {"settings.json holds a string", [](const Home& h) { testing::write_settings(h.dir.path(), "\"x\""); },
         "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
    };
    // Each case gets its own Home, because a ".damaged" left by the case before would satisfy the
    // check by itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        c.prepare(home);
        const auto path = home.config_dir() / "settings.json";
        auto setup = setup_state(options_for(home));
        ASSERT_TRUE(setup.ok());
        ASSERT_EQ(setup->notes.size(), 1u);
        EXPECT_EQ(setup->notes[0], path.string() + " could not be read (" + c.failure +
                                       "); using defaults. The damaged file was kept as " + path.string() +
                                       ".damaged.");
        EXPECT_TRUE(fs::exists(path.string() + ".damaged"));
        // Falling back to defaults must not create a backup, which a later recovery would take for
        // settings that were once saved.
        EXPECT_FALSE(fs::exists(path.string() + ".bak"));
        EXPECT_EQ(setup->state->engine->settings().fps, default_settings().fps);
    }
}

// Only content that does not parse is damage: a read that may pass next time (here: out of
// descriptors) gives the defaults with a note and leaves the file where it is.
TEST(AppSetup, AReadThatMayPassLeavesTheFileInPlace) {
    TempDir dir;
    // This text would not parse either. Had it been read, it would have been moved to ".damaged"
    // and the backup used, so the checks below tell a failed read from damaged content.
    const std::string junk = "{\"fps\": tru";
    const fs::path path = dir.write("settings.json", junk);
    dir.write("settings.json.bak", "{}");
    // Declared outside the block because the result is examined after the descriptors are free
    // again; slurp below has to open a file itself.
    Recovered<Settings> read;
    {
        testing::DescriptorsExhausted exhausted;
        read = load_with_recovery<Settings>(path, [](std::string_view text) { return parse_settings_json(text); });
    }
    // No record means the caller uses its defaults: the valid backup next to the file is not
    // loaded in place of a file that may still be good.
    EXPECT_FALSE(read.record);
    ASSERT_TRUE(read.note);
    EXPECT_EQ(*read.note, path.string() + " could not be read (Too many open files (os error 24)); using defaults.");
    EXPECT_EQ(slurp(path), junk);
    EXPECT_FALSE(fs::exists(path.string() + ".damaged"));
}

// A target without a registered logger gets one on first use, with the default logger's sinks;
// later lines reuse it.
TEST(LogTarget, IsMadeOnceWithTheDefaultSinksAndReused) {
    // The name must not be used by another test in the same process, or this would no longer be
    // the first use.
    const auto first = log_target("kivo_test::made_once");
    EXPECT_EQ(first->name(), "kivo_test::made_once");
    // The sinks are shared pointers, so equality means the very same sink objects and not similar
    // copies. The logger comparisons below test identity in the same way.
    EXPECT_EQ(first->sinks(), spdlog::default_logger()->sinks());
    EXPECT_EQ(log_target("kivo_test::made_once"), first);
    EXPECT_EQ(spdlog::get("kivo_test::made_once"), first);
}

TEST(AppSetup, WindowStateIsReadWhenAReaderIsGiven) {
    Home home;
    home.dir.write(".config/io.kivo.app/window-state.json", "{}");
    auto options = options_for(home);
    // The reader accepts only the exact text written above and returns numbers that do not occur
    // in it, so the stored geometry proves that the file's content went through this function.
    options.read_geometry = [](std::string_view text) -> JsonResult<Geometry> {
        if (text == "{}") return Geometry{1, 2, 300, 400, true};
        return json_custom_error("bad");
    };
    auto setup = setup_state(options);
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(*setup->state->window.geometry.lock(), (Geometry{1, 2, 300, 400, true}));
    EXPECT_TRUE(setup->notes.empty());
}

// Pruning goes by modification time and touches only files in the exports folder, the review
// folder is removed whole, and recorded sessions survive.
TEST(AppSetup, PrunesDayOldExportsAndClearsReview) {
    Home home;
    const auto exports = home.cache_dir() / "exports";
    // Taken from the file system's own clock, so that ages can be subtracted and the result passed
    // to last_write_time without conversion.
    const auto now = fs::file_time_type::clock::now();
    struct Entry {
        const char* name;
        // Counted back from now. A negative age gives a time ahead of the clock: -3600 puts
        // future.mp4 one hour ahead, and it must not be taken for old.
        std::chrono::seconds age;
        bool kept;
    };
    // Exactly a day old is kept only when it is not older: allow a little slack for the run itself.
    const std::vector<Entry> entries = {
        {"fresh.mp4", std::chrono::seconds(10), true},
        {"day-old.mp4", std::chrono::seconds(86'400 + 60), false},
        {"future.mp4", -std::chrono::seconds(3600), true},
    };
    for (const auto& e : entries) {
        home.dir.write((std::string(".cache/io.kivo.app/exports/") + e.name), "x");
        // Set after the write, because writing gives the file the current time. For day-old.mp4
        // this is 86,460 seconds ago, one minute past the limit.
        fs::last_write_time(exports / e.name, now - e.age);
    }
    fs::create_directories(exports / "old-folder");
    // At 100 hours the folder is well past a day, so it can only survive because it is not a file.
    // The time is set last, since creating entries inside would renew it.
    fs::last_write_time(exports / "old-folder", now - std::chrono::hours(100));
    home.dir.write(".cache/io.kivo.app/review/01AAAAAAAAAAAAAAAAAAAAAAAA/video.mp4", "x");
    home.dir.write(".cache/io.kivo.app/sessions/keep/seg_00000001.ts", "x");

    auto setup = setup_state(options_for(home));
    ASSERT_TRUE(setup.ok());
    for (const auto& e : entries) EXPECT_EQ(fs::exists(exports / e.name), e.kept) << e.name;
    EXPECT_TRUE(fs::is_directory(exports / "old-folder"));
    EXPECT_FALSE(fs::exists(home.cache_dir() / "review"));
    EXPECT_TRUE(fs::exists(home.cache_dir() / "sessions/keep/seg_00000001.ts"));
}

// A regular file named ".config" makes it impossible to create a folder below it. Unlike removed
// write permission, this also fails for a test run as root.
TEST(AppSetup, UnwritableConfigFolderFailsWithIo) {
    Home home;
    home.dir.write(".config", "a file where the folder should be");
    auto setup = setup_state(options_for(home));
    ASSERT_FALSE(setup.ok());
    EXPECT_EQ(setup.error().code(), "io");
}

// A shell stand-in that records what the guard asks of it.
class RecordingHandle : public AppHandle {
public:
    std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
    WindowPresence presence = WindowPresence::Hidden;
    int releases = 0;
    std::vector<std::filesystem::path> allowed;

    std::shared_ptr<AppState> state() const override { return app_state; }
    Status emit(std::string_view, std::string_view) override { return {}; }
    Status allow_asset_scope(const std::filesystem::path& folder) override {
        allowed.push_back(folder);
        return {};
    }
    WindowPresence main_window() override { return presence; }
    void release_main_window() override { ++releases; }
    // Runs the task at once on the calling thread, so whatever a guard posts is finished when its
    // destructor returns and the counters can be checked without waiting.
    bool post_to_main(std::function<void()> task) override {
        task();
        return true;
    }
    HotkeyRegistry* hotkeys() override { return nullptr; }
};

// Guards share one count in the window state. The window's presence matters only when that count
// falls to zero, and of the four answers only Hidden leads to a release.
TEST(UiJobGuard, ReleasesAHiddenWindowOnlyWhenTheLastJobEnds) {
    struct Case {
        AppHandle::WindowPresence presence;
        int releases;
    };
    for (const auto& c : {Case{AppHandle::WindowPresence::Hidden, 1}, Case{AppHandle::WindowPresence::Visible, 0},
                          Case{AppHandle::WindowPresence::Absent, 0}, Case{AppHandle::WindowPresence::Unknown, 0}}) {
        auto handle = std::make_shared<RecordingHandle>();
        handle->presence = c.presence;
        {
            UiJobGuard first(handle);
            {
                UiJobGuard second(handle);
                EXPECT_EQ(handle->app_state->window.ui_jobs.load(), 2u);
            }
            // The second guard has ended but the first still counts, so even a hidden window is
            // kept.
            EXPECT_EQ(handle->releases, 0);
            // Moving hands over the job without counting it again: the count stays at 1. When the
            // block ends, `moved` lowers it to 0 and the emptied `first` must do nothing, or the
            // unsigned count would wrap and the window could be released twice.
            UiJobGuard moved(std::move(first));
            EXPECT_EQ(handle->app_state->window.ui_jobs.load(), 1u);
        }
        EXPECT_EQ(handle->app_state->window.ui_jobs.load(), 0u);
        EXPECT_EQ(handle->releases, c.releases);
    }
}

// The library folder does not exist beforehand, so the call has to create it along with its
// subfolders. Comparing the whole list fixes the order as well and shows that "lib" itself was not
// allowed.
TEST(AssetScope, LibraryMediaFoldersAreCreatedAndAllowedButNotTheLibraryItself) {
    TempDir dir;
    RecordingHandle handle;
    allow_library_media(handle, dir.path() / "lib");
    const std::vector<fs::path> expected = {dir.path() / "lib/clips", dir.path() / "lib/recordings",
                                            dir.path() / "lib/imports", dir.path() / "lib/thumbs"};
    EXPECT_EQ(handle.allowed, expected);
    for (const auto& folder : expected) EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace kivo
