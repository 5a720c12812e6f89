/*
 * Forks a child, optionally changes its mounts and user, runs a callback there and carries the
 * callback's string back through a pipe. The exit code tells the parent how to read that text: one
 * reserved value marks a refused set-up, anything else the step's own output. The changes are made
 * after the fork, so the test process keeps its own mounts and user. Running a whole command line
 * as nobody takes another route, through setpriv.
 */
#include "testing/sandbox.hpp"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/process.hpp"

namespace kivo::testing {

namespace {

// Reserved for the set-up: a step must not exit with this code itself, or the parent reports it as
// not run.
constexpr int kSetupFailed = 86;

// A write may take fewer bytes than offered, so the loop goes on from `done`; empty text succeeds
// without a write.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

SandboxResult run_sandboxed(const SandboxOptions& options, const std::function<std::string()>& step) {
    SandboxResult result;
    int fds[2];
    if (::pipe(fds) != 0) {
        result.skip_reason = "pipe failed";
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.skip_reason = "fork failed";
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, so the test
        // program's pending output is not flushed a second time.
        auto setup_fail = [&](const std::string& why) {
            write_all(fds[1], why);
            ::_exit(kSetupFailed);
        };
        if (options.tmpfs_at) {
            if (::unshare(CLONE_NEWNS) != 0) setup_fail(fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno)));
            // A new namespace can still propagate mounts to the one it was copied from; making the
            // whole tree private keeps the tmpfs inside the child.
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                setup_fail(fmt::format("making / private: {}", std::strerror(errno)));
            const std::string data = fmt::format("size={},mode=0777", options.tmpfs_bytes);
            unsigned long flags = options.tmpfs_read_only ? MS_RDONLY : 0;
            if (::mount("tmpfs", options.tmpfs_at->c_str(), "tmpfs", flags, data.c_str()) != 0)
                setup_fail(fmt::format("mounting tmpfs: {}", std::strerror(errno)));
        }
        if (options.as_nobody) {
            // The order matters: mounting needs privileges, so it comes before this, and setuid
            // comes last because it gives up the right to change groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                setup_fail(fmt::format("dropping to nobody: {}", std::strerror(errno)));
        }
        const std::string answer = step();
        write_all(fds[1], answer);
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The pipe is drained before waiting for the child; the other way round, an answer larger than
    // the pipe's buffer would block both processes.
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal gives -1 and still counts as having run.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result.exit_code == kSetupFailed) {
        result.skip_reason = output;
        return result;
    }
    result.ran = true;
    result.output = std::move(output);
    return result;
}

SandboxResult run_on_read_only_folder(const std::filesystem::path& at, const std::function<std::string()>& step) {
    SandboxOptions options;
    options.tmpfs_at = at;
    options.tmpfs_read_only = true;
    return run_sandboxed(options, step);
}

std::optional<std::string> mount_namespace_unavailable() {
    SandboxOptions options;
    options.tmpfs_at = "/mnt";
    // A real 64 KiB mount is the probe; it vanishes with the child's namespace.
    options.tmpfs_bytes = 64 * 1024;
    auto result = run_sandboxed(options, [] { return std::string("ok"); });
    if (result.ran) return std::nullopt;
    return result.skip_reason;
}

int run_as_nobody(const std::vector<std::string>& argv) {
    // The closing "--" ends setpriv's own options, so flags inside argv reach the program being
    // run.
    Command command("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    command.args.insert(command.args.end(), argv.begin(), argv.end());
    auto child = Child::spawn(command);
    if (!child) return -1;
    const auto status = (*child)->wait();
    return status.exited ? status.code : -1;
}

}  // namespace kivo::testing
