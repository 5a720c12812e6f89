// Finding the FFmpeg and ffprobe executables and asking FFmpeg what it can do: its version, its
// encoders, its input devices and the few source filters capture cares about.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The report of one probe. An empty report (no FFmpeg) has every text absent and both lists empty.
struct ToolsStatus {
    std::optional<std::filesystem::path> ffmpeg;   // present only when "-version" ran successfully
    std::optional<std::filesystem::path> ffprobe;  // the ffprobe that was found, whatever FFmpeg did
    std::optional<std::string> version;            // FFmpeg's version word
    std::vector<std::string> encoders;             // in listing order, audio and subtitle encoders too
    std::vector<std::string> inputs;               // input devices, then ddagrab/testsrc/testsrc2 filters

    bool operator==(const ToolsStatus&) const = default;
};

// A listing run or a test encode that hangs must not block capture start for ever; these limits are
// far above what a healthy FFmpeg needs.
inline constexpr std::chrono::milliseconds kToolProbeTimeLimit{30'000};

// The names a refusal gives the FFmpeg chosen in Settings and the ffprobe beside it; both are
// started only through open_checked_program (core/base/program_check.hpp).
inline constexpr std::string_view kChosenFfmpegLabel = "FFmpeg program";
inline constexpr std::string_view kChosenFfprobeLabel = "ffprobe program";

// Where the probe looks for the executables, in this order: the ffmpegPath setting (a file, or a
// folder holding "ffmpeg"), "<config_dir>/bin/ffmpeg", "<exe_dir>/ffmpeg", each PATH entry.
struct ToolSearch {
    std::optional<std::string> ffmpeg_setting;        // used as stored; empty counts as unset
    std::optional<std::filesystem::path> config_dir;  // the per-user configuration folder
    std::optional<std::filesystem::path> exe_dir;     // the folder of the running program
    std::optional<std::string> path_env;              // the value of PATH; none when unset

    // Fills exe_dir from /proc/self/exe and path_env from the process environment.
    static ToolSearch from_environment(std::optional<std::string> ffmpeg_setting,
                                       std::optional<std::filesystem::path> config_dir);
};

struct FoundTools {
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::filesystem::path> ffprobe;
};

// What tells one FFmpeg executable from another without running it: its path, and the size and
// modification time of the file it names (links followed).
struct ToolStamp {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const ToolStamp&) const = default;
};

// The engine's cached report. The lock is held for a whole probe, so concurrent callers wait for
// one probe and share its result. Callers always get a copy.
//
// With a report file, the last report of a working FFmpeg is also kept on disk under the FFmpeg's
// stamp, so that a later process finds it without running FFmpeg: a probe that locates the same
// executable, unchanged, takes the stored report (and only the ffprobe it locates now). A changed
// or other executable, or a probe asked to run again, runs FFmpeg and stores the new report.
class ToolsCache {
public:
    using SearchSource = std::function<ToolSearch()>;

    ToolsCache() = default;
    explicit ToolsCache(std::optional<std::filesystem::path> report_file) : report_file_(std::move(report_file)) {}

    // A copy of the cached report; when the cache is empty, or `probe_again` is set, probes first
    // (asking `search` for the places while the cache lock is held) and keeps the new report.
    // `probe_again` forgets the old report under the same lock, so a newly installed FFmpeg is seen
    // and no concurrent caller can put the old report back in between.
    ToolsStatus probe(const SearchSource& search, bool probe_again = false,
                      std::chrono::milliseconds time_limit = kToolProbeTimeLimit);
    // When the report in memory was read from the report file, runs FFmpeg once to check it,
    // without holding the lock meanwhile (callers go on getting the stored report), and keeps and
    // stores the outcome unless the report was replaced or forgotten in between. Answers the new
    // report when it differs from the stored one.
    std::optional<ToolsStatus> confirm(const SearchSource& search,
                                       std::chrono::milliseconds time_limit = kToolProbeTimeLimit);
    // Whether the report in memory came from the report file and has not been checked since.
    bool unconfirmed() const;
    // Forgets the report; the next probe runs FFmpeg again.
    void clear();
    // The cached report, if any, without probing.
    std::optional<ToolsStatus> cached() const;

private:
    void store(const std::optional<ToolStamp>& stamp, const ToolsStatus& report) const;

    const std::optional<std::filesystem::path> report_file_;
    mutable std::mutex mutex_;
    std::optional<ToolsStatus> report_;
    bool from_file_ = false;
    std::uint64_t generation_ = 0;  // raised whenever the report is replaced or forgotten
};

// The program path to start for a found tool: a bare name found through an empty PATH entry (the
// current folder) gets "./" so that it is not looked up on PATH again.
std::string tool_program(const std::filesystem::path& tool);

}  // namespace kivo
