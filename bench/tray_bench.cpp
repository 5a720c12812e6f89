// Living in the tray, on a private 1280x720 X screen with openbox, a private session bus, the test
// notification server and status-notifier watcher, and a moving test picture:
// - the memory of the program and its WebKit processes with the window shown, then released;
// - capture at 30 fps with the window released, over KIVO_BENCH_SECONDS (60 by default): the CPU
//   of the program's own threads (FFmpeg and other children left out) as a share of one core, and
//   the program with all its children against a bare FFmpeg run with the same arguments;
// - an engine event to its notification at the notification server and to the real page's event
//   dispatch, through the real pump over a shell with window "main" in this process (medians).
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/program/event_pump.hpp"
#include "apps/desktop/program/shell_app_handle.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/page_files.hpp"
#include "apps/desktop/shell/shell.hpp"
#include "bench/bench_util.hpp"
#include "bench/proc_table.hpp"
#include "core/base/process.hpp"
#include "testing/gtk_session.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::string output_of(const std::string& program, std::vector<std::string> args) {
    auto ran = run_to_completion(Command(program, std::move(args)), std::chrono::seconds(20));
    return ran.ok() ? ran->out : std::string();
}

bool wait_until(const std::function<bool()>& done, int seconds = 60) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

using bench::cmdline;
using bench::descends_from;
using bench::processes;
using bench::ProcInfo;

// The program and its descendants, FFmpeg counted or not.
struct Tree {
    long long ticks = 0, rss_kib = 0;
};
Tree tree(pid_t root, bool with_ffmpeg) {
    auto all = processes();
    Tree out;
    for (const auto& [pid, info] : all) {
        if (!descends_from(all, pid, root)) continue;
        if (!with_ffmpeg && info.name == "ffmpeg") continue;
        out.ticks += info.ticks;
        out.rss_kib += info.rss_kib;
    }
    return out;
}

long long own_ticks(pid_t pid) { return processes()[pid].ticks; }

