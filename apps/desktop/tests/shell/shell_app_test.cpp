// The real program under a private X server with openbox and a private session bus: one window
// "Kivo" placed for the screen it finds, one instance, the start in the tray, the settings notes
// as notifications, the log, the exit on SIGTERM; and the compiled page table against web/dist.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/shell/page_files.hpp"
#include "apps/desktop/shell/page_files_internal.hpp"
#include "apps/desktop/shell/placement.hpp"
#include "apps/desktop/shell/placement_internal.hpp"
#include "core/base/process.hpp"
#include "testing/app_fixture.hpp"
#include "testing/gtk_session.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

using testing::ended_with;
using testing::ends_on_sigterm;
using testing::kivo_window;
using testing::run_text;
using testing::TempDir;
using testing::wait_until;

// A user's folders for one run of the program.
struct Home : testing::ProgramHome {
    Home() : ProgramHome(KIVO_BINARY, "kivo-app") {}
};

// What X reports about a window, in device pixels. The zeros remain when a value could not be
// read.
struct WindowFacts {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
    std::string hints;
};

// Parses the text of xwininfo and xprop. A pattern that is not found leaves its default, so a
// window that is not ready reads as 0 x 0 and a caller inside wait_until simply polls again.
// Positions may carry a minus sign, sizes may not.
WindowFacts facts(const std::string& id) {
    WindowFacts out;
    std::string info = run_text("xwininfo", {"-id", id});
    std::smatch m;
    if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) out.x = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) out.y = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Width:\s+(\d+))"))) out.width = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Height:\s+(\d+))"))) out.height = std::stoi(m[1]);
    // Only the vertical state is looked for; a window maximised in width alone would count as not
    // maximised.
    out.maximized =
        run_text("xprop", {"-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
    out.hints = run_text("xprop", {"-id", id, "WM_NORMAL_HINTS"});
    return out;
}

// Builds the text for a failed check. GoogleTest evaluates a streamed message only on failure, so
// these commands do not run when the check passes.
std::string explain(const Home& home, const std::string& id) {
    std::string out = "\nwindow " + id + ": " + run_text("xwininfo", {"-id", id}) +
                      run_text("xprop", {"-id", id, "_NET_WM_STATE", "WM_NORMAL_HINTS", "WM_STATE"});
    // The two searches together tell a window that exists but is hidden from one that was never
    // made. The anchors keep out longer titles that merely contain the name.
    out += "\nall Kivo: " + run_text("xdotool", {"search", "--name", "^Kivo$"});
    out += "\nvisible Kivo: " + run_text("xdotool", {"search", "--onlyvisible", "--name", "^Kivo$"});
    out += "\nlog:\n" + testing::slurp(home.log());
    return out;
}

TEST(App, FirstStartCentresOneWindowAndASecondLaunchHandsOver) {
    testing::GtkSession session(1920, 1040, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Home home;
    // Minimising only minimises here (minimising to the tray would release the window).
    home.dir.write("config/io.kivo.app/app-settings.json", "{\"minimizeToTray\": false}");
    auto first = home.start();
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); })) << "no window";
    std::string id = kivo_window();
    // The window can be found before it has its final size, so the facts are taken only once the
    // width is right.
    ASSERT_TRUE(wait_until([&] { return facts(id).width == 1180; }));
    WindowFacts window = facts(id);
    EXPECT_EQ(window.width, 1180);
    EXPECT_EQ(window.height, 820);
    // Centred on the 1920 x 1040 screen: (1920 - 1180) / 2 = 370 and (1040 - 820) / 2 = 110.
    EXPECT_EQ(window.x, 370);
    EXPECT_EQ(window.y, 110);
    EXPECT_FALSE(window.maximized);
    EXPECT_NE(window.hints.find("minimum size: 920 by 650"), std::string::npos) << window.hints;
    // In these hints the flag 0x2 says that the decorations field counts, and the last 0x0 is that
    // field: no decorations.
    EXPECT_NE(run_text("xprop", {"-id", id, "_MOTIF_WM_HINTS"}).find("0x2, 0x0, 0x0"), std::string::npos)
        << "no system title bar or border";

    ASSERT_TRUE(wait_until([&] { return home.logged("][kivo_lib][INFO] ffmpeg: "); }));
    std::string log = testing::slurp(home.log());
    // Date, time and the leading folders change from run to run, so only their shape is matched;
    // the rest of the line is literal.
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kivo_lib\]\[INFO\] engine initialised: config .+/config/io\.kivo\.app, cache .+/cache/io\.kivo\.app, library .+/Kivo\n)")))
        << log;
    EXPECT_TRUE(home.logged("][kivo_lib::window][INFO] window created\n"));

    // A second launch hands over and ends with 0 without writing to the log.
    run_text("xdotool", {"windowminimize", id});
    // The window has to be gone before the second launch. Otherwise the later wait for a visible
    // window would pass at once and prove nothing about the handover.
    ASSERT_TRUE(wait_until([&] { return kivo_window().empty(); }));
    // Passing --autostart here shows that the flag, which keeps a first launch in the tray, does
    // not stop a second one from bringing the window back.
    auto second = home.start({"--autostart"});
    EXPECT_TRUE(ended_with(*second, 0));
    EXPECT_TRUE(wait_until([] { return !kivo_window().empty(); })) << "the first instance shows its window again";
    EXPECT_EQ(home.count_logged("engine initialised"), 1u) << "the second launch started nothing";
    EXPECT_EQ(home.count_logged("window created"), 1u) << "the window came back, not a new one";

    // SIGTERM saves the placement and ends with 0.
    EXPECT_TRUE(ends_on_sigterm(*first));
    auto saved = shell::read_geometry(testing::slurp(home.config() / "window-state.json"));
    ASSERT_TRUE(saved.ok());
    // Being minimised and shown again must leave the placement as it was at the first start.
    EXPECT_EQ(saved.value(), (Geometry{370, 110, 1180, 820, false}));
}

