#include "core/base/child_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "core/base/probe_pool.hpp"

namespace kivo {

namespace {

std::atomic<bool> in_copy{false};
volatile std::sig_atomic_t given_up = 0;

void note_given_up(int) { given_up = 1; }

using Clock = std::chrono::steady_clock;

// Closes every descriptor from `first` on.
void close_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_copy(const std::function<std::string()>& body, pid_t parent, int answer_fd) {
    // The caller's end (or its giving up) arrives as SIGTERM and is only noted: the body may be
    // in the middle of work that must not be cut off (see probe_pool.hpp); it winds up by itself.
    struct sigaction on_term {};
    on_term.sa_handler = note_given_up;
    sigemptyset(&on_term.sa_mask);
    ::sigaction(SIGTERM, &on_term, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    in_copy.store(true);
    // The standard streams go nowhere (nothing in the copy may write to the parent's log, and
    // libraries' own complaints would land among the parent's output), the answer goes to
    // descriptor 3; nothing else of the parent's stays open (its sockets and pipes must not
    // outlive it here).
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    if (answer_fd != 3 && ::dup2(answer_fd, 3) < 0) ::_exit(127);
    close_from(4);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    answer_on_descriptor_3(body);
}

// Gives up on a copy that did not answer: asks it to wind up (SIGTERM) and reaps it. One that is
// still there after a second is killed if it is proven waiting (never in the middle of work);
// one that works, or that the kernel holds back, is watched and reaped by a thread of its own,
// so that the caller does not wait for it.
void give_up(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (waits_without_working(pid) && ::kill(pid, SIGKILL) == 0) {
        const auto reaped_by = Clock::now() + std::chrono::milliseconds(200);
        while (Clock::now() < reaped_by) {
            const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    try {
        std::thread([pid] {
            WaitingWatch watch;
            bool killed = false;
            for (;;) {
                const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
                if (r == pid || (r < 0 && errno != EINTR)) return;
                if (!killed && watch.proven_waiting(pid)) killed = ::kill(pid, SIGKILL) == 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 50 : 10));
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the copy stays until this process ends.
    }
}

}  // namespace

void answer_on_descriptor_3(const std::function<std::string()>& body) {
    std::string answer;
    try {
        answer = body();
    } catch (...) {
        ::_exit(126);
    }
    std::size_t done = 0;
    while (done < answer.size()) {
        const ssize_t n = ::write(3, answer.data() + done, answer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(125);
        done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

bool in_child_call() noexcept { return in_copy.load(std::memory_order_relaxed); }

bool child_call_given_up() noexcept { return given_up != 0; }

ChildCall call_in_child(const std::function<std::string()>& body, std::chrono::milliseconds limit,
                        std::timed_mutex* fork_gate) {
    ChildCall call;
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        call.end = ChildCall::End::NoChild;
        call.error = errno;
        return call;
    }
    const pid_t parent = ::getpid();
    const auto deadline = Clock::now() + limit;
    std::unique_lock<std::timed_mutex> gate;
    if (fork_gate) {
        gate = std::unique_lock(*fork_gate, std::defer_lock);
        (void)gate.try_lock_for(limit / 4);
    }
    const pid_t pid = ::fork();
    const int fork_errno = errno;
    if (pid == 0) run_copy(body, parent, fds[1]);
    if (gate.owns_lock()) gate.unlock();
    ::close(fds[1]);
    if (pid < 0) {
        call.end = ChildCall::End::NoChild;
        call.error = fork_errno;
        ::close(fds[0]);
        return call;
    }

    bool ended = false;
    char buffer[4096];
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        call.answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!ended) {
        give_up(pid);
        call.end = ChildCall::End::NoAnswer;
        call.answer.clear();
        return call;
    }
    // The answer's end is the copy's end: nothing runs in it after its last write but _exit.
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    const bool answered = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    call.end = answered ? ChildCall::End::Answered : ChildCall::End::Failed;
    if (!answered) call.answer.clear();
    return call;
}

}  // namespace kivo
