// Child processes: started from an argument vector (never a shell), killed with us, reaped once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace kivo {

// A file descriptor that closes itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

enum class Stdio { Null, Pipe, Inherit };

struct Command {
    std::string program;  // a path, or a name looked up on PATH
    std::vector<std::string> args;
    // Environment changes over the parent's: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;

    Command() = default;
    explicit Command(std::string program_, std::vector<std::string> args_ = {})
        : program(std::move(program_)), args(std::move(args_)) {}
    Command& arg(std::string value) {
        args.push_back(std::move(value));
        return *this;
    }
    Command& set_env(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Command& unset_env(std::string name) {
        env.emplace_back(std::move(name), std::nullopt);
        return *this;
    }
};

struct ExitStatus {
    bool exited = true;  // false: ended by a signal
    int code = 0;        // exit code when exited
    int signal = 0;      // signal number otherwise
    bool core_dumped = false;

    bool success() const noexcept { return exited && code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)" with " (core dumped)" when it dumped core.
    std::string to_string() const;
    static ExitStatus from_wait_status(int status);
};

// One started child. It remembers whether it was reaped, so it never signals a recycled pid.
// Dropping a child that is still running kills and reaps it.
class Child {
public:
    static Result<std::unique_ptr<Child>> spawn(const Command& command);

    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Pipe ends for the streams set to Stdio::Pipe (invalid otherwise); the caller may take them.
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Blocks until the child ends; reaps it once and remembers the status.
    ExitStatus wait();
    // The status if the child has ended (reaping it), none while it runs.
    std::optional<ExitStatus> try_wait();
    // Waits at most `limit`; none when it is still running afterwards.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // Sends a signal unless the child was already reaped; answers whether it was sent.
    bool signal(int sig);
    bool kill();

private:
    Child() = default;

    pid_t pid_ = -1;
    UniqueFd in_, out_, err_;
    std::mutex mutex_;
    std::optional<ExitStatus> status_;
};

struct ProcessOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs a command to its end with standard output and error captured (standard input is the null
// device unless the command says otherwise). A failed start is Io; an unsuccessful run is Ffmpeg
// with its exit_failure_text (below).
// With a time limit, a child still running at the limit is killed and the run fails.
Result<ProcessOutput> run_to_completion(Command command,
                                        std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The error text rule of run_to_completion: trimmed UTF-8 text, at most its last 2000 bytes,
// never starting inside a character.
std::string error_tail(std::string_view stderr_bytes, std::size_t limit = 2000);

// The failure text of an unsuccessful run. A child ended by a signal (killed, crashed) wrote no last
// word, so whatever its error output ends with was said earlier about something else: the text is
// then "FFmpeg exited with signal: N (NAME)." and that output goes to the program's log only.
// Otherwise it is the error tail, or "FFmpeg exited with {status}." when that is empty.
std::string exit_failure_text(const ExitStatus& status, std::string_view stderr_bytes);

}  // namespace kivo
