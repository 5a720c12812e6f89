// Round trips through kivo-ipc: the sync commands get_status and get_settings, the async get_tools
// (answered from the engine's cached report), and the harness's echo, which passes the same main
// loop and output path without any command. 10,000 calls of each, interleaved, one at a time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/base/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Only one call may be outstanding at a time: an answer carrying another id fails the check in
// round_trip_us instead of being kept for later.
class Pipe {
public:
    explicit Pipe(kivo::Child& child) : child_(child) {}
    // The whole line has to go out in one write; a partial write counts as a failure and is not
    // resumed.
    void write_line(const std::string& line) {
        std::string text = line + "\n";
        kivo::bench::check(
            ::write(child_.stdin_pipe().get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()),
            "writing to kivo-ipc");
    }
    // One read may bring several lines or part of one, so whatever follows the newline stays in
    // buffer_ for the next call.
    std::string read_line() {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
            // Rules out both end of file (0) and an error (-1) before the cast below, which would
            // turn -1 into a huge length.
            kivo::bench::check(n > 0, "reading from kivo-ipc");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Sends one line and reads until the answer of `id`; events on the way are skipped.
    double round_trip_us(const std::string& line, const std::string& id) {
        const auto start = Clock::now();
        write_line(line);
        // The quote after the id keeps id 1 from matching 12, and ending on ok:true makes a failed
        // command stop the run rather than count as a sample.
        const std::string prefix = "{\"id\":\"" + id + "\",\"ok\":true";
        for (;;) {
            const std::string answer = read_line();
            if (answer.rfind("{\"id\":", 0) != 0) continue;
            kivo::bench::check(answer.rfind(prefix, 0) == 0, "answer " + answer);
            break;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }

private:
    kivo::Child& child_;
    std::string buffer_;
};

// Sorts its own copy, so the caller's samples keep their order. With 10,000 values, p = 0.99 picks
// index 9900; the min keeps p = 1 inside the range. The values must not be empty, or size() - 1
// wraps around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main() {
    kivo::testing::TempDir home("kivo-ipc-bench");
    kivo::Command command(KIVO_IPC_PROGRAM, {"--home", home.path().string()});
    command.in = kivo::Stdio::Pipe;
    command.out = kivo::Stdio::Pipe;
    // Nothing here reads the child's stderr, and a pipe left unread could fill and block it.
    command.err = kivo::Stdio::Null;
    command.unset_env("DISPLAY");
    auto child = kivo::Child::spawn(command);
    kivo::bench::check(child.ok(), "starting kivo-ipc");
    Pipe pipe(**child);

    struct Kind {
        const char* name;
        std::string line_start;  // up to the id
        std::string line_end;
        std::vector<double> samples;
    };
    // The order matters: the ratios at the end pick echo, get_status and get_settings by index 0,
    // 1 and 2.
    std::vector<Kind> kinds = {
        {"echo", "{\"harness\":\"echo\",\"id\":\"", "\"}", {}},
        {"get_status", "{\"cmd\":\"get_status\",\"id\":\"", "\"}", {}},
        {"get_settings", "{\"cmd\":\"get_settings\",\"id\":\"", "\"}", {}},
        {"get_tools", "{\"cmd\":\"get_tools\",\"id\":\"", "\"}", {}},
    };
    constexpr int kWarmUp = 200;
    constexpr int kCalls = 10'000;
    // Shared by all kinds and by the warm-up, so no id repeats within the run.
    long next = 0;
    for (int i = 0; i < kWarmUp + kCalls; ++i) {
        // Taking the kinds in turn spreads any slow drift of the machine over all of them.
        for (auto& kind : kinds) {
            const std::string id = std::to_string(next++);
            const double us = pipe.round_trip_us(kind.line_start + id + kind.line_end, id);
            if (i >= kWarmUp) kind.samples.push_back(us);
        }
    }
    for (const auto& kind : kinds) {
        std::printf("ipc_%s_p50: %.1f us\n", kind.name, percentile(kind.samples, 0.50));
        std::printf("ipc_%s_p99: %.1f us\n", kind.name, percentile(kind.samples, 0.99));
    }
    // The ratios divide by echo's median: 60 us against an echo of 50 us prints 1.20 x.
    const double echo = percentile(kinds[0].samples, 0.50);
    std::printf("ipc_get_status_p50_over_echo: %.2f x\n", percentile(kinds[1].samples, 0.50) / echo);
    std::printf("ipc_get_settings_p50_over_echo: %.2f x\n", percentile(kinds[2].samples, 0.50) / echo);
    (*child)->stdin_pipe().reset();
    (*child)->wait();
    return 0;
}
