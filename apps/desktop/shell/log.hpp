// The program's log: every line at Info or above, from every module, to standard output and to
// "<product>.log" in the per-user data folder's "<identifier>/logs", as
// "[2026-03-01][18:22:05][kivo_lib][INFO] text" in UTC. The file is started afresh when it would
// pass the size limit; no older file is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/result.hpp"

namespace kivo::shell {

inline constexpr std::uint64_t kLogFileLimit = 40000;

// The log file sink with the size rule: a file that already holds the limit or more is deleted
// when opened; before writing, a non-empty file that would pass the limit is deleted and the line
// begins a new one.
class LimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static Result<std::shared_ptr<LimitedFileSink>> open(const std::filesystem::path& path,
                                                         std::uint64_t limit = kLogFileLimit);
    ~LimitedFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    LimitedFileSink(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
    Status reopen(bool truncate_first);

    std::filesystem::path path_;
    std::uint64_t limit_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// $XDG_DATA_HOME when absolute, else ~/.local/share; none without a home folder.
std::optional<std::filesystem::path> data_home();

// Sets up the sinks and the program's loggers (the default logger, used by the core, and the
// shell's targets). `log_dir` is created with its parents. Fails when the folder or the file
// cannot be made.
Status init_logging(const std::filesystem::path& log_dir, const std::string& product_name);

// The same format on standard output only (tests, and before the file exists).
void init_stdout_logging();

// Marks of the program's start for the start-up benchmark: when KIVO_START_MARKS names a file,
// each call appends a line "<monotonic clock in ms> <what>" to it (the benchmark's steady clock is
// the same clock); without it, nothing is written.
void start_mark(std::string_view what);
// Whether KIVO_START_MARKS names a file: callers that would build a mark's text check first.
bool start_marks_on();

}  // namespace kivo::shell
