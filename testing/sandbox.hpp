// Running one step of a test in a forked child: as an unprivileged user (CI runs as root, so
// "permission denied" needs another user), or with a small or read-only tmpfs mounted in a private
// mount namespace (for disk-full and read-only cases).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::testing {

struct SandboxOptions {
    bool as_nobody = false;  // drop to uid/gid 65534 before the step
    // Mount a fresh tmpfs here (inside a private mount namespace) before the step.
    std::optional<std::filesystem::path> tmpfs_at;
    std::uint64_t tmpfs_bytes = 1 << 20;
    bool tmpfs_read_only = false;
};

struct SandboxResult {
    bool ran = false;  // false: the machine refused the set-up; `skip_reason` says why
    std::string skip_reason;
    int exit_code = -1;
    std::string output;  // what the step answered
};

// Runs `step` in a child; its answer comes back as `output`. No gtest assertions inside the step.
SandboxResult run_sandboxed(const SandboxOptions& options, const std::function<std::string()>& step);

// Runs `step` with a fresh read-only tmpfs mounted at `at` (a shorthand of run_sandboxed).
SandboxResult run_on_read_only_folder(const std::filesystem::path& at, const std::function<std::string()>& step);

// Whether the machine lets a test make private mounts; the reason when not.
std::optional<std::string> mount_namespace_unavailable();

// Runs a command line (argument vector) as the nobody user through setpriv; answers its exit code.
int run_as_nobody(const std::vector<std::string>& argv);

}  // namespace kivo::testing