// The default 1180 x 820 fits neither screen, so both start maximised. The minimum height of 650
// still fits into 740 and stays, but not into 600, where it is lowered to 600.
TEST(App, SmallScreensMaximiseOrLowerTheMinimum) {
    struct Case {
        int width, height;
        bool maximized;
        std::string minimum;
    } cases[] = {{1366, 740, true, "minimum size: 920 by 650"}, {1024, 600, true, "minimum size: 920 by 600"}};
    for (const auto& c : cases) {
        testing::GtkSession session(c.width, c.height, true);
        ASSERT_TRUE(session.ok()) << session.error();
        // A new Home for each case keeps the window-state.json of the run before from turning a
        // first start into a restored one.
        Home home;
        auto app = home.start();
        ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
        std::string id = kivo_window();
        // The window manager applies the maximised state some time after the window shows, hence
        // the wait instead of a single look.
        EXPECT_TRUE(wait_until([&] { return facts(id).maximized == c.maximized; })) << c.width << explain(home, id);
        EXPECT_NE(facts(id).hints.find(c.minimum), std::string::npos) << facts(id).hints;
        EXPECT_TRUE(ends_on_sigterm(*app));
    }
}

TEST(App, SavedPlacementsAreRestoredOrDroppedWhenOffScreen) {
    testing::GtkSession session(1920, 1040, true);
    ASSERT_TRUE(session.ok()) << session.error();
    {
        Home home;
        // The file has to be in place before the start, because the placement is chosen while the
        // program launches.
        home.dir.write("config/io.kivo.app/window-state.json", shell::geometry_to_json({200, 100, 1000, 700, false}));
        auto app = home.start();
        ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
        std::string id = kivo_window();
        // All four values come from one reading, so a window that has been moved but not yet
        // resized does not pass.
        EXPECT_TRUE(wait_until([&] {
            auto f = facts(id);
            return f.x == 200 && f.y == 100 && f.width == 1000 && f.height == 700;
        })) << facts(id).x
            << "," << facts(id).y << " " << facts(id).width << "x" << facts(id).height << explain(home, id);
        EXPECT_TRUE(ends_on_sigterm(*app));
    }
    {
        Home home;
        // At x 1850 only 1920 - 1850 = 70 pixels of the window would be on the screen, too few to
        // keep the placement. The default takes over, which is centred at x 370.
        home.dir.write("config/io.kivo.app/window-state.json", shell::geometry_to_json({1850, 100, 1180, 820, false}));
        auto app = home.start();
        ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
        EXPECT_TRUE(wait_until([&] {
            return home.logged(
                "][kivo_lib::window][INFO] the saved window placement is off-screen now; using the default\n");
        }));
        std::string id = kivo_window();
        EXPECT_TRUE(wait_until([&] { return facts(id).x == 370; })) << explain(home, id);
        EXPECT_TRUE(ends_on_sigterm(*app));
    }
    {
        Home home;
        home.dir.write("config/io.kivo.app/window-state.json", shell::geometry_to_json({300, 200, 1000, 700, true}));
        auto app = home.start();
        ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
        std::string id = kivo_window();
        EXPECT_TRUE(wait_until([&] { return facts(id).maximized; })) << explain(home, id);
        EXPECT_TRUE(ends_on_sigterm(*app));
        // The window fills the screen by now, but the file must still hold the smaller geometry
        // beside the maximized flag. Saving the full-screen size would lose the place to return
        // to.
        auto saved = shell::read_geometry(testing::slurp(home.config() / "window-state.json"));
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved.value(), (Geometry{300, 200, 1000, 700, true})) << "un-maximising returns there";
    }
}

