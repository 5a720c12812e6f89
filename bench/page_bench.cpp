// The program as a person meets it, on a private 1280x720 X screen with openbox and a session bus:
// - cold start: from starting `kivo` on a fresh HOME to the first frame of its page on the screen
//   (the window's pixels read back from the X server show the page's own drawing: text and icons
//   over the plain background the window has before the page paints; median of three starts);
// - the Capture view's web-process CPU while capturing (capture started on launch, a moving test
//   picture on the screen): the WebKit web process's ticks over ten seconds, as a share of one core;
// - click-to-clip-saved through the real page (WebKit's WebDriver clicks the save button; from the
//   click reaching the page to the "Clip saved" toast) against the engine's save_clip called in
//   this process on the same screen, picture and settings.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/proc_table.hpp"
#include "core/base/process.hpp"
#include "core/engine/engine.hpp"
#include "testing/gtk_session.hpp"
#include "testing/temp_dir.hpp"

// Xlib last: its macros (Status, None, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace kivo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kStarts = 3;
constexpr unsigned kClipSeconds = 10;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool tracing() { return std::getenv("KIVO_BENCH_TRACE") != nullptr; }

// KIVO_BENCH_ONLY=start|cpu|save runs one part.
bool wanted(const char* part) {
    const char* only = std::getenv("KIVO_BENCH_ONLY");
    return !only || !*only || std::string(only) == part;
}

// ---- the window's pixels ---------------------------------------------------------------------

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::string window_name(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, net_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

// The viewable top-level window titled "Kivo", from the window manager's client list.
std::optional<Window> kivo_window(Display* display) {
    Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 1024, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::optional<Window> found;
    const auto* windows = reinterpret_cast<const Window*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) {
        if (window_name(display, windows[i]) != "Kivo") continue;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, windows[i], &attributes) && attributes.map_state == IsViewable)
            found = windows[i];
    }
    XFree(data);
    return found;
}

// How many different colours the top band of the window holds (the page's title bar and the head
// of its sidebar; a band keeps the read-back light on the X server the program shares). Before the
// page paints the window is its plain background colour; the page's text and icons bring dozens
// (anti-aliasing).
int window_colours(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 16 || attributes.height < 16) return 0;
    const int band = std::min(attributes.height, 96);
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, band, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::unordered_set<unsigned long> colours;
    for (int y = 0; y < band; ++y)
        for (int x = 0; x < attributes.width; x += 2) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return static_cast<int>(colours.size());
}

// The page counts as drawn once the window shows this many colours.
constexpr int kDrawnColours = 24;

// ---- the program -----------------------------------------------------------------------------

struct Program {
    testing::TempDir home{"kivo-bench-page"};
    std::unique_ptr<Child> child;

    fs::path config_dir() const { return home / "config" / "io.kivo.app"; }
    fs::path log_file() const { return home / "data" / "io.kivo.app" / "logs" / "Kivo.log"; }

    void write_config(const std::string& name, const std::string& text) const {
        fs::create_directories(config_dir());
        std::ofstream(config_dir() / name) << text;
    }

    void start() {
        Command command(KIVO_BINARY);
        command.set_env("HOME", home.path().string());
        command.set_env("XDG_CONFIG_HOME", (home / "config").string());
        command.set_env("XDG_CACHE_HOME", (home / "cache").string());
        command.set_env("XDG_DATA_HOME", (home / "data").string());
        command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
        command.out = Stdio::Null;
        command.err = Stdio::Null;
        auto spawned = Child::spawn(command);
        bench::check(spawned.ok(), "starting kivo");
        child = std::move(*spawned);
    }

    void stop() {
        if (!child) return;
        child->signal(SIGTERM);
        if (!child->wait_for(std::chrono::seconds(20))) child->kill();
        child.reset();
    }
    ~Program() { stop(); }
};

