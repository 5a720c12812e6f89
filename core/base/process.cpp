/*
 * Starts child processes, follows them until they are reaped and collects what they write.
 * Child::spawn settles program, arguments and environment first, has the one Spawner thread fork,
 * and learns over a close-on-exec pipe whether the exec worked. After that the mutex guards
 * status_: wait and try_wait reap the child and record its end there, and signal sends only while
 * no end is recorded, so a reused pid is not hit. run_to_completion builds on this, emptying both
 * output pipes before it waits for the exit status.
 */
#include "core/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/fsutil.hpp"
#include "core/base/program_check.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

extern char** environ;

namespace kivo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// A negative number stands for no descriptor. The old one is closed before the new one is stored,
// so the caller must not pass the number already held.
void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string ExitStatus::to_string() const {
    if (exited) return fmt::format("exit status: {}", code);
    // Null for a number without a known name; the text then holds the number alone. Signal 9 gives
    // "signal: 9 (SIGKILL)".
    const char* abbrev = sigabbrev_np(signal);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
    if (core_dumped) text += " (core dumped)";
    return text;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.exited = false;
        out.signal = WTERMSIG(status);
        out.core_dumped = WCOREDUMP(status);
    }
    return out;
}

namespace {

// Children are forked from one thread that lives as long as the process: the parent-death signal
// belongs to the forking thread, so a child forked from a short-lived worker would die with it.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: its thread outlives static destructors
        return *spawner;
    }

    // Queues the job and blocks until the spawner thread has run it, so the job may capture the
    // caller's locals by reference. Jobs run one after another in queue order. A job must not call
    // run itself: it would wait for the very thread it occupies. An exception from the job stays
    // in the future, which is waited for but not read.
    void run(std::function<void()> job) {
        std::packaged_task<void()> task(std::move(job));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        done.wait();
    }

private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        while (true) {
            std::packaged_task<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run outside the lock, so other threads can queue jobs while this one forks.
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> queue_;
};

// The regular-file test matters because directories usually pass the X_OK check too.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolves a bare program name on PATH (the child's PATH when the command changes it).
std::optional<std::string> resolve_program(const Command& command) {
    if (command.program.empty()) return std::nullopt;
    // A name with a slash is a path and is not searched for, as in a shell; whether it exists
    // shows at exec.
    if (command.program.find('/') != std::string::npos) return command.program;
    std::optional<std::string> path_var;
    if (const char* p = std::getenv("PATH")) path_var = p;
    // The last PATH entry wins. One without a value unsets the variable, and the search then uses
    // the fallback list below, not our own PATH.
    for (const auto& [name, value] : command.env)
        if (name == "PATH") path_var = value;
    const std::string path = path_var.value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    // With <= a trailing colon still yields its last, empty entry, which means the current
    // directory. For "/a:" the first round takes "/a" and sets start to 3, the string's size; the
    // second finds an empty entry and tries "."; start then becomes 4 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + command.program;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Our own environment with the command's changes applied in order: a value replaces the variable,
// no value removes it, and a later change to the same name wins.
std::vector<std::string> build_environment(const Command& command) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : command.env) {
        // The "=" keeps a change to PATH from also removing a variable such as PATH_INFO.
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

Status make_pipe(int fds[2]) {
    // Close-on-exec on both ends keeps them out of programs started meanwhile by other threads;
    // our own child gets its ends through dup2, whose copies stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return AppError::io_errno(errno);
    return {};
}

}  // namespace

