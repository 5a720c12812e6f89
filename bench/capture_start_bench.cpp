// Capture start: from Engine::start to its return (FFmpeg's first output seen) and to the first
// segment in the buffer, for a 1280x720 private X screen with the buffer in memory and on disk.
// Cold is the first start of an engine (FFmpeg's tools probed and the encoders tested); warm is a
// later start of the same engine (both remembered).
//
// Then the same warm start (in memory) with busy processes beside it, none, one per core and two per
// core, to show how a start grows on a loaded machine (a game running, other builds); the machine's
// one-minute load average at the end of each level is printed beside it.
//
// KIVO_BENCH_FPS sets the capture frame rate (default 30); KIVO_BENCH_RUNS the warm starts (3).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/engine/engine.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::bench::check;
using kivo::bench::median;

using kivo::bench::env_number;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct StartTimes {
    double returned = 0.0;       // Engine::start answered
    double first_segment = 0.0;  // the first segment listed in the buffer
};

StartTimes start_once(kivo::Engine& engine) {
    const auto begin = Clock::now();
    auto started = engine.start();
    const auto returned = Clock::now();
    check(started.ok(), "starting capture");
    auto session = engine.current_pipeline();
    check(session != nullptr, "a running session");
    while (!session->newest_segment_index()) {
        check(Clock::now() - begin < std::chrono::seconds(30), "the first segment");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto listed = Clock::now();
    check(engine.stop().ok(), "stopping capture");
    return {ms(returned - begin), ms(listed - begin)};
}

void bench_mode(const char* name, kivo::BufferStorage storage, unsigned fps, int runs) {
    kivo::testing::TempDir dir("kivo-bench-start");
    auto engine = kivo::bench::make_engine(dir.path(), storage, fps);
    const StartTimes cold = start_once(*engine);
    std::vector<double> returned, first;
    for (int i = 0; i < runs; ++i) {
        const StartTimes warm = start_once(*engine);
        returned.push_back(warm.returned);
        first.push_back(warm.first_segment);
    }
    std::printf("capture_start_720p_%s_cold_returned: %.1f ms\n", name, cold.returned);
    std::printf("capture_start_720p_%s_cold_first_segment: %.1f ms\n", name, cold.first_segment);
    std::printf("capture_start_720p_%s_warm_returned: %.1f ms\n", name, median(returned));
    std::printf("capture_start_720p_%s_warm_first_segment: %.1f ms\n", name, median(first));
    std::fflush(stdout);
}

// Processes that keep a core busy until they are ended; they end with this program too.
class BusyProcesses {
public:
    explicit BusyProcesses(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> pids_;
};

double load_average() {
    double load[1] = {0.0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

void bench_load(unsigned fps, int runs) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    kivo::testing::TempDir dir("kivo-bench-start-load");
    auto engine = kivo::bench::make_engine(dir.path(), kivo::BufferStorage::Memory, fps);
    (void)start_once(*engine);  // the cold start's probes are not part of the figures
    for (const unsigned busy : {0u, cores, 2 * cores}) {
        BusyProcesses load(busy);
        std::this_thread::sleep_for(std::chrono::seconds(busy ? 2 : 0));
        std::vector<double> returned, first;
        for (int i = 0; i < runs; ++i) {
            const StartTimes warm = start_once(*engine);
            returned.push_back(warm.returned);
            first.push_back(warm.first_segment);
        }
        std::printf("capture_start_720p_memory_busy_%u_returned: %.1f ms\n", busy, median(returned));
        std::printf("capture_start_720p_memory_busy_%u_returned_max: %.1f ms\n", busy,
                    *std::max_element(returned.begin(), returned.end()));
        std::printf("capture_start_720p_memory_busy_%u_first_segment: %.1f ms\n", busy, median(first));
        std::printf("capture_start_720p_memory_busy_%u_load_average: %.1f load\n", busy, load_average());
        std::fflush(stdout);
    }
}

}  // namespace

int main() {
    const auto xvfb = kivo::bench::start_display(1280, 720);
    const unsigned fps = env_number("KIVO_BENCH_FPS", 30);
    const int runs = static_cast<int>(env_number("KIVO_BENCH_RUNS", 3));
    std::printf("capture_start_fps: %u fps\n", fps);
    bench_mode("memory", kivo::BufferStorage::Memory, fps, runs);
    bench_mode("disk", kivo::BufferStorage::Disk, fps, runs);
    bench_load(fps, runs);
    return 0;
}
