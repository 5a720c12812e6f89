// The program as a person meets it, on a private 1280x720 X screen with openbox and a session bus:
// - cold start: from starting `kivo` to the first frame of its page on the screen (the window's
//   pixels read back from the X server show the page's own drawing: text and icons over the plain
//   background the window has before the page paints) and to its page loaded (the page asks for
//   its pending action), against a bare shell window in a process of its own loading the same page
//   table (bare_page_window: first frame the same way, loaded when WebKit says so); the two take
//   turns, medians of five starts each (KIVO_BENCH_STARTS). The program starts on a home it has run in before (its
//   FFmpeg report is on disk), as every start but the very first. The window's mapping (viewable on
//   the X server) is timed for both too. With KIVO_BENCH_TRACE each start prints its own marks
//   (KIVO_START_MARKS: set-up steps, the page's files asked for, its commands) beside the screen's;
// - the Capture view's web-process CPU while capturing (capture started on launch, a moving test
//   picture on the screen): the WebKit web process's ticks over ten seconds, as a share of one core;
//   and the same with the view shown and capture off;
// - click-to-clip-saved through the real page (WebKit's WebDriver clicks the save button; from the
//   click reaching the page to the "Clip saved" toast) against the engine's save_clip called in
//   this process with the same settings and picture, the two taking turns at the same segment
//   phase (median of seven saves each; KIVO_BENCH_SAVES sets another count).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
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
#undef Status  // Xlib's name for int; the engine's status event is meant below

using namespace kivo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Starts of each kind in the cold start (KIVO_BENCH_STARTS).
const int kStarts = static_cast<int>(bench::env_number("KIVO_BENCH_STARTS", 5));
constexpr unsigned kClipSeconds = 10;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool tracing() { return std::getenv("KIVO_BENCH_TRACE") != nullptr; }

// The file a traced start writes its marks to (KIVO_START_MARKS), emptied before each start.
fs::path marks_file() { return fs::temp_directory_path() / ("kivo-bench-marks-" + std::to_string(::getpid())); }

void set_marks(Command& command) {
    if (!tracing()) return;
    std::error_code ec;
    fs::remove(marks_file(), ec);
    command.set_env("KIVO_START_MARKS", marks_file().string());
}

// A traced start's marks, in ms from `start` (the marks are on the same monotonic clock).
void print_marks(const char* who, Clock::time_point start) {
    if (!tracing()) return;
    const double origin = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
    std::istringstream lines(testing::slurp(marks_file()));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        double at = 0;
        std::string what;
        fields >> at;
        std::getline(fields, what);
        std::fprintf(stderr, "%s %8.1f ms:%s\n", who, at - origin, what.c_str());
    }
}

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
    if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) != Success ||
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
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 16 || attributes.height < 16)
        return 0;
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
        set_marks(command);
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

// Whether a line "loaded" has come on the pipe (read without waiting).
bool said_loaded(int fd, std::string& buffer) {
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0) {
        char chunk[256];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return buffer.find("loaded\n") != std::string::npos;
}

struct StartFigures {
    double mapped = -1;
    double first_frame = -1;
    double loaded = -1;
};

