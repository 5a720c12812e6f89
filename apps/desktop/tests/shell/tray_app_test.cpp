// The real program in the tray, under a private X server with openbox and a private session bus
// holding a StatusNotifierWatcher and a notification server written for the tests: the tray item
// and its menu read and clicked over D-Bus (gdbus), real capture with FFmpeg, the notifications,
// closing to the tray, clicks on the icon, and the program without a watcher and with one restarting.
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/placement.hpp"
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
using testing::wait_until;

// The desktop around one run of the program: the watcher, the notification server, the folders.
struct Desk : testing::ProgramHome {
    std::unique_ptr<Child> watcher;
    std::unique_ptr<Child> notifier;
    std::string error;

    explicit Desk(bool with_watcher = true) : ProgramHome(KIVO_BINARY, "kivo-tray") {
        if (with_watcher) start_watcher();
        auto n = testing::spawn_until_line(
            Command("/usr/bin/python3", {FAKE_NOTIFICATIONS, (dir / "notes.jsonl").string(), "body", "body-markup"}));
        if (!n.ok())
            error = n.error().message();
        else
            notifier = std::move(n->child);
        std::filesystem::create_directories(dir / "run");
    }
    ~Desk() {
        if (watcher) watcher->signal(SIGTERM);
        if (notifier) notifier->signal(SIGTERM);
    }