// Milliseconds from `start` until the page's first frame is on the screen; negative after 60 s.
double wait_for_first_frame(Display* display, Clock::time_point start) {
    int last = -1;
    while (ms_since(start) < 60000) {
        if (auto window = kivo_window(display)) {
            const int colours = window_colours(display, *window);
            if (tracing() && colours != last) std::fprintf(stderr, "%8.0f ms: %d colours\n", ms_since(start), colours);
            last = colours;
            if (colours >= kDrawnColours) return ms_since(start);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void cold_start(Display* display) {
    std::vector<double> firsts;
    for (int run = 0; run < kStarts; ++run) {
        Program program;
        const auto start = Clock::now();
        program.start();
        const double first = wait_for_first_frame(display, start);
        bench::check(first >= 0, "the page's first frame");
        firsts.push_back(first);
        program.stop();
    }
    std::printf("kivo_cold_start_first_frame: %.0f ms\n", bench::median(firsts));
}

// ---- CPU while capturing ---------------------------------------------------------------------

long long web_process_ticks(pid_t root) {
    const auto all = bench::processes();
    long long ticks = 0;
    for (const auto& [pid, info] : all)
        if (info.name.starts_with("WebKitWebProces") && bench::descends_from(all, pid, root)) ticks += info.ticks;
    return ticks;
}

bool capturing(pid_t root) {
    const auto all = bench::processes();
    for (const auto& [pid, info] : all)
        if (info.name == "ffmpeg" && bench::descends_from(all, pid, root))
            for (const auto& arg : bench::cmdline(pid))
                if (arg == "x11grab") return true;
    return false;
}

void capture_view_cpu(Display* display) {
    auto picture = bench::play_moving_picture(kWidth, kHeight, 30);
    Program program;
    program.write_config("app-settings.json", R"({"startCaptureOnLaunch": true})");
    const auto start = Clock::now();
    program.start();
    bench::check(wait_for_first_frame(display, start) >= 0, "the page's first frame");
    const pid_t pid = program.child->pid();
    while (!capturing(pid) && ms_since(start) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bench::check(capturing(pid), "capture started on launch");
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the page settles on the running capture

    const long long hz = ::sysconf(_SC_CLK_TCK);
    const long long before = web_process_ticks(pid);
    const auto measured = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long long used = web_process_ticks(pid) - before;
    const double seconds = ms_since(measured) / 1000.0;
    std::printf("capture_view_web_process_cpu: %.2f %%\n",
                100.0 * static_cast<double>(used) / static_cast<double>(hz) / seconds);
    program.stop();
    if (picture) {
        picture->signal(SIGTERM);
        picture->wait_for(std::chrono::seconds(5));
    }
}

// ---- click to clip saved ---------------------------------------------------------------------

// The page's figure, from the driver script on a screen of its own.
std::optional<double> page_click_to_saved() {
    Command command("dbus-run-session", {"--", "/usr/bin/python3", PAGE_SAVE_SCRIPT, KIVO_BINARY,
                                         std::to_string(kClipSeconds)});
    command.out = Stdio::Pipe;
    auto ran = run_to_completion(std::move(command), std::chrono::minutes(5));
    if (!ran.ok()) {
        std::fprintf(stderr, "the page's save run failed: %s\n", ran.error().message().c_str());
        return std::nullopt;
    }
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("page_click_to_clip_saved: ")) return std::stod(line.substr(26));
    std::fprintf(stderr, "the page's save run printed no figure:\n%s\n", ran->out.c_str());
    return std::nullopt;
}

// save_clip in this process, capturing this screen with the program's default settings.
double in_process_save() {
    auto picture = bench::play_moving_picture(kWidth, kHeight, 30);
    testing::TempDir dir("kivo-bench-save");
    ::setenv("KIVO_NO_AUDIO_DEVICES", "1", 1);
    Settings settings;
    settings.clipSeconds = kClipSeconds;
    settings.libraryDir = dir / "library";
    EngineConfig config;
    config.data_dir = dir / "config";
    config.cache_dir = dir / "cache";
    config.settings = settings;
    auto engine = Engine::create(std::move(config));
    bench::check(engine->start().ok(), "starting capture in this process");
    const auto started = Clock::now();
    while (engine->status().buffered_seconds < kClipSeconds + 2 && ms_since(started) < 90000)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> saves;
    for (int run = 0; run < kStarts; ++run) {
        const auto start = Clock::now();
        auto item = engine->save_clip();
        bench::check(item.ok(), "save_clip");
        saves.push_back(ms_since(start));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    (void)engine->stop(std::nullopt);
    if (picture) {
        picture->signal(SIGTERM);
        picture->wait_for(std::chrono::seconds(5));
    }
    return bench::median(saves);
}

}  // namespace

int main() {
    testing::GtkSession session(kWidth, kHeight, true);
    bench::check(session.ok(), "the X server, window manager and session bus");
    Display* display = XOpenDisplay(session.display().c_str());
    bench::check(display != nullptr, "opening the display");
    XSetErrorHandler(ignore_x_errors);

    if (wanted("start")) cold_start(display);
    if (wanted("cpu")) capture_view_cpu(display);
    if (wanted("save")) {
        const double here = in_process_save();
        std::printf("save_clip_in_process: %.0f ms\n", here);
        if (auto page = page_click_to_saved()) {
            std::printf("page_click_to_clip_saved: %.0f ms\n", *page);
            std::printf("page_click_to_clip_saved_vs_save_clip: %.2f x\n", *page / here);
        }
    }
    XCloseDisplay(display);
    std::fflush(nullptr);
    ::_exit(0);
}