// Polls the screen until the first frame and `loaded()` (both from `start`); -1 for what did not
// come within 60 s.
StartFigures watch_start(Display* display, Clock::time_point start, const std::function<bool()>& loaded) {
    StartFigures figures;
    int last = -1;
    while ((figures.first_frame < 0 || figures.loaded < 0) && ms_since(start) < 60000) {
        if (figures.first_frame < 0) {
            if (auto window = kivo_window(display)) {
                if (figures.mapped < 0) figures.mapped = ms_since(start);
                const int colours = window_colours(display, *window);
                if (tracing() && colours != last)
                    std::fprintf(stderr, "%8.0f ms: %d colours\n", ms_since(start), colours);
                last = colours;
                if (colours >= kDrawnColours) figures.first_frame = ms_since(start);
            }
        }
        if (figures.loaded < 0 && loaded()) figures.loaded = ms_since(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return figures;
}

StartFigures start_bare(Display* display) {
    Command command(BARE_PAGE_WINDOW);
    command.out = Stdio::Pipe;
    command.err = Stdio::Null;
    set_marks(command);
    const auto start = Clock::now();
    auto spawned = Child::spawn(command);
    bench::check(spawned.ok(), "starting the bare page window");
    std::unique_ptr<Child> bare = std::move(*spawned);
    std::string said;
    const int fd = bare->stdout_pipe().get();
    const StartFigures figures = watch_start(display, start, [&] { return said_loaded(fd, said); });
    bare->signal(SIGTERM);
    if (!bare->wait_for(std::chrono::seconds(20))) bare->kill();
    print_marks("bare", start);
    if (tracing())
        std::fprintf(stderr, "bare: mapped %.0f, first frame %.0f, loaded %.0f ms\n", figures.mapped,
                     figures.first_frame, figures.loaded);
    return figures;
}

StartFigures start_kivo(Display* display, Program& program) {
    const auto start = Clock::now();
    program.start();
    const StartFigures figures = watch_start(display, start, [&] {
        return testing::slurp(program.log_file()).find("pending UI action taken") != std::string::npos;
    });
    program.stop();
    print_marks("kivo", start);
    if (tracing())
        std::fprintf(stderr, "kivo: mapped %.0f, first frame %.0f, loaded %.0f ms\n", figures.mapped,
                     figures.first_frame, figures.loaded);
    // The next start logs into the same file.
    std::error_code ec;
    fs::remove(program.log_file(), ec);
    return figures;
}

void cold_start(Display* display) {
    Program program;
    // A first start, not measured, leaves the FFmpeg report on disk as any earlier run would.
    start_kivo(display, program);
    std::vector<double> kivo_mapped, kivo_first, kivo_loaded, bare_mapped, bare_first, bare_loaded;
    for (int run = 0; run < kStarts; ++run) {
        // Turns alternate which of the two starts first.
        for (int turn = 0; turn < 2; ++turn) {
            if ((run + turn) % 2 == 0) {
                const StartFigures f = start_bare(display);
                bench::check(f.first_frame >= 0 && f.loaded >= 0, "the bare page's first frame and load");
                bare_mapped.push_back(f.mapped);
                bare_first.push_back(f.first_frame);
                bare_loaded.push_back(f.loaded);
            } else {
                const StartFigures f = start_kivo(display, program);
                bench::check(f.first_frame >= 0 && f.loaded >= 0, "the program's first frame and page load");
                kivo_mapped.push_back(f.mapped);
                kivo_first.push_back(f.first_frame);
                kivo_loaded.push_back(f.loaded);
            }
        }
    }
    std::printf("bare_page_window_mapped: %.0f ms\n", bench::median(bare_mapped));
    std::printf("bare_page_first_frame: %.0f ms\n", bench::median(bare_first));
    std::printf("bare_page_loaded: %.0f ms\n", bench::median(bare_loaded));
    std::printf("kivo_cold_start_window_mapped: %.0f ms\n", bench::median(kivo_mapped));
    std::printf("kivo_cold_start_first_frame: %.0f ms\n", bench::median(kivo_first));
    std::printf("kivo_cold_start_page_loaded: %.0f ms\n", bench::median(kivo_loaded));
    std::printf("kivo_cold_start_first_frame_vs_bare_page: %.2f x\n",
                bench::median(kivo_first) / bench::median(bare_first));
    std::fflush(stdout);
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

// The web process's share of one core over ten seconds.
double web_process_cpu(pid_t pid) {
    const long long hz = ::sysconf(_SC_CLK_TCK);
    const long long before = web_process_ticks(pid);
    const auto measured = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long long used = web_process_ticks(pid) - before;
    const double seconds = ms_since(measured) / 1000.0;
    return 100.0 * static_cast<double>(used) / static_cast<double>(hz) / seconds;
}

void capture_view_cpu(Display* display) {
    auto picture = bench::play_moving_picture(kWidth, kHeight, 30);
    {
        // Idle: the Capture view shown, capture off.
        Program program;
        const auto start = Clock::now();
        program.start();
        bench::check(wait_for_first_frame(display, start) >= 0, "the page's first frame");
        // The page settles: its first loads, the other views' scripts fetched while idle.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::printf("idle_view_web_process_cpu: %.2f %%\n", web_process_cpu(program.child->pid()));
        std::fflush(stdout);
        program.stop();
    }
    Program program;
    program.write_config("app-settings.json", R"({"startCaptureOnLaunch": true})");
    const auto start = Clock::now();
    program.start();
    bench::check(wait_for_first_frame(display, start) >= 0, "the page's first frame");
    const pid_t pid = program.child->pid();
    while (!capturing(pid) && ms_since(start) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bench::check(capturing(pid), "capture started on launch");
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the page settles on the running capture
    std::printf("capture_view_web_process_cpu: %.2f %%\n", web_process_cpu(pid));
    program.stop();
    if (picture) {
        picture->signal(SIGTERM);
        picture->wait_for(std::chrono::seconds(5));
    }
}

// ---- click to clip saved ---------------------------------------------------------------------
//
// The two sides run side by side and take turns, so both meet the same load on a shared machine:
// the program driven through its page (bench/page_save.py, on a screen of its own) and an engine
// in this process with the program's default settings, each capturing the same moving picture.
// A save waits for the segment in which its request falls to close, anything up to a segment's
// length; so both sides ask at the same phase: the page's save is clicked right after the page
// receives a status event (sent when a segment closes), and the in-process save is asked that
// long after this engine's next status event.

// Lines from the driver's standard output, with a deadline for each.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    std::optional<std::string> next(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// The engine's status events (one per closed segment), counted.
struct StatusClock {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t count = 0;

    void seen() {
        {
            std::lock_guard guard(lock);
            ++count;
        }
        changed.notify_all();
    }
    // Waits for the next status event; false after 5 s without one.
    bool next() {
        std::unique_lock guard(lock);
        const std::uint64_t before = count;
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return count != before; });
    }
};

void click_to_clip_saved() {
    const unsigned saves = bench::env_number("KIVO_BENCH_SAVES", 7);

    // This process's side: the program's default settings but for the clip length the page sets.
    auto picture = bench::play_moving_picture(kWidth, kHeight, 25);  // the driver's picture rate
    testing::TempDir dir("kivo-bench-save");
    ::setenv("KIVO_NO_AUDIO_DEVICES", "1", 1);
    Settings settings = default_settings();
    settings.clipSeconds = kClipSeconds;
    settings.libraryDir = dir / "library";
    normalize_settings(settings);
    auto status = std::make_shared<StatusClock>();
    EngineConfig config;
    config.data_dir = dir / "config";
    config.cache_dir = dir / "cache";
    config.settings = settings;
    config.event_sink = [status](EngineEvent event) {
        if (std::holds_alternative<EngineEvent::Status>(event.event)) status->seen();
    };
    auto engine = Engine::create(std::move(config));
    bench::check(engine->start().ok(), "starting capture in this process");

    // The page's side.
    Command command("dbus-run-session",
                    {"--", "/usr/bin/python3", PAGE_SAVE_SCRIPT, KIVO_BINARY, std::to_string(kClipSeconds)});
    command.in = Stdio::Pipe;
    command.out = Stdio::Pipe;
    auto spawned = Child::spawn(command);
    bench::check(spawned.ok(), "starting the page's save driver");
    std::unique_ptr<Child> driver = std::move(*spawned);
    UniqueFd to_driver = std::move(driver->stdin_pipe());
    LineReader from_driver(driver->stdout_pipe().get());
    auto expect = [&](std::string_view head) -> std::string {
        for (;;) {
            auto line = from_driver.next(std::chrono::minutes(3));
            bench::check(line.has_value(), "the page's save driver (it ended or fell silent)");
            if (tracing()) std::fprintf(stderr, "driver: %s\n", line->c_str());
            if (line->starts_with(head)) return line->substr(head.size());
        }
    };
    expect("ready");

    const auto started = Clock::now();
    while (engine->status().buffered_seconds < kClipSeconds + 2 && ms_since(started) < 90000)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<double> page, here;
    for (unsigned run = 0; run < saves; ++run) {
        const std::string ask = "save\n";
        bench::check(::write(to_driver.get(), ask.data(), ask.size()) == static_cast<ssize_t>(ask.size()),
                     "asking the driver for a save");
        double took = 0, phase = 0;
        std::istringstream(expect("saved ")) >> took >> phase;
        page.push_back(took);

        bench::check(status->next(), "a status event from the engine in this process");
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase));
        const auto start = Clock::now();
        auto item = engine->save_clip();
        bench::check(item.ok(), "save_clip");
        here.push_back(ms_since(start));
        if (tracing())
            std::fprintf(stderr, "save %u: page %.0f ms, in process %.0f ms, phase %.0f ms\n", run + 1, took,
                         here.back(), phase);
    }
    to_driver.reset();  // the end of its input ends the driver
    if (!driver->wait_for(std::chrono::seconds(60))) driver->kill();
    (void)engine->stop(std::nullopt);
    if (picture) {
        picture->signal(SIGTERM);
        picture->wait_for(std::chrono::seconds(5));
    }

    const double page_median = bench::median(page);
    const double here_median = bench::median(here);
    std::printf("save_clip_in_process: %.0f ms\n", here_median);
    std::printf("page_click_to_clip_saved: %.0f ms\n", page_median);
    std::printf("page_click_to_clip_saved_vs_save_clip: %.2f x\n", page_median / here_median);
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
    if (wanted("save")) click_to_clip_saved();
    XCloseDisplay(display);
    std::fflush(nullptr);
    ::_exit(0);
}