    // A watcher on the bus that writes each item it accepts to items.txt (a panel starting).
    bool start_watcher() {
        auto w =
            testing::spawn_until_line(Command("/usr/bin/python3", {FAKE_SNI_WATCHER, (dir / "items.txt").string()}));
        if (!w.ok()) {
            error = w.error().message();
            return false;
        }
        watcher = std::move(w->child);
        return true;
    }
    // The watcher gone from the bus (a panel ending).
    bool stop_watcher() {
        if (!watcher) return false;
        watcher->signal(SIGTERM);
        bool ended = watcher->wait_for(std::chrono::seconds(30)).has_value();
        watcher.reset();
        return ended;
    }
    // The tooltip texts the watcher read again on the item's NewToolTip signals, in order.
    std::vector<std::string> tooltips_told() const {
        std::vector<std::string> out;
        std::istringstream lines(testing::slurp(dir / "items.txt.tooltips"));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    bool tooltip_told(const std::regex& text) const {
        for (const auto& told : tooltips_told())
            if (std::regex_match(told, text)) return true;
        return false;
    }
    // The items the watchers accepted so far, one line each.
    std::size_t registrations() const {
        std::size_t n = 0;
        std::istringstream lines(testing::slurp(dir / "items.txt"));
        for (std::string line; std::getline(lines, line);) n += !line.empty();
        return n;
    }

    void settings(const std::string& json) { dir.write("config/io.kivo.app/app-settings.json", json); }
    // Whether a watcher has taken the program's icon (the window goes to the tray only then).
    bool tray_registered() const { return logged("][kivo_lib][INFO] tray icon registered as "); }

    // The program with its runtime folder here, without audio devices, and `env` over that.
    std::unique_ptr<Child> start(const std::vector<std::pair<std::string, std::string>>& env = {}) const {
        Command command = this->command();
        command.set_env("XDG_RUNTIME_DIR", (dir / "run").string());
        command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
        for (const auto& [name, value] : env) command.set_env(name, value);
        auto child = Child::spawn(command);
        EXPECT_TRUE(child.ok());
        return child.ok() ? std::move(*child) : nullptr;
    }

    std::vector<nlohmann::json> notes() const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(testing::slurp(dir / "notes.jsonl"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::optional<nlohmann::json> note(const std::string& summary) const {
        for (const auto& n : notes())
            if (n["summary"] == summary) return n;
        return std::nullopt;
    }
};

struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
};

// The tray item as the watcher recorded it, read and clicked with gdbus.
struct TrayItem {
    std::string bus, path;

    // The item of the watchers' `nth` accepted registration (0: the first).
    static std::optional<TrayItem> find(const Desk& desk, std::size_t nth = 0) {
        std::istringstream in(testing::slurp(desk.dir / "items.txt"));
        TrayItem item;
        for (std::size_t i = 0; i <= nth; ++i)
            if (!(in >> item.bus >> item.path)) return std::nullopt;
        return item;
    }
    // The item of the `nth` registration once the watcher has written it down (a registration can
    // be logged by the program a moment before the watcher's file has it); an empty item, and a
    // failed test, when none comes.
    static TrayItem registered(const Desk& desk, std::size_t nth = 0) {
        std::optional<TrayItem> item;
        if (!wait_until([&] { return (item = find(desk, nth)).has_value(); })) {
            ADD_FAILURE() << "no item of registration " << nth << " in the watcher's file";
            return {};
        }
        return *item;
    }
    // Calls a method of the item; answers whether gdbus had an answer (no error).
    bool call(const std::string& method, std::vector<std::string> args) const {
        std::vector<std::string> argv = {
            "call",          "--session", "--dest",   bus,
            "--object-path", path,        "--method", "org.kde.StatusNotifierItem." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_text("gdbus", argv) == "()\n";
    }
    std::string raw_property(const std::string& name) const {
        return run_text("gdbus", {"call", "--session", "--dest", bus, "--object-path", path, "--method",
                                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
    }
    // The tooltip's text ("Kivo \u2014 idle").
    std::string tooltip() const {
        std::string out = raw_property("ToolTip");
        std::smatch m;
        if (std::regex_search(out, m, std::regex(R"(<\('[^']*', @a\(iiay\) \[\], '([^']*)', '[^']*'\)>)"))) return m[1];
        return out;
    }
    std::string property(const std::string& name) const {
        std::string out = raw_property(name);
        std::smatch m;
        if (std::regex_search(out, m, std::regex(R"(<'([^']*)'>)"))) return m[1];
        if (std::regex_search(out, m, std::regex(R"(<objectpath '([^']*)'>)"))) return m[1];
        return out;
    }
    std::vector<MenuEntry> layout() const {
        std::string out =
            run_text("gdbus", {"call", "--session", "--dest", bus, "--object-path", property("Menu"), "--method",
                               "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"});
        std::vector<MenuEntry> entries;
        std::regex entry(R"(<\((\d+), \{([^}]*)\}, @av \[\]\)>)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), entry); it != std::sregex_iterator(); ++it) {
            MenuEntry e;
            e.id = std::stoi((*it)[1]);
            std::string props = (*it)[2];
            std::smatch m;
            if (std::regex_search(props, m, std::regex(R"('label': <'([^']*)'>)"))) e.label = m[1];
            e.enabled = props.find("'enabled': <false>") == std::string::npos;
            e.separator = props.find("'type': <'separator'>") != std::string::npos;
            entries.push_back(e);
        }
        return entries;
    }
    std::optional<MenuEntry> entry(const std::string& label_start) const {
        for (const auto& e : layout())
            if (!e.separator && e.label.starts_with(label_start)) return e;
        return std::nullopt;
    }
    bool click(const std::string& label_start) const {
        auto e = entry(label_start);
        if (!e) return false;
        run_text("gdbus", {"call", "--session", "--dest", bus, "--object-path", property("Menu"), "--method",
                           "com.canonical.dbusmenu.Event", std::to_string(e->id), "clicked", "<int32 0>", "0"});
        return true;
    }
};

// The bytes of the first pixmap that gdbus prints for an a(iiay) property, when it is 32 × 32.
// Read by hand: a std::regex over the 4,096 printed bytes recurses once per character and runs
// out of stack in a sanitizer build.
std::vector<int> icon_pixels(const std::string& printed) {
    const std::string head = "[(32, 32, [byte ";  // the array's first entry
    const auto at = printed.find("[(");
    if (at == std::string::npos || printed.compare(at, head.size(), head) != 0) return {};
    const auto start = at + head.size();
    const auto end = printed.find(']', start);
    if (end == std::string::npos) return {};
    std::vector<int> bytes;
    std::istringstream in(printed.substr(start, end - start));
    for (std::string byte; std::getline(in, byte, ',');) bytes.push_back(std::stoi(byte, nullptr, 16));
    return bytes;
}

// Clicks "Start capture" and waits until the tray shows the buffer filling. On a loaded machine
// FFmpeg can miss the limit for its first picture (most often while several tests start their
// windows at once); a person would click again, and so does this, up to three clicks in all. Any
// other failure ends the wait at once.
bool start_capture(const Desk& desk, const TrayItem& tray) {
    const std::string failed = "][kivo_lib::actions][WARN] ToggleCapture failed: ";
    const std::string late = failed + "FFmpeg produced no video within";
    for (std::size_t tries = 1; tries <= 3; ++tries) {
        if (!tray.click("Start capture")) return false;
        wait_until([&] {
            return tray.tooltip().starts_with("Kivo \u2014 buffering (") || desk.count_logged(failed) >= tries;
        });
        if (tray.tooltip().starts_with("Kivo \u2014 buffering (")) return true;
        if (desk.count_logged(late) < tries || desk.count_logged(failed) > tries) return false;
    }
    return false;
}

// Whether the buffer of the capture on disk lists a segment of the running recording: its
// session's segment list holds an index at or past the one the recording starts at.
bool recording_in_buffer(const Desk& desk) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(desk.dir / "cache" / "io.kivo.app" / "sessions", error), end;
         !error && it != end; it.increment(error)) {
        const auto recording = nlohmann::json::parse(testing::slurp(it->path() / "recording.json"), nullptr, false);
        if (!recording.is_object() || !recording.contains("nextIndex") || !recording["nextIndex"].is_number_unsigned())
            continue;
        const auto first = recording["nextIndex"].get<std::uint64_t>();
        std::istringstream list(testing::slurp(it->path() / "segments.csv"));
        for (std::string line; std::getline(list, line);) {
            std::smatch m;
            if (std::regex_search(line, m, std::regex(R"(^seg_(\d+)\.ts,)")) && std::stoull(m[1]) >= first) return true;
        }
    }
    return false;
}

// A process as /proc shows it: its pid and start time, so a recycled pid is never taken for it.
struct ProcessMark {
    pid_t pid = 0;
    std::string started;
    bool operator==(const ProcessMark&) const = default;
};

std::optional<ProcessMark> process_mark(pid_t pid) {
    std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3, the start time field 22.
    for (int n = 3; n <= 22 && fields >> field; ++n) {}
    return ProcessMark{pid, field};
}

bool still_running(const ProcessMark& mark) { return process_mark(mark.pid) == mark; }

// The FFmpeg children of a process.
std::vector<ProcessMark> ffmpeg_children(pid_t parent) {
    std::vector<ProcessMark> out;
    std::istringstream pids(run_text("pgrep", {"-P", std::to_string(parent), "-x", "ffmpeg"}));
    for (pid_t pid; pids >> pid;)
        if (auto mark = process_mark(pid)) out.push_back(*mark);
    return out;
}

TEST(Tray, MenuDrivesCaptureClipsRecordingAndQuit) {
    testing::GtkSession session(1280, 720, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    // The buffer on disk, where the test can see which segments the recording has.
    desk.dir.write("config/io.kivo.app/settings.json", R"({"clipSeconds": 5, "bufferStorage": "disk"})");
    auto app = desk.start();
    ASSERT_TRUE(wait_until([&] { return TrayItem::find(desk).has_value(); })) << "no item registered";
    TrayItem tray = TrayItem::registered(desk);
    ASSERT_TRUE(wait_until([&] { return desk.logged("][kivo_lib][INFO] ffmpeg: "); }));
    // The item as a panel reads it: the program's own bus name, the usual path, the properties.
    EXPECT_TRUE(tray.bus.starts_with("org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-")) << tray.bus;
    EXPECT_EQ(tray.path, "/StatusNotifierItem");
    const std::pair<std::string, std::string> properties[] = {
        {"Id", "main-tray"},  {"Title", "Kivo"},    {"Category", "ApplicationStatus"},
        {"Status", "Active"}, {"Menu", "/MenuBar"}, {"IconName", ""}};
    for (const auto& [name, value] : properties) EXPECT_EQ(tray.property(name), value) << name;
    EXPECT_EQ(tray.raw_property("ItemIsMenu"), "(<false>,)\n") << "a left click is no menu click";
    EXPECT_EQ(tray.tooltip(), "Kivo \u2014 idle");
    // The icon is the window's own, as ARGB pixels in network byte order: a transparent corner,
    // the dark tile, the red dot in the middle.
    const auto icon = icon_pixels(tray.raw_property("IconPixmap"));
    ASSERT_EQ(icon.size(), 32u * 32u * 4u) << tray.raw_property("IconPixmap").substr(0, 200);
    const auto pixel = [&](int x, int y) {
        const std::size_t at = (static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4;
        return std::vector<int>(icon.begin() + static_cast<std::ptrdiff_t>(at),
                                icon.begin() + static_cast<std::ptrdiff_t>(at + 4));
    };
    EXPECT_EQ(pixel(0, 0)[0], 0);
    EXPECT_EQ(pixel(16, 1), (std::vector<int>{255, 14, 16, 21}));
    EXPECT_EQ(pixel(16, 16), (std::vector<int>{255, 230, 57, 70}));
    auto entries = tray.layout();
    ASSERT_EQ(entries.size(), 7u);
    // The default hotkeys are registered: each relabelled item carries its shortcut.
    const std::vector<std::pair<std::string, bool>> start = {{"Start capture    Alt+Shift+F8", true},
                                                             {"Save clip    Alt+Shift+F9", false},
                                                             {"Zuradi    Alt+Shift+F7", false},
                                                             {"Start recording    Alt+Shift+F10", true},
                                                             {"", true},
                                                             {"Open Kivo", true},
                                                             {"Quit", true}};
    for (std::size_t i = 0; i < start.size(); ++i) {
        EXPECT_EQ(entries[i].label, start[i].first) << i;
        EXPECT_EQ(entries[i].enabled, start[i].second) << i;
    }
    EXPECT_TRUE(entries[4].separator);
    ASSERT_TRUE(wait_until([&] { return desk.logged("][kivo_lib][INFO] ffmpeg: "); }));

    ASSERT_TRUE(start_capture(desk, tray)) << testing::slurp(desk.log());
    ASSERT_TRUE(wait_until([&] {
        auto e = tray.entry("Save clip");
        return tray.entry("Stop capture") && e && e->enabled && tray.tooltip().starts_with("Kivo \u2014 buffering (");
    })) << tray.tooltip();
    EXPECT_TRUE(tray.entry("Zuradi")->enabled);
    EXPECT_TRUE(std::regex_match(tray.tooltip(), std::regex("Kivo \u2014 buffering \\(\\d+ s\\)")));
    // The panel is told of each change, and reads the new text.
    EXPECT_TRUE(wait_until([&] { return desk.tooltip_told(std::regex("Kivo \u2014 buffering \\(\\d+ s\\)")); }))
        << testing::slurp(desk.dir / "items.txt.tooltips");
    ASSERT_TRUE(wait_until([&] {
        std::smatch m;
        std::string title = tray.tooltip();
        return std::regex_search(title, m, std::regex(R"(\((\d+) s\))")) && std::stoi(m[1]) >= 8;
    }));

    ASSERT_TRUE(tray.click("Save clip"));
    ASSERT_TRUE(wait_until([&] { return desk.note("Clip saved").has_value(); }))
        << testing::slurp(desk.log()) << testing::slurp(desk.dir / "notes.jsonl");
    EXPECT_TRUE(std::regex_match((*desk.note("Clip saved"))["body"].get<std::string>(), std::regex(R"(.+ \(\d+ s\))")))
        << (*desk.note("Clip saved"))["body"];

    ASSERT_TRUE(tray.click("Start recording"));
    ASSERT_TRUE(wait_until([&] {
        return tray.entry("Stop recording") && tray.tooltip().starts_with("Kivo \u2014 recording ");
    })) << tray.tooltip();
    EXPECT_TRUE(std::regex_match(tray.tooltip(), std::regex("Kivo \u2014 recording \\d+ s")));
    EXPECT_TRUE(wait_until([&] { return desk.tooltip_told(std::regex("Kivo \u2014 recording \\d+ s")); }))
        << testing::slurp(desk.dir / "items.txt.tooltips");
    // Some of the recording is in the buffer: on a loaded machine FFmpeg can lag the wall clock by
    // seconds, and what it has not written when it is stopped is not part of the recording.
    ASSERT_TRUE(wait_until([&] { return recording_in_buffer(desk); })) << testing::slurp(desk.log());
    const auto capturing = ffmpeg_children(app->pid());
    ASSERT_FALSE(capturing.empty()) << "the capture runs FFmpeg";

    // Quit while recording: the recording is finished and kept, the program ends with 0.
    ASSERT_TRUE(tray.click("Quit"));
    EXPECT_TRUE(ended_with(*app, 0));
    std::string library = testing::slurp(desk.dir / "Kivo" / "library.json");
    EXPECT_NE(library.find("\"recording\""), std::string::npos) << library << testing::slurp(desk.log());
    // No FFmpeg is left: the exit stopped and reaped it, rather than leave it to the parent-death
    // signal (a reaped child is gone from /proc at once).
    for (const auto& ffmpeg : capturing) EXPECT_FALSE(still_running(ffmpeg)) << "FFmpeg " << ffmpeg.pid << " is left";
}

// The terminal the program was started from closes: the hang-up reaches its whole job (the program
// and its FFmpeg) and is a Quit. A recording in memory is finished and kept, the program ends with
// 0 and no FFmpeg is left.
TEST(Tray, AClosedTerminalIsAQuitThatKeepsTheRecording) {
    testing::GtkSession session(1280, 720, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    desk.dir.write("config/io.kivo.app/settings.json",
                   R"({"bufferStorage": "memory", "fps": 10, "quality": "low", "systemAudio": false})");
    // A job of its own, as a shell starts a program: the program leads its process group.
    Command command = desk.command();
    command.args.insert(command.args.begin(), command.program);
    command.program = "setsid";
    command.set_env("XDG_RUNTIME_DIR", (desk.dir / "run").string());
    command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
    auto started = Child::spawn(command);
    ASSERT_TRUE(started.ok());
    auto app = std::move(*started);
    ASSERT_TRUE(wait_until([&] { return TrayItem::find(desk).has_value(); })) << "no item registered";
    TrayItem tray = TrayItem::registered(desk);
    ASSERT_TRUE(wait_until([&] { return desk.logged("][kivo_lib][INFO] ffmpeg: "); }));
    ASSERT_TRUE(start_capture(desk, tray)) << testing::slurp(desk.log());
    ASSERT_TRUE(tray.click("Start recording"));
    ASSERT_TRUE(wait_until([&] {
        std::smatch m;
        const std::string tooltip = tray.tooltip();
        return std::regex_search(tooltip, m, std::regex(R"(recording (\d+) s)")) && std::stoi(m[1]) >= 4;
    })) << tray.tooltip();
    const auto capturing = ffmpeg_children(app->pid());
    ASSERT_FALSE(capturing.empty()) << "the capture runs FFmpeg";

    ASSERT_EQ(::kill(-app->pid(), SIGHUP), 0) << "the program leads its group";
    EXPECT_TRUE(ended_with(*app, 0)) << testing::slurp(desk.log());
    const auto library = nlohmann::json::parse(testing::slurp(desk.dir / "Kivo" / "library.json"), nullptr, false);
    std::vector<nlohmann::json> recordings;
    if (library.is_object() && library["items"].is_array())
        for (const auto& item : library["items"])
            if (item["kind"] == "recording") recordings.push_back(item);
    ASSERT_EQ(recordings.size(), 1u) << library.dump() << testing::slurp(desk.log());
    EXPECT_TRUE(std::filesystem::exists(recordings[0]["path"].get<std::string>()));
    EXPECT_GE(recordings[0]["durationSeconds"].get<double>(), 1.0) << recordings[0].dump();
    for (const auto& ffmpeg : capturing) EXPECT_FALSE(still_running(ffmpeg)) << "FFmpeg " << ffmpeg.pid << " is left";
}

// FFmpeg killed under a running capture: the first time capture restarts by itself, the second
// time it stops with the error, told as a notification, and the tray is back at its idle labels.
TEST(Tray, ACaptureThatDiesTwiceIsToldAndTheTrayGoesIdle) {
    testing::GtkSession session(1280, 720, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    desk.dir.write("config/io.kivo.app/settings.json", R"({"fps": 10, "quality": "low"})");
    auto app = desk.start();
    ASSERT_TRUE(wait_until([&] { return TrayItem::find(desk).has_value(); })) << "no item registered";
    TrayItem tray = TrayItem::registered(desk);
    ASSERT_TRUE(wait_until([&] { return desk.logged("][kivo_lib][INFO] ffmpeg: "); }));
    ASSERT_TRUE(start_capture(desk, tray)) << testing::slurp(desk.log());
    ASSERT_TRUE(wait_until([&] { return tray.entry("Stop capture").has_value(); }));

    ASSERT_TRUE(wait_until([&] { return ffmpeg_children(app->pid()).size() == 1; }));
    ProcessMark first = ffmpeg_children(app->pid())[0];
    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    // The restart: a new FFmpeg, the capture still on.
    ASSERT_TRUE(wait_until([&] {
        auto now = ffmpeg_children(app->pid());
        return now.size() == 1 && !(now[0] == first);
    })) << testing::slurp(desk.log());
    EXPECT_FALSE(desk.note("Capture stopped").has_value()) << "a restart is no stop";
    ASSERT_TRUE(wait_until([&] { return tray.tooltip().starts_with("Kivo \u2014 buffering ("); }));

    ProcessMark second = ffmpeg_children(app->pid())[0];
    ASSERT_EQ(::kill(second.pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return desk.note("Capture stopped").has_value(); }))
        << testing::slurp(desk.log()) << testing::slurp(desk.dir / "notes.jsonl");
    EXPECT_FALSE((*desk.note("Capture stopped"))["body"].get<std::string>().empty());
    EXPECT_TRUE(wait_until([&] {
        auto save = tray.entry("Save clip");
        auto zuradi = tray.entry("Zuradi");
        return tray.entry("Start capture") && save && !save->enabled && zuradi && !zuradi->enabled &&
               tray.tooltip() == "Kivo \u2014 idle";
    })) << tray.tooltip();
    EXPECT_TRUE(wait_until([&] {
        auto told = desk.tooltips_told();
        return !told.empty() && told.back() == "Kivo \u2014 idle";
    })) << testing::slurp(desk.dir / "items.txt.tooltips");
    EXPECT_TRUE(ffmpeg_children(app->pid()).empty());

    EXPECT_TRUE(ends_on_sigterm(*app));
}

TEST(Tray, ClosingReleasesTheWindowToTheTrayAndZuradiRebuildsIt) {
    testing::GtkSession session(1280, 720, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    desk.settings(R"({"closeToTray": true, "minimizeToTray": false})");
    auto app = desk.start();
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    ASSERT_TRUE(wait_until([&] { return TrayItem::find(desk).has_value(); }));
    TrayItem tray = TrayItem::registered(desk);
    ASSERT_TRUE(wait_until([&] { return desk.logged("pending UI action taken"); })) << "the page asked once";
    ASSERT_TRUE(wait_until([&] { return desk.tray_registered(); }));

    for (int round = 0; round < 2; ++round) {
        std::string id = kivo_window();
        run_text("xdotool", {"windowactivate", "--sync", id});
        run_text("xdotool", {"key", "alt+F4"});
        ASSERT_TRUE(wait_until([] { return kivo_window().empty(); })) << "round " << round;
        ASSERT_TRUE(
            wait_until([&] { return desk.count_logged("window released to the tray\n") == std::size_t(round + 1); }));
        EXPECT_EQ(run_text("xwininfo", {"-id", id}), "") << "the X window is gone";
        ASSERT_TRUE(tray.click("Open Kivo"));
        ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    }
    ASSERT_TRUE(wait_until([&] { return desk.note("Kivo is still running").has_value(); }));
    std::size_t told = 0;
    for (const auto& n : desk.notes()) told += n["summary"] == "Kivo is still running";
    EXPECT_EQ(told, 1u) << "told once per run";
    EXPECT_EQ((*desk.note("Kivo is still running"))["body"],
              "Kivo is in the tray. Click its icon to open it, or right-click it to quit.");

    // Zuradi while released: a new window, the request kept, and the new page takes it.
    std::string id = kivo_window();
    run_text("xdotool", {"windowactivate", "--sync", id});
    run_text("xdotool", {"key", "alt+F4"});
    ASSERT_TRUE(wait_until([&] { return desk.count_logged("window released to the tray\n") == 3u; }));
    ASSERT_TRUE(wait_until([] { return kivo_window().empty(); }));
    ASSERT_TRUE(tray.click("Zuradi"));
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    EXPECT_TRUE(wait_until(
        [&] { return desk.logged("][kivo_lib::window][INFO] UI action reviewBuffer: kept until the page loads\n"); }));
    EXPECT_TRUE(wait_until([&] { return desk.logged("pending UI action taken: Some(\"reviewBuffer\")"); }));
    // The page is ready now: the next request is sent to it.
    ASSERT_TRUE(tray.click("Zuradi"));
    EXPECT_TRUE(wait_until(
        [&] { return desk.logged("][kivo_lib::window][INFO] UI action reviewBuffer: sent to the page\n"); }));

    EXPECT_TRUE(ends_on_sigterm(*app));
}

TEST(Tray, ClosingEndsTheProgramWhenCloseToTrayIsOff) {
    testing::GtkSession session(1920, 1040, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    desk.settings(R"({"closeToTray": false})");
    auto app = desk.start();
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    std::string id = kivo_window();
    run_text("xdotool", {"windowmove", "--sync", id, "100", "80"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(desk.config() / "window-state.json"); }));
    run_text("xdotool", {"windowactivate", "--sync", id});
    run_text("xdotool", {"key", "alt+F4"});
    EXPECT_TRUE(ended_with(*app, 0));
    auto saved = shell::read_geometry(testing::slurp(desk.config() / "window-state.json"));
    ASSERT_TRUE(saved.ok());
    EXPECT_FALSE(saved.value().maximized);
    EXPECT_EQ(saved.value().width, 1180u);
}

// Counts the files moved into place in one folder (how write_atomic lands a file).
class FolderWrites {
public:
    explicit FolderWrites(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        std::filesystem::create_directories(folder);
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FolderWrites() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Writes of `name` seen so far.
    int count(const std::string& name) {
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len && name == event->name) ++counts_[name];
                at += sizeof(inotify_event) + event->len;
            }
        }
        return counts_[name];
    }

private:
    int fd_;
    std::map<std::string, int> counts_;
};

std::pair<int, int> window_position(const std::string& id) {
    std::string info = run_text("xwininfo", {"-id", id});
    std::smatch x, y;
    if (!std::regex_search(info, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")) ||
        !std::regex_search(info, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
        return {-1, -1};
    return {std::stoi(x[1]), std::stoi(y[1])};
}

// The placement is written at most once a second while the user moves the window; hiding it to the
// tray writes where it was left.
TEST(Tray, ThreeMovesWithinASecondWriteOnceAndHidingWritesTheLast) {
    testing::GtkSession session(1920, 1040, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    desk.settings(R"({"closeToTray": true})");
    FolderWrites writes(desk.config());
    ASSERT_TRUE(writes.ok());
    auto app = desk.start();
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    ASSERT_TRUE(wait_until([&] { return desk.logged("pending UI action taken"); }));
    ASSERT_TRUE(wait_until([&] { return desk.tray_registered(); })) << "the window hides only with a tray";
    std::string id = kivo_window();
    // Start-up may have written already; the moves come after a quiet second and a half.
    const auto quiet = [&] {
        for (int before = -1; before != writes.count("window-state.json");) {
            before = writes.count("window-state.json");
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        return writes.count("window-state.json");
    };
    // Three moves, each seen through before the next (the program reads the position when it
    // handles a move, so moves sent together would arrive as one). On a busy machine the three can
    // take longer than a second, and then rightly write more than once: such a round is measured
    // and tried again, and only a round that fitted in a second is held to a single write.
    std::pair<int, int> last_move{};
    int after_moves = 0;
    bool fitted = false;
    for (int round = 0; round < 4 && !fitted; ++round) {
        const int at_start = quiet();
        const int shift = 20 * round;
        const auto began = std::chrono::steady_clock::now();
        for (auto [x, y] : {std::pair{100, 80}, std::pair{160, 120}, std::pair{220, 150}}) {
            last_move = {x + shift, y + shift};
            run_text("xdotool",
                     {"windowmove", "--sync", id, std::to_string(last_move.first), std::to_string(last_move.second)});
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        ASSERT_TRUE(wait_until([&] { return window_position(id) == last_move; }))
            << window_position(id).first << "," << window_position(id).second;
        const auto span = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(wait_until([&] { return writes.count("window-state.json") > at_start; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        after_moves = writes.count("window-state.json");
        if (span >= std::chrono::milliseconds(900)) {
            // At most one write per second of moving, and the first one at once.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
            EXPECT_LE(after_moves - at_start, seconds + 1) << "moves over " << seconds << " s";
            continue;
        }
        fitted = true;
        EXPECT_EQ(after_moves, at_start + 1) << "three moves within a second write once";
        auto first = shell::read_geometry(testing::slurp(desk.config() / "window-state.json"));
        ASSERT_TRUE(first.ok());
        EXPECT_NE(std::make_pair(first.value().x, first.value().y), last_move) << "the last move waits";
    }

    run_text("xdotool", {"windowactivate", "--sync", id});
    run_text("xdotool", {"key", "alt+F4"});
    ASSERT_TRUE(wait_until([&] { return desk.logged("window released to the tray\n"); }));
    EXPECT_EQ(writes.count("window-state.json"), after_moves + 1) << "hiding writes";
    auto last = shell::read_geometry(testing::slurp(desk.config() / "window-state.json"));
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last.value(), (Geometry{last_move.first, last_move.second, 1180, 820, false}));

    EXPECT_TRUE(ends_on_sigterm(*app));
}

TEST(Tray, MinimisingGoesToTheTrayOnlyWhenAsked) {
    testing::GtkSession session(1920, 1040, true);
    ASSERT_TRUE(session.ok()) << session.error();
    for (bool to_tray : {true, false}) {
        Desk desk;
        ASSERT_TRUE(desk.error.empty()) << desk.error;
        desk.settings(to_tray ? R"({"minimizeToTray": true})" : R"({"minimizeToTray": false})");
        auto app = desk.start();
        ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
        ASSERT_TRUE(wait_until([&] { return desk.logged("pending UI action taken"); }));
        ASSERT_TRUE(wait_until([&] { return desk.tray_registered(); })) << "the window hides only with a tray";
        std::string id = kivo_window();
        run_text("xdotool", {"windowminimize", "--sync", id});
        if (to_tray) {
            EXPECT_TRUE(
                wait_until([&] { return desk.logged("][kivo_lib::window][INFO] window released to the tray\n"); }));
            EXPECT_TRUE(wait_until([&] {
                return run_text("xwininfo", {"-id", id}).empty();
            })) << "the X window is gone";
            EXPECT_EQ(desk.count_logged("window released to the tray"), 1u);
        } else {
            // A second launch brings back the same window: minimising only minimised it.
            auto second = desk.start();
            EXPECT_TRUE(ended_with(*second, 0));
            EXPECT_TRUE(wait_until([&] { return kivo_window() == id; }));
            EXPECT_FALSE(desk.logged("to the tray")) << "minimising only minimises";
            EXPECT_EQ(desk.count_logged("window created"), 1u);
        }
        EXPECT_TRUE(ends_on_sigterm(*app));
    }
}

// Closes the window with the window manager's close key (close-to-tray releases it) and waits until
// the program has released it for the `nth` time.
void close_to_tray(const Desk& desk, std::size_t nth) {
    std::string id = kivo_window();
    ASSERT_FALSE(id.empty());
    run_text("xdotool", {"windowactivate", "--sync", id});
    run_text("xdotool", {"key", "alt+F4"});
    ASSERT_TRUE(wait_until([&] { return desk.count_logged("window released to the tray\n") == nth; }));
    ASSERT_TRUE(wait_until([] { return kivo_window().empty(); }));
}

// A click on the icon shows the window, created anew after closing released it: the desktop's
// primary activation (a left click) and its secondary one (a middle click) alike. The panel's
// other calls are answered and show nothing.
TEST(Tray, ClickingTheIconShowsTheWindow) {
    testing::GtkSession session(1280, 720, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk;
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    desk.settings(R"({"closeToTray": true, "minimizeToTray": false})");
    auto app = desk.start();
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    ASSERT_TRUE(wait_until([&] { return TrayItem::find(desk).has_value(); })) << "no item registered";
    TrayItem tray = TrayItem::registered(desk);
    ASSERT_TRUE(wait_until([&] { return desk.logged("pending UI action taken"); }));
    ASSERT_TRUE(wait_until([&] { return desk.tray_registered(); })) << "the window hides only with a tray";

    const std::string clicks[] = {"Activate", "SecondaryActivate"};
    for (std::size_t round = 0; round < std::size(clicks); ++round) {
        SCOPED_TRACE(clicks[round]);
        ASSERT_NO_FATAL_FAILURE(close_to_tray(desk, round + 1));
        EXPECT_TRUE(tray.call("ContextMenu", {"10", "10"}));
        EXPECT_TRUE(tray.call("Scroll", {"1", "vertical"}));
        // The item's calls are handled in order on the main loop: once a later call is answered,
        // the window would have been made.
        EXPECT_EQ(tray.property("Id"), "main-tray");
        EXPECT_EQ(desk.count_logged("][kivo_lib::window][INFO] window created\n"), round + 1);
        ASSERT_TRUE(tray.call(clicks[round], {"10", "10"}));
        ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); })) << testing::slurp(desk.log());
        EXPECT_EQ(desk.count_logged("][kivo_lib::window][INFO] window created\n"), round + 2);
    }
    // A click while the window shows keeps the one window.
    ASSERT_TRUE(tray.call("Activate", {"10", "10"}));
    EXPECT_EQ(tray.property("Id"), "main-tray");
    EXPECT_EQ(desk.count_logged("][kivo_lib::window][INFO] window created\n"), 3u);

    EXPECT_TRUE(ends_on_sigterm(*app));
}

// With no watcher on the bus the program runs without a tray and says so; a panel that starts
// later gets the item, and a panel that restarts gets it again, with the tooltip and the clicks.
TEST(Tray, TheItemRegistersWithEveryWatcherThatAppears) {
    testing::GtkSession session(1280, 720, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk(false);
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    desk.settings(R"({"closeToTray": true, "minimizeToTray": false})");
    auto app = desk.start();
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    EXPECT_TRUE(wait_until(
        [&] { return desk.logged("][kivo_lib][WARN] no tray icon: no StatusNotifierWatcher on the session bus\n"); }));
    ASSERT_TRUE(wait_until([&] { return desk.logged("pending UI action taken"); }));
    EXPECT_EQ(desk.registrations(), 0u);

    ASSERT_TRUE(desk.start_watcher()) << desk.error;
    ASSERT_TRUE(wait_until([&] { return desk.registrations() == 1u; })) << testing::slurp(desk.log());
    const TrayItem first = TrayItem::registered(desk, 0);
    EXPECT_EQ(first.tooltip(), "Kivo \u2014 idle");

    // The panel restarts: a new watcher, and the item registers with it.
    ASSERT_TRUE(desk.stop_watcher());
    ASSERT_TRUE(desk.start_watcher()) << desk.error;
    ASSERT_TRUE(wait_until([&] { return desk.registrations() == 2u; })) << testing::slurp(desk.log());
    const TrayItem again = TrayItem::registered(desk, 1);
    EXPECT_EQ(again.bus, first.bus);
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(again.tooltip(), "Kivo \u2014 idle");
    ASSERT_TRUE(wait_until([&] { return desk.count_logged("tray icon registered as ") == 2u; }));
    ASSERT_NO_FATAL_FAILURE(close_to_tray(desk, 1));
    ASSERT_TRUE(again.call("Activate", {"0", "0"}));
    EXPECT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    EXPECT_EQ(desk.count_logged("][kivo_lib][WARN] no tray icon: "), 1u) << "told once, before any watcher";

    EXPECT_TRUE(ends_on_sigterm(*app));
}

// On a desktop without a tray (no watcher on the bus) nothing could bring a hidden window back:
// minimising only minimises, closing quits, and the tray's notice is not sent, whatever the
// settings say. A watcher that appears brings the tray's behaviour back, and one that goes away
// takes it again.
TEST(Tray, WithoutATrayTheWindowIsNeverHidden) {
    testing::GtkSession session(1280, 720, true);
    ASSERT_TRUE(session.ok()) << session.error();
    Desk desk(false);
    ASSERT_TRUE(desk.error.empty()) << desk.error;
    desk.settings(R"({"closeToTray": true, "minimizeToTray": true})");
    auto app = desk.start();
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
    ASSERT_TRUE(wait_until(
        [&] { return desk.logged("][kivo_lib][WARN] no tray icon: no StatusNotifierWatcher on the session bus\n"); }));
    ASSERT_TRUE(wait_until([&] { return desk.logged("pending UI action taken"); }));
    const std::string id = kivo_window();

    // Minimised to the task bar: a second launch brings back the same window.
    run_text("xdotool", {"windowminimize", "--sync", id});
    ASSERT_TRUE(wait_until([] { return kivo_window().empty(); }));
    auto second = desk.start();
    EXPECT_TRUE(ended_with(*second, 0));
    EXPECT_TRUE(wait_until([&] { return kivo_window() == id; })) << testing::slurp(desk.log());
    EXPECT_FALSE(desk.logged("to the tray")) << testing::slurp(desk.log());
    EXPECT_EQ(desk.count_logged("][kivo_lib::window][INFO] window created\n"), 1u);
    EXPECT_FALSE(desk.note("Kivo is still running").has_value()) << "no tray to tell of";

    // A panel starts: minimising goes to the tray again, told once.
    ASSERT_TRUE(desk.start_watcher()) << desk.error;
    ASSERT_TRUE(wait_until([&] { return desk.tray_registered(); }));
    const TrayItem tray = TrayItem::registered(desk);
    // A minimise that reaches the window while it is still being shown from the second launch is
    // taken as part of that show on a busy machine; a person would minimise again.
    bool released = false;
    for (int attempt = 0; attempt < 3 && !released; ++attempt) {
        if (kivo_window().empty()) {  // only minimised: a second launch shows it again
            auto again = desk.start();
            EXPECT_TRUE(ended_with(*again, 0));
            ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));
        }
        run_text("xdotool", {"windowminimize", "--sync", kivo_window()});
        released = wait_until([&] { return desk.logged("][kivo_lib::window][INFO] window released to the tray\n"); },
                              std::chrono::seconds(15));
    }
    ASSERT_TRUE(released) << testing::slurp(desk.log());
    ASSERT_TRUE(wait_until([&] { return desk.note("Kivo is still running").has_value(); }));
    ASSERT_TRUE(tray.call("Activate", {"0", "0"}));
    ASSERT_TRUE(wait_until([] { return !kivo_window().empty(); }));

    // The panel ends: closing the window quits.
    ASSERT_TRUE(desk.stop_watcher());
    ASSERT_TRUE(wait_until([&] { return desk.logged("the tray's StatusNotifierWatcher went away"); }));
    run_text("xdotool", {"windowactivate", "--sync", kivo_window()});
    run_text("xdotool", {"key", "alt+F4"});
    EXPECT_TRUE(ended_with(*app, 0)) << testing::slurp(desk.log());
    EXPECT_TRUE(desk.logged("][kivo_lib::window][INFO] no tray icon to keep Kivo in: closing the window quits\n"));
    EXPECT_EQ(desk.count_logged("window released to the tray"), 1u);
    std::size_t told = 0;
    for (const auto& n : desk.notes()) told += n["summary"] == "Kivo is still running";
    EXPECT_EQ(told, 1u);
}

}  // namespace
}  // namespace kivo