Result<std::unique_ptr<Child>> Child::spawn(const Command& command) {
    // A program the user named is checked on every start and executed through the very descriptor
    // that was checked, so that a file swapped in after the check is never the one that runs.
    UniqueFd checked;
    std::optional<std::string> program;
    if (const auto label = checked_program_label(command.program)) {
        auto opened = open_checked_program(command.program, *label);
        if (!opened.ok()) {
            spdlog::warn("{}", opened.error().message());
            return std::move(opened).error();
        }
        checked = std::move(opened).value();
        run_checked_program_hook(command.program);
        program = command.program;
    } else {
        program = resolve_program(command);
    }
    if (!program) return AppError::io_errno(ENOENT);

    // Everything the child needs is built before the fork, since it may not allocate memory
    // afterwards. The pointer arrays point into these strings, so the stores must not change once
    // the pointers are taken.
    std::vector<std::string> argv_store;
    argv_store.push_back(command.program);
    argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = build_environment(command);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = command.cwd ? command.cwd->string() : std::string();

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe, exec_pipe})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) ::close(p[i]), p[i] = -1;
    };
    // Starts out as success; the first pipe that fails stops the others from being made, and
    // close_all closes those already open, as unused ends stay at -1.
    Status ready;
    if (command.in == Stdio::Pipe && ready) ready = make_pipe(in_pipe);
    if (command.out == Stdio::Pipe && ready) ready = make_pipe(out_pipe);
    if (command.err == Stdio::Pipe && ready) ready = make_pipe(err_pipe);
    if (ready) ready = make_pipe(exec_pipe);
    if (!ready) {
        close_all();
        return std::move(ready).error();
    }

    // Taken before the fork, so the child can tell whether its parent is still the same process.
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    int fork_errno = 0;
    // The job refers to this frame's locals, which is sound because run returns only after the
    // fork. In the child, the job never returns: it ends in exec or _exit.
    Spawner::instance().run([&] {
        pid = ::fork();
        if (pid < 0) {
            fork_errno = errno;
            return;
        }
        if (pid > 0) return;
        // Child: only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl took effect, no death signal will come any more; the
        // child has a new parent by then and ends itself.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives exec, so signals blocked in the forking thread would stay
        // blocked in the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A closed terminal hangs up its whole job, our children with us: they are ended by us (or
        // by the parent-death signal), so that FFmpeg finishes what it writes while we quit.
        struct sigaction ignore {};
        // An ignored signal stays ignored across exec, whereas a handler would be reset to the
        // default.
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGHUP, &ignore, nullptr);
        // Sends the errno to the parent over the exec pipe and ends without running exit handlers,
        // which belong to the parent's copy of the program.
        auto fail = [&](int code) {
            (void)!::write(exec_pipe[1], &code, sizeof code);
            ::_exit(127);
        };
        // Puts one standard stream in place. A mode that is neither Pipe nor Null leaves the
        // inherited descriptor as it is.
        auto wire = [&](Stdio mode, int pipe_end, int target, int flags) {
            if (mode == Stdio::Pipe) {
                if (::dup2(pipe_end, target) < 0) fail(errno);
            } else if (mode == Stdio::Null) {
                const int fd = ::open("/dev/null", flags);
                if (fd < 0) fail(errno);
                if (::dup2(fd, target) < 0) fail(errno);
                ::close(fd);
            }
        };
        wire(command.in, in_pipe[0], 0, O_RDONLY);
        wire(command.out, out_pipe[1], 1, O_WRONLY);
        wire(command.err, err_pipe[1], 2, O_WRONLY);
        // Done before exec, so a relative program path is looked up from the new directory.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
        if (checked.valid()) {
            ::execveat(checked.get(), "", argv.data(), envp.data(), AT_EMPTY_PATH);
            // A script's interpreter opens it again as /dev/fd/N, which a close-on-exec descriptor
            // no longer is by then: such a program keeps its descriptor open.
            if (errno == ENOENT && ::fcntl(checked.get(), F_SETFD, 0) == 0)
                ::execveat(checked.get(), "", argv.data(), envp.data(), AT_EMPTY_PATH);
            fail(errno);
        }
        ::execve(program->c_str(), argv.data(), envp.data());
        fail(errno);
    });
    if (pid < 0) {
        close_all();
        return AppError::io_errno(fork_errno);
    }

    ::close(exec_pipe[1]);
    exec_pipe[1] = -1;
    int exec_errno = 0;
    ssize_t got;
    // Blocks until the exec is decided. A successful exec closes the child's write end and the
    // read gives 0; a failed step sends one int, for example 2 (ENOENT). Our own write end had to
    // be closed first, or the read would never see the end of the pipe.
    do {
        got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);

    std::unique_ptr<Child> child(new Child());
    child->pid_ = pid;
    // Each end handed to the Child is set to -1 here, so that close_all closes just the ends meant
    // for the child process and the exec pipe.
    if (in_pipe[1] >= 0) child->in_.reset(std::exchange(in_pipe[1], -1));
    if (out_pipe[0] >= 0) child->out_.reset(std::exchange(out_pipe[0], -1));
    if (err_pipe[0] >= 0) child->err_.reset(std::exchange(err_pipe[0], -1));
    close_all();
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        // The child has failed before running the program; it is reaped here so that no zombie is
        // left.
        child->wait();
        return AppError::io_errno(exec_errno);
    }
    return child;
}

// A Child that goes away while its process still runs kills and reaps it, so dropping the object
// may block until the process has ended.
Child::~Child() {
    bool running;
    {
        std::lock_guard lock(mutex_);
        running = !status_.has_value();
    }
    if (running) {
        kill();
        wait();
    }
}

