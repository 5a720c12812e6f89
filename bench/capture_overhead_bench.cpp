// Capture overhead: CPU time of a capture session (this process's threads plus its FFmpeg, read
// from /proc) against a bare FFmpeg run with the very same capture arguments writing the same
// segments to disk, over the same number of seconds, on a private 1280x720 X screen showing a
// moving test picture (when ffplay is available). Buffer in memory and on disk. The three take
// turns in rounds (the order rotating each round), so that a machine whose load changes meets all
// three alike; the ratios are of the sums over the rounds (KIVO_BENCH_ROUNDS, default 3).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/base/process.hpp"
#include "core/engine/engine.hpp"
#include "proc_table.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::testing::TempDir;
constexpr std::uint32_t kFps = 15;
constexpr auto kWindow = std::chrono::seconds(10);

using kivo::bench::check;

// utime + stime of a process (all its threads) in seconds; children are not counted.
double cpu_seconds(const std::string& pid) {
    const std::string stat = kivo::testing::slurp("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    check(close != std::string::npos, "reading /proc/" + pid + "/stat");
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    // After the name: state is field 3, utime field 14, stime field 15 (1-based over the whole line).
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(values.at(11)) + std::stod(values.at(12))) / ticks;
}

using kivo::bench::cmdline;

struct Measured {
    double cpu = 0;
    std::vector<std::string> args;
};

Measured ours(kivo::BufferStorage storage) {
    TempDir dir("kivo-bench-overhead");
    auto engine = kivo::bench::make_engine(dir.path(), storage, kFps);
    auto started = engine->start();
    check(started.ok(), "starting capture" + (started.ok() ? std::string() : ": " + started.error().message()));
    const pid_t ffmpeg = engine->current_pipeline()->ffmpeg_pid();
    Measured m;
    m.args = cmdline(ffmpeg);
    const std::string child = std::to_string(ffmpeg);
    const double self0 = cpu_seconds("self");
    const double child0 = cpu_seconds(child);
    std::this_thread::sleep_for(kWindow);
    m.cpu = (cpu_seconds("self") - self0) + (cpu_seconds(child) - child0);
    check(engine->stop().ok(), "stopping capture");
    return m;
}

double bare(std::vector<std::string> args) {
    TempDir dir("kivo-bench-bare");
    check(!args.empty(), "capture arguments");
    kivo::Command command(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
    command.cwd = dir.path();
    command.in = kivo::Stdio::Pipe;
    command.out = kivo::Stdio::Null;
    command.err = kivo::Stdio::Null;
    auto spawned = kivo::Child::spawn(command);
    check(spawned.ok(), "starting the bare FFmpeg");
    auto& child = *spawned;
    // The same moment as the session: once the first segment has data.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (!(fs::exists(dir / "seg_00000000.ts") && fs::file_size(dir / "seg_00000000.ts", ec) > 0)) {
        check(std::chrono::steady_clock::now() < deadline, "the bare FFmpeg's first segment");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string pid = std::to_string(child->pid());
    const double start = cpu_seconds(pid);
    std::this_thread::sleep_for(kWindow);
    const double used = cpu_seconds(pid) - start;
    child->kill();
    child->wait();
    return used;
}

}  // namespace

int main() {
    const auto xvfb = kivo::bench::start_display(1280, 720);
    // Something that moves, so the segments have a realistic size.
    const auto player = kivo::bench::play_moving_picture(1280, 720, kFps);
    const unsigned rounds = std::max(1u, kivo::bench::env_number("KIVO_BENCH_ROUNDS", 3));

    enum Side { Disk, Memory, Bare };
    double cpu[3] = {0, 0, 0};
    std::vector<double> disk_ratios, memory_ratios;
    // The disk session's own command line, run bare: same inputs, encoder and segment files.
    std::vector<std::string> disk_args;
    for (unsigned round = 0; round < rounds; ++round) {
        double used[3] = {0, 0, 0};
        for (unsigned turn = 0; turn < 3; ++turn) {
            // Round 0 runs disk first, whose arguments the bare run takes.
            const Side side = static_cast<Side>((turn + 3 - round % 3) % 3);
            if (side == Disk) {
                Measured m = ours(kivo::BufferStorage::Disk);
                if (disk_args.empty()) disk_args = m.args;
                used[Disk] = m.cpu;
            } else if (side == Memory) {
                used[Memory] = ours(kivo::BufferStorage::Memory).cpu;
            } else {
                used[Bare] = bare(disk_args);
            }
        }
        for (int side = 0; side < 3; ++side) cpu[side] += used[side];
        disk_ratios.push_back(used[Disk] / used[Bare]);
        memory_ratios.push_back(used[Memory] / used[Bare]);
    }

    const double seconds = static_cast<double>(kWindow.count());
    std::printf("capture_overhead_window: %.0f s\n", seconds);
    std::printf("capture_overhead_rounds: %u rounds\n", rounds);
    std::printf("capture_overhead_disk_session_cpu: %.2f s\n", cpu[Disk] / rounds);
    std::printf("capture_overhead_memory_session_cpu: %.2f s\n", cpu[Memory] / rounds);
    std::printf("capture_overhead_bare_ffmpeg_cpu: %.2f s\n", cpu[Bare] / rounds);
    std::printf("capture_overhead_disk_vs_bare: %.3f ratio\n", cpu[Disk] / cpu[Bare]);
    std::printf("capture_overhead_memory_vs_bare: %.3f ratio\n", cpu[Memory] / cpu[Bare]);
    std::printf("capture_overhead_disk_vs_bare_round_median: %.3f ratio\n", kivo::bench::median(disk_ratios));
    std::printf("capture_overhead_memory_vs_bare_round_median: %.3f ratio\n", kivo::bench::median(memory_ratios));
    return 0;
}
