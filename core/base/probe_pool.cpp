#include "core/base/probe_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/child_call.hpp"

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

// How long the pool watches its silent probes after the last answer: enough to prove a waiting
// one and reap it.
constexpr auto kWatchSilentFor = kWaitingProof * 3;
constexpr auto kLookEvery = std::chrono::milliseconds(2);

// Reads what the pipe holds now (it is non-blocking) onto `into`; true once the writer closed it.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

ProbeOutcome run_here(const std::function<std::string()>& job) {
    try {
        return {ProbeOutcome::End::Answered, job()};
    } catch (...) {
        return {ProbeOutcome::End::Failed, {}};
    }
}

// The probe process: the job's answer goes to descriptor 3, nothing else of the pool's stays open.
[[noreturn]] void run_probe(const std::function<std::string()>& job, int answer_fd) {
    if (answer_fd != 3 && ::dup2(answer_fd, 3) < 0) ::_exit(127);
    ::close_range(4, ~0u, 0);
    ::signal(SIGPIPE, SIG_DFL);
    answer_on_descriptor_3(job);
}

}  // namespace

std::optional<ProcessLook> look_at_process(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // "pid (name) state ppid ..."; the name may hold spaces and parentheses, so fields are
    // counted from the last ')'. utime and stime are the 14th and 15th fields.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcessLook look;
    std::string skip;
    fields >> look.state;
    for (int field = 4; field <= 13; ++field) fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    if (!fields) return std::nullopt;
    look.cpu_ticks = user + system;
    return look;
}

bool WaitingWatch::proven_waiting(pid_t pid) {
    const auto look = look_at_process(pid);
    if (!look || look->state == 'Z' || look->state == 'X') return true;
    if (look->state != 'S') {
        watching_ = false;
        return false;
    }
    const auto now = Clock::now();
    if (!watching_ || look->cpu_ticks != ticks_) {
        watching_ = true;
        since_ = now;
        ticks_ = look->cpu_ticks;
        return false;
    }
    return now - since_ >= kWaitingProof;
}

bool waits_without_working(pid_t pid) {
    WaitingWatch watch;
    const auto until = Clock::now() + kWaitingProof * 2;
    while (Clock::now() < until) {
        if (watch.proven_waiting(pid)) return true;
        std::this_thread::sleep_for(kLookEvery);
    }
    return false;
}

std::vector<ProbeOutcome> run_probes(const std::vector<std::function<std::string()>>& jobs, ProbeLimits limits,
                                     bool may_fork) {
    struct Running {
        pid_t pid;
        std::size_t job;
        int fd;
        Clock::time_point deadline;
        bool silent = false;
        bool killed = false;
        WaitingWatch watch;
        std::string answer;
    };
    std::vector<ProbeOutcome> out(jobs.size());
    std::vector<Running> running;
    std::size_t next = 0;
    std::optional<Clock::time_point> leave_at;
    const std::size_t at_once = std::max<std::size_t>(limits.at_once, 1);
    auto working = [&] {
        return static_cast<std::size_t>(
            std::count_if(running.begin(), running.end(), [](const Running& r) { return !r.silent; }));
    };
    for (;;) {
        while (next < jobs.size() && working() < at_once) {
            const std::size_t job = next++;
            int fds[2] = {-1, -1};
            const bool piped = may_fork && ::pipe2(fds, O_CLOEXEC) == 0;
            const pid_t pid = piped ? ::fork() : -1;
            if (pid == 0) run_probe(jobs[job], fds[1]);
            if (piped) ::close(fds[1]);
            if (pid < 0) {
                if (piped) ::close(fds[0]);
                out[job] = run_here(jobs[job]);
                continue;
            }
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            running.push_back({pid, job, fds[0], Clock::now() + limits.each, false, false, {}, {}});
        }

        const bool given_up = in_child_call() && child_call_given_up();
        const auto now = Clock::now();
        for (auto it = running.begin(); it != running.end();) {
            const bool closed = drain(it->fd, it->answer);
            int status = 0;
            pid_t r;
            while ((r = ::waitpid(it->pid, &status, WNOHANG)) < 0 && errno == EINTR) {}
            // ECHILD: the system reaped it (SIGCHLD ignored); the answer tells how it ended.
            const bool ended = r == it->pid || (r < 0 && errno == ECHILD);
            if (ended) {
                if (!closed) drain(it->fd, it->answer);
                if (!it->silent) {
                    const bool answered = r < 0 ? !it->answer.empty() : WIFEXITED(status) && WEXITSTATUS(status) == 0;
                    out[it->job] = answered ? ProbeOutcome{ProbeOutcome::End::Answered, std::move(it->answer)}
                                            : ProbeOutcome{ProbeOutcome::End::Failed, {}};
                }
                ::close(it->fd);
                it = running.erase(it);
                continue;
            }
            if (!it->silent && (now >= it->deadline || given_up)) {
                it->silent = true;
                out[it->job] = {ProbeOutcome::End::Silent, {}};
            }
            if (it->silent && !it->killed && it->watch.proven_waiting(it->pid)) {
                ::kill(it->pid, SIGKILL);
                it->killed = true;
            }
            ++it;
        }

        if (next >= jobs.size() && working() == 0) {
            if (running.empty()) break;
            if (!leave_at) leave_at = now + kWatchSilentFor;
            if (now >= *leave_at) break;
        }
        std::this_thread::sleep_for(kLookEvery);
    }
    // Silent probes still working are left to end by themselves; their answers go nowhere (a
    // write to the closed pipe ends them once their work is done).
    for (const Running& r : running) ::close(r.fd);
    return out;
}

}  // namespace kivo