// At a scale of 2 the window's 1180 x 820 are 2360 x 1640 device pixels; the placement the
// program keeps is asked of the window, so window-state.json never holds the logical size.
TEST(App, PlacementAtScaleTwoIsKeptInDevicePixels) {
    // Without a window manager the window's first notice is of its centred position, before any
    // of its size.
    testing::GtkSession session(3840, 2160, false);
    ASSERT_TRUE(session.ok()) << session.error();
    Home home;
    // GDK_SCALE must be in the environment before the program starts, so the command is built and
    // spawned here instead of through home.start().
    Command command = home.command();
    command.set_env("GDK_SCALE", "2");
    auto started = Child::spawn(command);
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto app = std::move(*started);
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); })) << "no window";
    const std::string id = kivo_window();
    EXPECT_TRUE(wait_until([&] { return facts(id).width == 2360; })) << explain(home, id);
    const auto state_file = home.config() / "window-state.json";
    // The program is still running here, so this file comes from a save during the run and not
    // from the one at exit.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(state_file); })) << explain(home, id);
    // This early copy is read before SIGTERM because the save at exit overwrites it; a logical
    // 1180 x 820 written at first would then go unseen.
    auto first = shell::read_geometry(testing::slurp(state_file));
    ASSERT_TRUE(first.ok()) << testing::slurp(state_file);
    EXPECT_EQ(first->width, 2360u) << testing::slurp(state_file);
    EXPECT_EQ(first->height, 1640u) << testing::slurp(state_file);
    // The facts are taken while the window still exists; after the exit they would read as zeros.
    const WindowFacts window = facts(id);
    EXPECT_TRUE(ends_on_sigterm(*app));
    auto saved = shell::read_geometry(testing::slurp(state_file));
    ASSERT_TRUE(saved.ok());
    // No fixed position is expected, only the one X reported, while the size must be exactly twice
    // 1180 x 820.
    EXPECT_EQ(saved.value(), (Geometry{window.x, window.y, 2360, 1640, false})) << testing::slurp(state_file);
}