ExitStatus Child::wait() {
    {
        std::lock_guard lock(mutex_);
        if (status_) return *status_;
    }
    // Wait without reaping, so the pid stays ours while `signal` may still look at it.
    siginfo_t info{};
    // The lock is not held during this wait, which may be long, so signal and kill still work from
    // other threads.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    std::lock_guard lock(mutex_);
    // Another thread may have reaped the child between the wait above and taking the lock; a
    // second waitpid would fail.
    if (status_) return *status_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // When the child cannot be reaped its real end is unknown, and it is recorded as ended by
    // SIGKILL, so that it does not count as a success.
    status_ = r == pid_ ? ExitStatus::from_wait_status(status) : ExitStatus{false, 0, SIGKILL, false};
    return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = ExitStatus::from_wait_status(status);
        return status_;
    }
    // Someone else reaped the child, or SIGCHLD is ignored. Recording an end here keeps wait_for
    // from polling until its deadline and signal from using a pid that is no longer ours.
    if (r < 0 && errno == ECHILD) {
        status_ = ExitStatus{false, 0, SIGKILL, false};
        return status_;
    }
    return std::nullopt;
}

// Polls try_wait with pauses of 1, 2, 4, 8, 16 and then 20 ms, so a quick exit is noticed soon and
// a long wait costs little. A limit of zero still takes one look.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        if (auto status = try_wait()) return status;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // The last pause is cut to the time left, and the child is looked at once more before the
        // limit counts as passed.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

bool Child::signal(int sig) {
    // Held across the check and the kill: reaping needs the same lock, so the pid cannot be freed
    // and reused in between.
    std::lock_guard lock(mutex_);
    if (status_) return false;
    return ::kill(pid_, sig) == 0;
}

bool Child::kill() { return signal(SIGKILL); }

// Keeps the end of the text, where the decisive error usually stands. The cut moves forward past
// continuation bytes so that no character is split: "xéab" is 5 bytes, a limit of 3 puts the cut
// on the second byte of "é", and the result is "ab", shorter than the limit.
std::string error_tail(std::string_view stderr_bytes, std::size_t limit) {
    const std::string text = utf8_lossy(stderr_bytes);
    std::string_view trimmed = trim_unicode(text);
    if (trimmed.size() > limit) {
        std::size_t start = trimmed.size() - limit;
        while (start < trimmed.size() && is_utf8_continuation(static_cast<unsigned char>(trimmed[start]))) ++start;
        trimmed.remove_prefix(start);
    }
    return std::string(trimmed);
}

Result<ProcessOutput> run_to_completion(Command command, std::optional<std::chrono::milliseconds> time_limit) {
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    KIVO_ASSIGN_OR_RETURN(auto child, Child::spawn(command));

    ProcessOutput output;
    UniqueFd out = std::move(child->stdout_pipe());
    UniqueFd err = std::move(child->stderr_pipe());
    const auto deadline = time_limit ? std::optional(std::chrono::steady_clock::now() + *time_limit) : std::nullopt;
    bool timed_out = false;
    char buf[16384];
    // Both pipes are read side by side: a child that fills one while we wait on the other would
    // block for good.
    while (out.valid() || err.valid()) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out.valid()) fds[n++] = {out.get(), POLLIN, 0};
        if (err.valid()) fds[n++] = {err.get(), POLLIN, 0};
        int wait_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // The time left is cut to whole milliseconds, so less than one counts as none.
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            // At most a second per poll keeps a very long limit within an int; the next round
            // works out the time left anew.
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        const int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up is read like data, since what is left in the pipe must be taken before a
            // read of 0 reports its end.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Matched by descriptor, not by position: once stdout is closed, stderr sits at index
            // 0.
            UniqueFd& fd = fds[i].fd == out.get() ? out : err;
            std::string& sink = fds[i].fd == out.get() ? output.out : output.err;
            const ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0)
                sink.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                fd.reset();
        }
    }
    if (timed_out) {
        child->kill();
        child->wait();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*time_limit).count();
        return AppError::ffmpeg(fmt::format("{} did not finish within {} s and was stopped.",
                                            std::filesystem::path(command.program).filename().string(), seconds));
    }
    output.status = child->wait();
    if (output.status.success()) return output;
    return AppError::ffmpeg(exit_failure_text(output.status, output.err));
}

// Words for the user: a child ended by a signal is named by that signal and its stderr goes to the
// log only, while one that exited by itself is described by its own last output, or by its exit
// code if it wrote nothing.
std::string exit_failure_text(const ExitStatus& status, std::string_view stderr_bytes) {
    std::string tail = error_tail(stderr_bytes);
    if (!status.exited) {
        if (!tail.empty()) spdlog::warn("A child ended by {} had written: {}", status.to_string(), tail);
        return fmt::format("FFmpeg exited with {}.", status.to_string());
    }
    if (tail.empty()) return fmt::format("FFmpeg exited with {}.", status.to_string());
    return tail;
}

}  // namespace kivo
