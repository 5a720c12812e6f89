/*
 * Sends log lines to stdout and, with init_logging, also to a file of limited size, both in one
 * format. Either init function replaces the registered loggers with a set that shares the same
 * sinks, so the loggers differ in name alone. The file sink keeps count of its size and starts a
 * new file when a line would pass the limit. Start marks bypass the loggers: they write monotonic
 * times to a descriptor of their own, opened on first use.
 */
#include "apps/desktop/shell/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <spdlog/details/fmt_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kivo::shell {
namespace {

// The level names the log uses: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARN"; break;
            // Both error and critical land here.
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The flag is added before the pattern is set, because set_pattern compiles the pattern with the
// flags known by then. A line reads "[day][time in UTC][kivo_core][WARN] text".
std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*');
    formatter->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return formatter;
}

// Debug and trace lines are dropped; each line that passes is flushed at once.
std::shared_ptr<spdlog::logger> make_logger(const std::string& name, const std::vector<spdlog::sink_ptr>& sinks) {
    auto made = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    made->set_level(spdlog::level::info);
    made->flush_on(spdlog::level::info);
    return made;
}

void install(std::vector<spdlog::sink_ptr> sinks) {
    // A sink owns its formatter, so each gets a new one.
    for (auto& sink : sinks) sink->set_formatter(make_formatter());
    // Registering a name twice throws, so the old loggers must go before a second install. This
    // also clears the default logger, which is why one is set right after.
    spdlog::drop_all();
    spdlog::set_default_logger(make_logger("kivo_core", sinks));
    for (const char* target : {"kivo_lib", "kivo_lib::window", "kivo_lib::actions", "kivo_lib::hotkeys",
                               "kivo_lib::migrate", "kivo_lib::secrets", "kivo_lib::commands"})
        spdlog::register_logger(make_logger(target, sinks));
}

}  // namespace

Result<std::shared_ptr<LimitedFileSink>> LimitedFileSink::open(const std::filesystem::path& path, std::uint64_t limit) {
    std::shared_ptr<LimitedFileSink> sink(new LimitedFileSink(path, limit));
    struct stat info {};
    // A file already at the limit is started anew. A missing file makes stat fail and is simply
    // created.
    bool too_big = ::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= limit;
    KIVO_TRY(sink->reopen(too_big));
    return sink;
}

LimitedFileSink::~LimitedFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

Status LimitedFileSink::reopen(bool truncate_first) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Removes the name instead of cutting the file, so a process that still has the old file open
    // keeps its contents.
    if (truncate_first) ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) return AppError::io_errno(errno);
    struct stat info {};
    // An appended file may already hold lines, so counting starts from its real size.
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return ok_status();
}

void LimitedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // After a failed reopen there is no descriptor, and lines for the file are dropped.
    if (fd_ < 0) return;
    // With a limit of 100, a line of 20 fits at size 80 but starts a new file at 90. An empty file
    // takes a line of any length, since starting over would gain nothing.
    if (size_ > 0 && size_ + line.size() > limit_) {
        if (!reopen(true).ok()) return;
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t wrote = ::write(fd_, data, left);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
        // Counts what was written, so a line cut short by an error still leaves the size right.
        size_ += static_cast<std::uint64_t>(wrote);
    }
}

// Nothing to do: lines go straight to write and no buffer is kept here.
void LimitedFileSink::flush_() {}

// A relative XDG_DATA_HOME is ignored in favour of the folder below HOME; none when HOME is unset
// or empty.
std::optional<std::filesystem::path> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".local" / "share";
}

Status init_logging(const std::filesystem::path& log_dir, const std::string& product_name) {
    std::error_code error;
    std::filesystem::create_directories(log_dir, error);
    if (error) return AppError::io_errno(error.value());
    // Opened before install, so a failure here leaves the loggers in place as they were.
    KIVO_ASSIGN_OR_RETURN(auto file, LimitedFileSink::open(log_dir / (product_name + ".log")));
    install({std::make_shared<spdlog::sinks::stdout_sink_mt>(), file});
    return ok_status();
}

void init_stdout_logging() { install({std::make_shared<spdlog::sinks::stdout_sink_mt>()}); }

namespace {

int start_marks_fd() {
    // The variable is read once, on the first call. A failed open is remembered as well, and marks
    // then stay off for the whole run.
    static const int fd = [] {
        const char* path = std::getenv("KIVO_START_MARKS");
        return path && *path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    return fd;
}

}  // namespace

bool start_marks_on() { return start_marks_fd() >= 0; }

void start_mark(std::string_view what) {
    const int fd = start_marks_fd();
    if (fd < 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345600000 ns give 12345.6 ms.
    const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    // One write per line: lines from several threads do not interleave in an appended file.
    const std::string line = fmt::format("{:.1f} {}\n", ms, what);
    (void)!::write(fd, line.data(), line.size());
}

}  // namespace kivo::shell