pid_t ffmpeg_child(pid_t parent) {
    for (const auto& [pid, info] : processes())
        if (info.parent == parent && info.name == "ffmpeg") return pid;
    return 0;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The same capture command line run bare in a folder of its own, its CPU over the same time.
double bare_ffmpeg_cpu(const std::vector<std::string>& args, std::chrono::seconds window) {
    testing::TempDir dir("kivo-bench-tray-bare");
    bench::check(!args.empty(), "the capture's arguments");
    Command command(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
    command.cwd = dir.path();
    command.in = Stdio::Pipe;
    command.out = Stdio::Null;
    command.err = Stdio::Null;
    auto child = Child::spawn(command);
    bench::check(child.ok(), "starting the bare FFmpeg");
    bench::check(wait_until(
                     [&] {
                         std::error_code ec;
                         return fs::exists(dir / "seg_00000000.ts") && fs::file_size(dir / "seg_00000000.ts", ec) > 0;
                     },
                     20),
                 "the bare FFmpeg's first segment");
    const long long hz = ::sysconf(_SC_CLK_TCK);
    auto start = Clock::now();
    long long before = own_ticks((*child)->pid());
    std::this_thread::sleep_for(window);
    long long used = own_ticks((*child)->pid()) - before;
    double seconds = seconds_between(start, Clock::now());
    (*child)->kill();
    (*child)->wait();
    return static_cast<double>(used) / static_cast<double>(hz) / seconds;
}

// Watches the page's events (the shell's observer hook, switched on for this run) so each
// "plova://event" is told back as command "bench_seen" as it reaches the page's listeners.
constexpr char kWatchEvents[] = R"(
const post = (message) => window.__kivo.invoke(message.cmd, message.args);
window.__kivo.observe((event) => {
  if (event === 'plova://event') post({cmd: 'bench_seen'});
});
post({cmd: 'plugin:event|listen', args: {event: 'plova://event'}}).then(() => post({cmd: 'bench_ready'}));
)";

struct Latencies {
    std::vector<double> notification, page;
    int missed = 0;
};

// Engine events sent into the real pump in this process, over a shell with window "main" and the
// real page: milliseconds to the notification recorded by the server and to the page's dispatch.
Latencies event_latencies(const fs::path& notes, int rounds) {
    bool ready = false, seen = false;
    Clock::time_point seen_at;
    shell::ShellOptions options;
    options.context = shell::build_context(shell::embedded_page_files());
    options.handle_signals = false;
    options.observable_events = true;
    options.invoke = [&](shell::Invocation& call) {
        if (call.name == "bench_seen") {
            seen_at = Clock::now();
            seen = true;
        } else if (call.name == "bench_ready") {
            ready = true;
        } else {
            return false;
        }
        call.responder.ok(nullptr);
        return true;
    };
    auto shell = shell::Shell::create(std::move(options));
    bench::check(shell->create_window(*shell->context().window("main")).ok(), "the window");
    gtk_widget_show(GTK_WIDGET(shell->gtk_window("main")));
    bool loaded = false;
    g_signal_connect(shell->web_view("main"), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded);
    const auto iterate_until = [](const std::function<bool()>& done, double limit_ms) {
        auto start = Clock::now();
        while (!done() && std::chrono::duration<double, std::milli>(Clock::now() - start).count() < limit_ms)
            g_main_context_iteration(nullptr, FALSE);
        return done();
    };
    bench::check(iterate_until([&] { return loaded; }, 60000), "the page loaded");
    // The page's own start-up listens come first.
    iterate_until([] { return false; }, 3000);
    webkit_web_view_call_async_javascript_function(shell->web_view("main"), kWatchEvents, -1, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
    bench::check(iterate_until([&] { return ready; }, 20000), "the page listening");

    auto app = std::make_shared<ShellAppHandle>(shell);
    auto [sender, receiver] = make_channel<EngineEvent>();
    std::thread pump(event_pump, std::move(receiver), app);
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    bench::check(watch >= 0 && ::inotify_add_watch(watch, notes.c_str(), IN_MODIFY) >= 0, "watching the notes");
    Latencies out;
    char buffer[4096];
    for (int i = 0; i < rounds; ++i) {
        LibraryItem item;
        item.title = "Clip " + std::to_string(i);
        item.duration_seconds = 30;
        seen = false;
        bool noted = false;
        Clock::time_point noted_at;
        auto start = Clock::now();
        sender.send(EngineEvent{EngineEvent::ClipSaved{item}});
        const bool both = iterate_until(
            [&] {
                if (!noted && ::read(watch, buffer, sizeof buffer) > 0) {
                    noted = true;
                    noted_at = Clock::now();
                }
                return noted && seen;
            },
            10000);
        if (!both) {
            ++out.missed;
            continue;
        }
        out.notification.push_back(std::chrono::duration<double, std::milli>(noted_at - start).count());
        out.page.push_back(std::chrono::duration<double, std::milli>(seen_at - start).count());
        // The page's work for the last event is done before the next.
        iterate_until([] { return false; }, 250);
        while (::read(watch, buffer, sizeof buffer) > 0) {}
    }
    { auto gone = std::move(sender); }
    pump.join();
    ::close(watch);
    return out;
}

}  // namespace

int main() {
    int seconds = 60;
    if (const char* given = std::getenv("KIVO_BENCH_SECONDS"); given && std::atoi(given) > 0)
        seconds = std::atoi(given);
    const std::chrono::seconds window(seconds);

    testing::GtkSession session(1280, 720, true);
    bench::check(session.ok(), "the X server, window manager and session bus");
    testing::TempDir home("kivo-bench-tray");
    auto watcher =
        testing::spawn_until_line(Command("/usr/bin/python3", {FAKE_SNI_WATCHER, (home / "items.txt").string()}));
    bench::check(watcher.ok(), "the status-notifier watcher");
    auto notifier = testing::spawn_until_line(
        Command("/usr/bin/python3", {FAKE_NOTIFICATIONS, (home / "notes.jsonl").string(), "body", "body-markup"}));
    bench::check(notifier.ok(), "the notification server");
    const auto player = bench::play_moving_picture(1280, 720, 30);

    // Capture on launch at 30 fps with the buffer on disk, so a bare FFmpeg can run the very same
    // command line; the window goes to the tray when closed.
    home.write("config/io.kivo.app/settings.json", R"({"fps": 30, "bufferStorage": "disk", "systemAudio": false})");
    home.write("config/io.kivo.app/app-settings.json", R"({"closeToTray": true, "startCaptureOnLaunch": true})");
    fs::create_directories(home / "run");
    Command command(KIVO_BINARY);
    command.set_env("HOME", home.path().string());
    command.set_env("XDG_CONFIG_HOME", (home / "config").string());
    command.set_env("XDG_CACHE_HOME", (home / "cache").string());
    command.set_env("XDG_DATA_HOME", (home / "data").string());
    command.set_env("XDG_RUNTIME_DIR", (home / "run").string());
    command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
    command.out = Stdio::Null;
    command.err = Stdio::Null;
    auto started = Child::spawn(command);
    bench::check(started.ok(), "starting kivo");
    auto& app = *started;
    const pid_t pid = app->pid();
    const fs::path log = home / "data" / "io.kivo.app" / "logs" / "Kivo.log";
    const auto logged = [&](const std::string& text) { return testing::slurp(log).find(text) != std::string::npos; };

    bench::check(wait_until([&] { return logged("pending UI action taken"); }), "the page loaded");
    bench::check(wait_until([&] { return logged("tray icon registered as "); }), "the tray icon registered");
    bench::check(wait_until([&] { return ffmpeg_child(pid) != 0; }), "capture started");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Tree shown = tree(pid, false);

    std::string id = output_of("xdotool", {"search", "--onlyvisible", "--name", "^Kivo$"});
    id = id.substr(0, id.find('\n'));
    output_of("xdotool", {"windowactivate", "--sync", id});
    output_of("xdotool", {"key", "alt+F4"});
    bench::check(wait_until([&] { return logged("window released to the tray\n"); }), "the window released");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Tree released = tree(pid, false);
    std::printf("tray_rss_window_shown: %.1f MiB\n", static_cast<double>(shown.rss_kib) / 1024.0);
    std::printf("tray_rss_window_released: %.1f MiB\n", static_cast<double>(released.rss_kib) / 1024.0);

    // Capture with the window released.
    const pid_t ffmpeg = ffmpeg_child(pid);
    bench::check(ffmpeg != 0, "the capture's FFmpeg");
    const std::vector<std::string> args = cmdline(ffmpeg);
    const long long hz = ::sysconf(_SC_CLK_TCK);
    auto start = Clock::now();
    const long long own0 = own_ticks(pid);
    const long long all0 = tree(pid, true).ticks;
    std::this_thread::sleep_for(window);
    const long long own = own_ticks(pid) - own0;
    const long long all = tree(pid, true).ticks - all0;
    const double elapsed = seconds_between(start, Clock::now());
    bench::check(ffmpeg_child(pid) == ffmpeg, "one capture throughout");
    const double own_share = static_cast<double>(own) / static_cast<double>(hz) / elapsed;
    const double all_share = static_cast<double>(all) / static_cast<double>(hz) / elapsed;

    app->signal(SIGTERM);
    bench::check(app->wait_for(std::chrono::seconds(30)).has_value(), "kivo ending");

    const double bare_share = bare_ffmpeg_cpu(args, window);
    std::printf("tray_capture_window: %d s\n", seconds);
    std::printf("tray_capture_own_threads_cpu: %.2f %%\n", 100.0 * own_share);
    std::printf("tray_capture_with_ffmpeg_cpu: %.1f %%\n", 100.0 * all_share);
    std::printf("tray_capture_bare_ffmpeg_cpu: %.1f %%\n", 100.0 * bare_share);
    std::printf("tray_capture_vs_bare_ffmpeg: %.3f ratio\n", all_share / bare_share);

    shell::init_stdout_logging();
    spdlog::set_level(spdlog::level::err);
    bench::check(gtk_init_check(nullptr, nullptr), "GTK");
    Latencies latencies = event_latencies(home / "notes.jsonl", 40);
    bench::check(!latencies.notification.empty(), "events told both ways");
    std::printf("tray_event_to_notification_p50: %.2f ms\n", bench::median(latencies.notification));
    std::printf("tray_event_to_page_listener_p50: %.2f ms\n", bench::median(latencies.page));
    std::printf("tray_events_missed: %d events\n", latencies.missed);

    notifier->child->signal(SIGTERM);
    watcher->child->signal(SIGTERM);
    std::fflush(nullptr);
    ::_exit(0);
}