TEST(App, AutostartStaysInTheTrayUntilASecondLaunch) {
    testing::GtkSession session(1920, 1040, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Home home;
    auto app = home.start({"--autostart"});
    // That no window is there means something only once the start has come this far, so the log
    // line is awaited first.
    ASSERT_TRUE(wait_until([&] { return home.logged("ffmpeg: "); }));
    EXPECT_TRUE(home.logged("][kivo_lib][INFO] started with Windows: staying in the tray\n"));
    EXPECT_TRUE(kivo_window().empty());
    // Launched without the flag, the second program hands over and ends, and the instance in the
    // tray shows its window.
    auto second = home.start();
    EXPECT_TRUE(ended_with(*second, 0));
    EXPECT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    EXPECT_TRUE(ends_on_sigterm(*app));
}

TEST(App, ADamagedSettingsFileIsRestoredAndTheUserIsTold) {
    testing::GtkSession session(1920, 1040, false);
    ASSERT_TRUE(session.ok()) << session.error();
    TempDir notes;
    // The notification server has to be up before the program starts, or the note would have
    // nobody to receive it. The spawn helper returns after waiting for a line from the server.
    auto server = testing::spawn_until_line(
        Command("/usr/bin/python3", {FAKE_NOTIFICATIONS, (notes / "notes.jsonl").string(), "body", "body-markup"}));
    ASSERT_TRUE(server.ok()) << server.error().message();

    Home home;
    // The value breaks off after "tru". Counted from 1, those letters take columns 17 to 19 and
    // the closing brace is column 20, the place the note names.
    auto settings = home.dir.write("config/io.kivo.app/app-settings.json", "{\"startInTray\": tru}");
    // The backup differs from the damaged text and has one field more, so the check on the
    // restored file can tell the two apart.
    home.dir.write("config/io.kivo.app/app-settings.json.bak", "{\"startInTray\": false, \"closeToTray\": false}");
    auto app = home.start();
    ASSERT_TRUE(wait_until([&] { return !testing::slurp(notes / "notes.jsonl").empty(); }));
    std::string path = settings.string();
    std::string note =
        "{} could not be read (expected ident at line 1 column 20); restored the last saved copy. "
        "The damaged file was kept as {}.damaged.";
    // find returns the first "{}" left, so the two equal lines fill one placeholder each.
    note.replace(note.find("{}"), 2, path);
    note.replace(note.find("{}"), 2, path);
    // The whole file is parsed as one JSON document, so a second note on another line would make
    // the parse throw.
    nlohmann::json shown = nlohmann::json::parse(testing::slurp(notes / "notes.jsonl"));
    EXPECT_EQ(shown["summary"], "Kivo settings");
    EXPECT_EQ(shown["body"], note) << "markup-escaped only where needed: the note holds no & or <";
    EXPECT_EQ(shown["icon"], "");
    EXPECT_EQ(testing::slurp(settings), "{\"startInTray\": false, \"closeToTray\": false}");
    EXPECT_EQ(testing::slurp(path + ".damaged"), "{\"startInTray\": tru}");
    EXPECT_TRUE(home.logged("][kivo_lib][WARN] " + note + "\n"));
    EXPECT_TRUE(ends_on_sigterm(*app));
    server->child->signal(SIGTERM);
}

// Also while the start at launch is still in progress: the exit waits for it and stops it.
TEST(App, SigtermWhileCapturingStopsTheCaptureBeforeTheProgramEnds) {
    // startCaptureOnLaunch makes the program begin capturing by itself. Each capture has an entry
    // in the sessions folder of the cache, and counting the entries shows from outside whether one
    // is running.
    testing::GtkSession session(1280, 720, false);
    ASSERT_TRUE(session.ok()) << session.error();
    Home home;
    home.dir.write("config/io.kivo.app/app-settings.json", R"({"startCaptureOnLaunch": true})");
    home.dir.write("config/io.kivo.app/settings.json", R"({"systemAudio": false, "fps": 10, "quality": "low"})");
    Command command = home.command();
    command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
    auto started = Child::spawn(command);
    ASSERT_TRUE(started.ok());
    auto app = std::move(*started);
    auto sessions = home.dir / "cache" / "io.kivo.app" / "sessions";
    auto session_count = [&] {
        // The folder may not exist before the first capture. With the error_code form that counts
        // as 0 instead of throwing, so the wait below can go on polling.
        std::error_code error;
        auto it = std::filesystem::directory_iterator(sessions, error);
        return error ? 0 : static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
    };
    ASSERT_TRUE(wait_until([&] { return session_count() == 1; })) << "capture started at launch";
    EXPECT_TRUE(ends_on_sigterm(*app));
    // The count is taken after the process has ended, so the entry must have been removed as part
    // of the exit and not some time later.
    EXPECT_EQ(session_count(), 0) << "the exit work stopped the capture, which removes its session";
}

// The soft limit of open descriptors ("Max open files" in /proc/PID/limits).
std::string soft_descriptor_limit(pid_t pid) {
    std::smatch m;
    std::string limits = testing::slurp("/proc/" + std::to_string(pid) + "/limits");
    // The first number on the line is the soft limit and the hard one follows it. A process that
    // is gone or a line that is missing gives "?", which then shows up in the failed comparison.
    return std::regex_search(limits, m, std::regex(R"(Max open files\s+(\d+))")) ? m[1].str() : "?";
}

TEST(App, RaisesItsSoftDescriptorLimitToTheHardLimit) {
    testing::GtkSession session(1280, 720, false);
    ASSERT_TRUE(session.ok()) << session.error();
    Home home;
    Command program = home.command();
    // prlimit sets 1024 as the soft and 8192 as the hard limit and then replaces itself with the
    // program, so the pid of the child is that of the program.
    Command command("prlimit", {"--nofile=1024:8192", "--", program.program});
    command.args.insert(command.args.end(), program.args.begin(), program.args.end());
    // The new command was given only a program and arguments, so the environment and both outputs
    // are carried over from the one it wraps.
    command.env = program.env;
    command.out = program.out;
    command.err = program.err;
    auto started = Child::spawn(command);
    ASSERT_TRUE(started.ok());
    auto app = std::move(*started);
    // Reading the limit right after the spawn could still find 1024; by this log line the program
    // has raised it.
    ASSERT_TRUE(wait_until([&] { return home.logged("engine initialised"); }));
    EXPECT_EQ(soft_descriptor_limit(app->pid()), "8192");
    EXPECT_TRUE(ends_on_sigterm(*app));
}

// Everything the program has to say goes to its log (and standard output): listing the sound
// devices at start, which makes ALSA, its plugins and libjack complain on a machine without those
// devices, leaves standard error quiet. The event pump's thread carries its name, and the page's
// first question for a pending action is logged in its wrapped form.
TEST(App, AQuietStart) {
    testing::GtkSession session(1280, 720, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Home home;
    Command command = home.command();
    // Standard error goes to a pipe of its own, apart from standard output, where the log lines
    // go.
    command.err = Stdio::Pipe;
    auto started = Child::spawn(command);
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto app = std::move(*started);
    std::string errors;
    // The pipe is drained while the program runs, since a full pipe would block a program that
    // writes a lot. Up to the join errors belongs to this thread. The checks in between are EXPECT
    // and not ASSERT, because an early return would destroy a joinable std::thread and end the
    // test program.
    std::thread reader([fd = app->stderr_pipe().get(), &errors] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Zero means that the last writing end has closed; any error other than an interrupted
            // call ends the loop as well.
            if (n <= 0) return;
            errors.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // The Capture view lists the devices as it opens (in copies of the program, whose complaints go
    // nowhere).
    EXPECT_TRUE(wait_until([&] { return home.logged("][kivo_lib::commands][INFO] sound devices listed: "); }))
        << "the devices were never listed\n"
        << testing::slurp(home.log());
    EXPECT_TRUE(wait_until([&] { return home.logged("][kivo_lib::commands][INFO] pending UI action taken: None\n"); }))
        << testing::slurp(home.log());
    EXPECT_TRUE(wait_until([&] { return home.logged("][kivo_lib][INFO] ffmpeg: "); }));

    std::set<std::string> threads;
    // Linux lists each thread of a process as a folder here, and its comm file holds the name
    // followed by a newline. A name that reads as empty is let through without touching its last
    // character.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(app->pid()) + "/task")) {
        std::string name = testing::slurp(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        threads.insert(name);
    }
    // The set folds equal names together, so a count of 1 says that at least one thread has the
    // name, not exactly one.
    EXPECT_EQ(threads.count("plova-event-pum"), 1u) << "the 15 characters Linux keeps of \"plova-event-pump\"";

    EXPECT_TRUE(ends_on_sigterm(*app));
    // The reader returns at the end of the stream, so the program has to end first; joining before
    // SIGTERM would wait forever. Only after the join may errors be read here.
    reader.join();
    // These words are looked for one by one so that a failure names its source. The comparison
    // with the empty text below is the stricter check.
    for (const char* noise :
         {"ALSA", "jack", "JACK", "/dev/dsp", "Cannot connect to server", "card index", "PulseAudio"})
        EXPECT_EQ(errors.find(noise), std::string::npos) << noise << " on standard error:\n" << errors;
    EXPECT_EQ(errors.find("][kivo_lib"), std::string::npos) << "the log goes to standard output:\n" << errors;
    EXPECT_EQ(errors, "") << "nothing else is written there either";
}

// The comparison runs both ways: each file of the build must be in the table with equal bytes, and
// the equal counts at the end rule out entries that match no file.
TEST(PageTable, EqualsThePageBuildByteForByte) {
    const auto& files = shell::embedded_page_files();
    std::size_t count = 0;
    std::size_t scripts = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KIVO_PAGE_DIST)) {
        if (!entry.is_regular_file()) continue;
        ++count;
        if (entry.path().extension() == ".js") ++scripts;
        // Keys are paths relative to the build folder with a leading slash and forward slashes,
        // such as /assets/index.js.
        std::string key = "/" + std::filesystem::relative(entry.path(), KIVO_PAGE_DIST).generic_string();
        const auto* asset = files.find(key);
        ASSERT_TRUE(asset) << key;
        EXPECT_EQ(shell::decompress_brotli(asset->data), testing::slurp(entry.path())) << key;
    }
    EXPECT_EQ(files.assets.size(), count);
    // The first script and those of the views loaded later, each with its hash.
    EXPECT_GT(scripts, 1u);
    EXPECT_EQ(files.script_hashes.size(), scripts);
    ASSERT_TRUE(files.find("/assets/index.js"));
    for (auto hash : files.script_hashes) {
        // A SHA-256 digest has 32 bytes, which are 44 base64 characters ending in one "=". With
        // the 8 characters of "'sha256-" and the closing quote that makes 53.
        EXPECT_EQ(hash.size(), 53u);
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
    }
    // The short policy has no semicolon, so the hashes are expected at its very end, each after a
    // space and in the order of the table.
    auto page = shell::serve_page_file(files, "/library", "script-src 'self'");
    EXPECT_EQ(page.key, "/index.html");
    std::string sources = "script-src 'self'";
    for (auto hash : files.script_hashes) sources += " " + std::string(hash);
    EXPECT_EQ(*page.content_security_policy, sources);
}

}  // namespace
}  // namespace kivo
