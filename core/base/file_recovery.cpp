/*
 * Turns a stored file into usable bytes: the file's own, else those of its checked backup copy,
 * else none, with a note for the user whenever damage was met.
 */
#include "core/base/file_recovery.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/base/fsutil.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

Result<RecoveredBytes> read_with_recovery(const fs::path& path, const ContentCheck& check) {
    std::string failure;
    auto bytes = read_file(path);
    if (bytes.ok()) {
        auto problem = check(*bytes);
        if (!problem) return RecoveredBytes{std::move(bytes).value(), std::nullopt};
        failure = std::move(*problem);
    } else {
        const auto& io = bytes.error().io_error();
        // Stays 0 for a failure without a system number, which then matches neither test below and
        // is returned as the error.
        const int code = io && io->os_code ? *io->os_code : 0;
        if (code == ENOENT) return RecoveredBytes{};
        if (code != EISDIR) return std::move(bytes).error();
        failure = io->description();
    }

    const fs::path damaged = with_suffix(path, ".damaged");
    std::string kept;
    // Has to come before the restore: writing back first would replace the damaged content, and a
    // folder in the file's place would make that write fail.
    if (::rename(path.c_str(), damaged.c_str()) == 0) kept = " The damaged file was kept as " + display(damaged) + ".";

    const std::string shown = display(path);
    const fs::path backup = with_suffix(path, ".bak");
    if (auto copy = read_file(backup); copy.ok() && !check(*copy)) {
        (void)write_atomic(path, *copy);
        return RecoveredBytes{std::move(copy).value(),
                              shown + " could not be read (" + failure + "); restored the last saved copy." + kept};
    }
    return RecoveredBytes{std::nullopt, shown + " could not be read (" + failure + "); using defaults." + kept};
}

}  // namespace kivo
