// The real program under a private X server and session bus, started by a user of the earlier
// identifier: its settings and library are taken over, capture starts on launch, the save hotkey
// pressed through XTEST saves a clip into the taken-over library, and a combination another
// application holds is reported at start-up while the other hotkeys work.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include <csignal>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "testing/app_fixture.hpp"
#include "testing/gtk_session.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::wait_until;

std::size_t count_files(const fs::path& folder, std::string_view extension) {
    std::size_t n = 0;
    std::error_code code;
    for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
        n += it->path().extension() == extension;
    return n;
}

std::size_t library_items(const fs::path& library) {
    const std::string text = slurp(library / "library.json");
    if (text.empty()) return 0;
    const auto index = nlohmann::json::parse(text, nullptr, false);
    return index.is_object() && index.contains("items") ? index["items"].size() : 0;
}

TEST(Program, AnEarlierUserSavesAClipWithTheHotkey) {
    testing::GtkSession session(1280, 720, false);
    ASSERT_TRUE(session.ok()) << session.error();
    testing::ProgramHome program(KIVO_BINARY, "kivo-program-hotkeys");
    const TempDir& home = program.dir;
    const fs::path videos = home / "Videos";
    const fs::path old_library = videos / "Fenno Wick";
    const fs::path library = videos / "Kivo";
    home.write("config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
    // The earlier identifier's settings: a light capture on disk, started on launch, into its library.
    home.write("config/io.fennowick.desktop/settings.json", nlohmann::json{{"libraryDir", old_library.string()},
                                                                           {"fps", 10},
                                                                           {"quality", "low"},
                                                                           {"maxHeight", 360},
                                                                           {"bufferSeconds", 15},
                                                                           {"bufferStorage", "disk"},
                                                                           {"clipSeconds", 2},
                                                                           {"systemAudio", false}}
                                                                .dump());
    home.write("config/io.fennowick.desktop/app-settings.json",
               R"({"startCaptureOnLaunch": true, "startInTray": true, "hotkeys": {"saveClip": "Alt+Shift+F9",
                   "toggleRecording": "Alt+Shift+F10", "toggleCapture": "Alt+Shift+F8", "reviewBuffer": "Alt+Shift+F7"}})");
    home.write("Videos/Fenno Wick/library.json", "{\"version\": 1, \"items\": []}");
    home.write("cache/io.fennowick.desktop/old.bin", "x");

    // Another application holds the capture hotkey.
    // Closed however the test ends (a failed assertion returns early).
    std::unique_ptr<Display, int (*)(Display*)> other_display(XOpenDisplay(session.display().c_str()), XCloseDisplay);
    Display* other = other_display.get();
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_F8), Mod1Mask | ShiftMask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    Command command = program.command({"--autostart"});
    command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
    auto started = Child::spawn(command);
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::unique_ptr<Child> app = std::move(*started);
    const fs::path log = program.log();
    const auto logged = [&](const std::string& text) { return program.logged(text); };

    // Start-up took the earlier folders over and told the log.
    ASSERT_TRUE(wait_until([&] { return logged("ffmpeg: "); })) << testing::child_state(*app) << slurp(log);
    EXPECT_TRUE(logged(fmt::format("[kivo_lib][INFO] migration: copied settings from {} to {}\n",
                                   (home / "config" / "io.fennowick.desktop").string(),
                                   (home / "config" / "io.kivo.app").string())))
        << slurp(log);
    EXPECT_TRUE(
        logged(fmt::format("[kivo_lib][INFO] migration: moved {} to {}\n", old_library.string(), library.string())));
    EXPECT_TRUE(logged(fmt::format("[kivo_lib][INFO] migration: library folder setting now {}\n", library.string())));
    EXPECT_TRUE(logged(fmt::format("[kivo_lib][INFO] the old cache folder {} is no longer used and can be deleted\n",
                                   (home / "cache" / "io.fennowick.desktop").string())));
    EXPECT_TRUE(
        logged("[kivo_lib][WARN] Cannot use Alt+Shift+F8 for Start/stop capture: it is already in use by "
               "another application.\n"));

    // Capture runs on launch; once its buffer holds a few seconds the save hotkey saves a clip. On a
    // loaded machine FFmpeg can miss the limit for its first picture: the program is then started
    // again, as a person would, up to three starts in all.
    const auto buffered = [&] { return count_files(home / "cache" / "io.kivo.app" / "sessions", ".ts") >= 4; };
    const std::string failed = "][kivo_lib::actions][WARN] StartCapture failed: ";
    for (std::size_t starts = 1; starts < 3; ++starts) {
        wait_until([&] { return buffered() || program.count_logged(failed) >= starts; });
        if (buffered() || program.count_logged(failed + "FFmpeg produced no video within") != starts ||
            program.count_logged(failed) != starts)
            break;
        ASSERT_TRUE(testing::ends_on_sigterm(*app));
        started = Child::spawn(command);
        ASSERT_TRUE(started.ok()) << started.error().message();
        app = std::move(*started);
    }
    ASSERT_TRUE(wait_until(buffered)) << testing::child_state(*app) << slurp(log);
    ASSERT_TRUE(run_to_completion(Command("xdotool", {"key", "alt+shift+F9"})).ok());
    EXPECT_TRUE(wait_until([&] { return library_items(library) == 1; })) << slurp(log);
    EXPECT_EQ(count_files(library, ".mp4"), 1u);
    EXPECT_FALSE(logged("SaveClip failed"));

    // The Zuradi hotkey opens the window (it started in the tray) and keeps the request for its page.
    ASSERT_TRUE(run_to_completion(Command("xdotool", {"key", "alt+shift+F7"})).ok());
    EXPECT_TRUE(wait_until([&] {
        return logged("[kivo_lib::window][INFO] UI action reviewBuffer: kept until the page loads\n");
    })) << slurp(log);
    // The page, once loaded, takes it.
    EXPECT_TRUE(wait_until([&] { return logged("pending UI action taken: Some(\"reviewBuffer\")\n"); })) << slurp(log);

    EXPECT_TRUE(testing::ends_on_sigterm(*app));
}

}  // namespace
}  // namespace kivo
