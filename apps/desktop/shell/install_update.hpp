// The program's install mode: `kivo --install-update <package> <sha256hex>`, run as root through
// pkexec by the updater. The package the updater verified sits in a folder of the user, who could
// replace it while the password prompt is open, so root trusts only bytes it checks itself: it
// copies the package into a folder only root can write, checks the copy's SHA-256 against the hash
// on its command line, and runs dpkg on that copy. Handled at the very start of main, before any
// GTK or WebKit set-up.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/result.hpp"

namespace kivo::shell {

inline constexpr std::string_view kInstallUpdateSwitch = "--install-update";

// Exit codes of the install mode besides dpkg's own (0, 1, 2). None of them is 126 or 127, which
// pkexec answers when the password prompt was dismissed or refused.
inline constexpr int kInstallBadArguments = 64;
inline constexpr int kInstallHashMismatch = 65;
inline constexpr int kInstallIoFailure = 74;
inline constexpr int kInstallNotPermitted = 77;

// Tests only: a folder standing in for the system. With it the install mode runs unprivileged,
// makes its private folder inside it and runs "<folder>/dpkg" instead of /usr/bin/dpkg. It is
// refused when the install mode runs as root, so the stand-ins never get root's rights.
inline constexpr const char* kInstallStandInVariable = "KIVO_INSTALL_STANDIN";

// Whether the command line asks for the install mode (the switch anywhere on it).
bool wants_install_mode(int argc, char** argv);

// The install mode itself; answers the process's exit code (dpkg's, or one of those above).
int install_update_main(int argc, char** argv);

// Whether root may run this program file: it and every folder above it belong to root and no one
// else may write them (otherwise a process of the user could swap it while the prompt is open).
Status check_root_may_run(const std::filesystem::path& program);

}  // namespace kivo::shell
