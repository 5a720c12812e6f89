// Cold start of the program under a private X server with openbox: to window "Kivo" mapped and to
// the page loaded (the page asks for its pending action as it starts), against a bare window of
// the shell loading the same page table in this process; then the program's idle CPU (with its
// web processes) while the window is shown.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell.hpp"
#include "bench/bench_util.hpp"
#include "bench/proc_table.hpp"
#include "core/base/process.hpp"
#include "testing/app_fixture.hpp"
#include "testing/gtk_session.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A run that fails gives the same empty text as one that prints nothing. The polling loop in main
// takes both as not there yet.
std::string output_of(const std::string& program, std::vector<std::string> args) {
    auto ran = run_to_completion(Command(program, std::move(args)), std::chrono::seconds(10));
    return ran.ok() ? ran->out : std::string();
}

// CPU ticks of a process and all its descendants.
long long tree_ticks(pid_t root) {
    // One reading of the process table serves the whole sum, so parents and children are matched
    // within the same picture. A process that ends between two calls is missing from the second
    // sum, so a difference is exact only while the tree stays the same.
    const auto all = bench::processes();
    long long total = 0;
    for (const auto& [pid, info] : all)
        if (bench::descends_from(all, pid, root)) total += info.ticks;
    return total;
}

}  // namespace

int main() {
    testing::GtkSession session(1920, 1040, true);
    bench::check(session.ok(), "the X server, window manager and session bus");

    // The bare shell window with the same table, in this process.
    shell::init_stdout_logging();
    spdlog::set_level(spdlog::level::warn);
    bench::check(gtk_init_check(nullptr, nullptr), "GTK");
    {
        // The clock starts before the options are built, so making the page table and the shell
        // counts towards both bare figures.
        auto start = Clock::now();
        shell::ShellOptions options;
        options.context = shell::build_context(shell::embedded_page_files());
        options.handle_signals = false;
        auto bare = shell::Shell::create(std::move(options));
        bench::check(bare->create_window(*bare->context().window("main")).ok(), "the bare window");
        GtkWindow* window = bare->gtk_window("main");
        gtk_widget_show(GTK_WIDGET(window));
        bool loaded = false;
        g_signal_connect(bare->web_view("main"), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        // -1 stands for not seen yet. The loop waits for the load alone, so -1 is also what gets
        // printed if the window was not seen mapped by then.
        double mapped = -1;
        while (!loaded && ms_since(start) < 60000) {
            // Does not block, so the mapped state is looked at after every turn and the short
            // sleep below sets how finely it is timed.
            g_main_context_iteration(nullptr, FALSE);
            if (mapped < 0 && gtk_widget_get_mapped(GTK_WIDGET(window))) mapped = ms_since(start);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::printf("bare_window_mapped: %.0f ms\n", mapped);
        std::printf("bare_window_page_loaded: %.0f ms\n", ms_since(start));
        bare->destroy_window("main");
        // Gives the closing window 50 turns to finish its pending work while loaded, which the
        // signal handler writes to, is still in scope.
        for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    }

    testing::ProgramHome home(KIVO_BINARY, "kivo-bench-home");
    Command command = home.command();
    auto log = home.log();

    // Taken before the spawn, so creating the process is part of the cold start.
    auto start = Clock::now();
    auto app = Child::spawn(command);
    bench::check(app.ok(), "starting kivo");
    double mapped = -1, loaded = -1;
    // Each mark is polled until it is found and then left alone. After 60 seconds the loop gives
    // up, and a mark not reached stays -1.
    while (ms_since(start) < 60000 && (mapped < 0 || loaded < 0)) {
        // The anchors match the whole title, not a longer one that contains it. Each try starts a
        // process, so the figure is no finer than one xdotool run plus the 5 ms sleep.
        if (mapped < 0 && !output_of("xdotool", {"search", "--onlyvisible", "--name", "^Kivo$"}).empty())
            mapped = ms_since(start);
        if (loaded < 0 && testing::slurp(log).find("pending UI action taken") != std::string::npos)
            loaded = ms_since(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("kivo_cold_start_window_mapped: %.0f ms\n", mapped);
    std::printf("kivo_cold_start_page_loaded: %.0f ms\n", loaded);

    // Lets work left over from the start settle before the idle time is counted.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long long hz = ::sysconf(_SC_CLK_TCK);
    long long before = tree_ticks((*app)->pid());
    auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    long long used = tree_ticks((*app)->pid()) - before;
    double seconds = ms_since(idle_start) / 1000.0;
    // Ticks over ticks per second give CPU seconds, taken as a share of one core: 20 ticks at 100
    // per second over 10 seconds print 2.00 %. Several busy processes together can pass 100 %.
    std::printf("kivo_idle_cpu_window_shown: %.2f %%\n",
                100.0 * static_cast<double>(used) / static_cast<double>(hz) / seconds);

    (*app)->signal(SIGTERM);
    (*app)->wait_for(std::chrono::seconds(20));
    std::fflush(nullptr);
    ::_exit(0);
}
