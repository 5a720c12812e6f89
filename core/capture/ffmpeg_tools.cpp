#include "core/capture/ffmpeg_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/program_check.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/capture/ffmpeg_tools_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// FFmpeg 5.1 separates the legend of "-devices" with " --" and that of "-encoders" with
// " ------"; any run of two or more dashes at the start of the line is taken as the separator.
bool is_separator(std::string_view line) { return trim_unicode_start(line).starts_with("--"); }

// The lines after the first separator line; none when there is no separator.
std::vector<std::string_view> listing_body(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_separator(lines[i])) return {lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end()};
    }
    return {};
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);  // follows symbolic links
}

bool directory_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// PATH split at ":"; an empty entry is the current folder, so joining gives the bare name.
std::vector<fs::path> path_entries(const std::optional<std::string>& path_env) {
    std::vector<fs::path> entries;
    if (!path_env) return entries;
    std::string_view rest = *path_env;
    while (true) {
        const std::size_t colon = rest.find(':');
        entries.emplace_back(std::string(rest.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return entries;
}

fs::path join(const fs::path& folder, std::string_view name) { return folder.empty() ? fs::path(name) : folder / name; }

// Both spellings a start may use: the path as found, and the one tool_program gives it.
void require_chosen_program(const fs::path& tool, std::string_view label) {
    require_checked_program(tool.string(), std::string(label));
    require_checked_program(tool_program(tool), std::string(label));
}

}  // namespace

ToolSearch ToolSearch::from_environment(std::optional<std::string> ffmpeg_setting, std::optional<fs::path> config_dir) {
    ToolSearch search;
    search.ffmpeg_setting = std::move(ffmpeg_setting);
    search.config_dir = std::move(config_dir);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) search.exe_dir = exe.parent_path();
    if (const char* path = std::getenv("PATH")) search.path_env = std::string(path);
    return search;
}

FoundTools locate_tools(const ToolSearch& search) {
    FoundTools found;
    bool chosen = false;  // FFmpeg is the one of the setting
    if (search.ffmpeg_setting && !search.ffmpeg_setting->empty()) {
        const fs::path setting(*search.ffmpeg_setting);
        if (regular_file(setting)) {
            found.ffmpeg = setting;
        } else if (directory_exists(setting) && regular_file(setting / "ffmpeg")) {
            found.ffmpeg = setting / "ffmpeg";
        }
        chosen = found.ffmpeg.has_value();
    }
    if (!found.ffmpeg && search.config_dir) {
        const fs::path candidate = *search.config_dir / "bin" / "ffmpeg";
        if (regular_file(candidate)) found.ffmpeg = candidate;
    }
    if (!found.ffmpeg && search.exe_dir) {
        const fs::path candidate = join(*search.exe_dir, "ffmpeg");
        if (regular_file(candidate)) found.ffmpeg = candidate;
    }
    const std::vector<fs::path> entries = path_entries(search.path_env);
    if (!found.ffmpeg) {
        for (const fs::path& entry : entries) {
            const fs::path candidate = join(entry, "ffmpeg");
            if (regular_file(candidate)) {
                found.ffmpeg = candidate;
                break;
            }
        }
    }
    if (found.ffmpeg) {
        const fs::path neighbour = join(found.ffmpeg->parent_path(), "ffprobe");
        if (regular_file(neighbour)) found.ffprobe = neighbour;
    }
    // The programs of the setting, and the ffprobe beside them, are checked on every start; those
    // of the "bin" folder and PATH are the user's own environment and are started as they are.
    if (chosen && found.ffmpeg) {
        require_chosen_program(*found.ffmpeg, kChosenFfmpegLabel);
        if (found.ffprobe) require_chosen_program(*found.ffprobe, kChosenFfprobeLabel);
    }
    if (!found.ffprobe) {
        for (const fs::path& entry : entries) {
            const fs::path candidate = join(entry, "ffprobe");
            if (regular_file(candidate)) {
                found.ffprobe = candidate;
                break;
            }
        }
    }
    return found;
}

std::string tool_program(const fs::path& tool) {
    const std::string text = tool.string();
    if (text.find('/') == std::string::npos) return "./" + text;
    return text;
}

namespace {

// Runs `tool -hide_banner <argument>` with standard input from the null device and answers its
// standard output (invalid UTF-8 replaced) when it exits with status 0; nothing when it cannot be
// started, fails, or is still running at the time limit (it is then killed).
std::optional<std::string> run_tool_output(const fs::path& tool, std::string_view argument,
                                           std::chrono::milliseconds time_limit) {
    Command command(tool_program(tool), {"-hide_banner", std::string(argument)});
    command.in = Stdio::Null;
    auto output = run_to_completion(std::move(command), time_limit);
    if (!output) return std::nullopt;
    return utf8_lossy(output->out);
}

}  // namespace

std::optional<std::string> parse_version(std::string_view version_output) {
    constexpr std::string_view prefix = "ffmpeg version ";
    for (std::string_view line : split_lines(version_output)) {
        if (!line.starts_with(prefix)) continue;
        const auto words = split_words(line.substr(prefix.size()));
        if (words.empty()) return std::nullopt;
        return std::string(words.front());
    }
    return std::nullopt;
}

std::vector<std::string> parse_encoder_list(std::string_view encoders_output) {
    std::vector<std::string> names;
    for (std::string_view line : listing_body(encoders_output)) {
        const auto words = split_words(line);
        if (words.size() >= 2 && words[0].size() == 6) names.emplace_back(words[1]);
    }
    return names;
}

std::vector<std::string> parse_input_devices(std::string_view devices_output) {
    std::vector<std::string> names;
    for (std::string_view line : listing_body(devices_output)) {
        if (line.size() < 3) continue;
        // The flag column must end on a character boundary (not inside a multi-byte character).
        if (line.size() > 3 && is_utf8_continuation(static_cast<unsigned char>(line[3]))) continue;
        if (!trim_unicode_start(line.substr(0, 3)).starts_with('D')) continue;
        const auto words = split_words(line);
        if (words.size() < 2) continue;
        std::string_view rest = words[1];
        while (true) {
            const std::size_t comma = rest.find(',');
            names.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return names;
}

void append_filter_inputs(std::vector<std::string>& inputs, std::string_view filters_output) {
    for (std::string_view line : split_lines(filters_output)) {
        const auto words = split_words(line);
        if (words.size() < 2) continue;
        const std::string_view name = words[1];
        if (name != "ddagrab" && name != "testsrc" && name != "testsrc2") continue;
        bool present = false;
        for (const std::string& input : inputs) present = present || input == name;
        if (!present) inputs.emplace_back(name);
    }
}

namespace {

// One full probe of executables already located: "-version", "-encoders", "-devices", "-filters".
ToolsStatus probe_found_tools(const FoundTools& found, std::chrono::milliseconds time_limit) {
    ToolsStatus report;
    report.ffprobe = found.ffprobe;
    if (!found.ffmpeg) return report;
    // The four listings run side by side: every FFmpeg start loads all its codec libraries (a few
    // tenths of a second each), and whatever waits for the report waits for the slowest only.
    const fs::path ffmpeg = *found.ffmpeg;
    auto listing = [&](std::string_view argument) {
        try {
            return std::async(std::launch::async, run_tool_output, ffmpeg, argument, time_limit);
        } catch (const std::system_error&) {
            return std::async(std::launch::deferred, run_tool_output, ffmpeg, argument, time_limit);
        }
    };
    auto version_run = listing("-version");
    auto encoders_run = listing("-encoders");
    auto devices_run = listing("-devices");
    auto filters_run = listing("-filters");
    const auto version = version_run.get();
    if (!version) return report;  // an FFmpeg that cannot answer "-version" counts as missing
    report.ffmpeg = found.ffmpeg;
    report.version = parse_version(*version);
    if (const auto encoders = encoders_run.get()) report.encoders = parse_encoder_list(*encoders);
    const std::string devices = devices_run.get().value_or("");
    const std::string filters = filters_run.get().value_or("");
    report.inputs = parse_input_devices(devices);
    append_filter_inputs(report.inputs, filters);
    return report;
}

// None when the file cannot be looked at or its path is not UTF-8 text.
std::optional<ToolStamp> tool_stamp(const fs::path& ffmpeg) {
    const std::string path = ffmpeg.string();
    if (utf8_lossy(path) != path) return std::nullopt;
    struct stat info {};
    if (::stat(ffmpeg.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    ToolStamp stamp;
    stamp.path = path;
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return stamp;
}

// The report file: {"ffmpeg", "size", "modified", "version", "encoders", "inputs"}.
std::string report_file_text(const ToolStamp& stamp, const ToolsStatus& report) {
    nlohmann::json out = {{"ffmpeg", stamp.path},
                          {"size", stamp.size},
                          {"modified", stamp.modified_ns},
                          {"version", report.version ? nlohmann::json(*report.version) : nlohmann::json(nullptr)},
                          {"encoders", report.encoders},
                          {"inputs", report.inputs}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The stored report for this very executable; none when the file is missing, unreadable, or was
// written for another path, size or modification time.
std::optional<ToolsStatus> read_report_file(const fs::path& file, const fs::path& ffmpeg) {
    const auto stamp = tool_stamp(ffmpeg);
    if (!stamp) return std::nullopt;
    auto text = read_file(file);
    if (!text.ok()) return std::nullopt;
    const nlohmann::json in = nlohmann::json::parse(*text, nullptr, false);
    if (!in.is_object()) return std::nullopt;
    auto text_of = [&](const char* key) -> const std::string* {
        auto it = in.find(key);
        return it != in.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto number_of = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = in.find(key);
        if (it == in.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    auto list_of = [&](const char* key) -> std::optional<std::vector<std::string>> {
        auto it = in.find(key);
        if (it == in.end() || !it->is_array()) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& name : *it) {
            if (!name.is_string()) return std::nullopt;
            names.push_back(name.get<std::string>());
        }
        return names;
    };
    const std::string* path = text_of("ffmpeg");
    const auto size = number_of("size");
    const auto modified = number_of("modified");
    auto encoders = list_of("encoders");
    auto inputs = list_of("inputs");
    if (!path || !size || !modified || !encoders || !inputs) return std::nullopt;
    if (*path != stamp->path || static_cast<std::uint64_t>(*size) != stamp->size || *modified != stamp->modified_ns)
        return std::nullopt;
    ToolsStatus report;
    report.ffmpeg = ffmpeg;
    if (const std::string* version = text_of("version")) report.version = *version;
    report.encoders = std::move(*encoders);
    report.inputs = std::move(*inputs);
    return report;
}

// A program of the setting that fails its check now is never reported from the stored report: the
// probe runs it (and the start refuses it), so FFmpeg counts as missing.
bool chosen_program_passes(const fs::path& ffmpeg) {
    const auto label = checked_program_label(ffmpeg.string());
    return !label || open_checked_program(ffmpeg, *label).ok();
}

}  // namespace

ToolsStatus probe_tools(const ToolSearch& search, std::chrono::milliseconds time_limit) {
    return probe_found_tools(locate_tools(search), time_limit);
}

void ToolsCache::store(const std::optional<ToolStamp>& stamp, const ToolsStatus& report) const {
    if (!report_file_) return;
    // Only a working FFmpeg is remembered, under the stamp it had before it ran; one that changed
    // while it ran is probed again next time.
    if (!report.ffmpeg || !stamp || tool_stamp(*report.ffmpeg) != stamp) {
        ::unlink(report_file_->c_str());
        return;
    }
    (void)write_atomic(*report_file_, report_file_text(*stamp, report));
}

ToolsStatus ToolsCache::probe(const SearchSource& search, bool probe_again, std::chrono::milliseconds time_limit) {
    std::lock_guard lock(mutex_);
    if (probe_again) {
        report_.reset();
        ++generation_;
    }
    if (report_) return *report_;
    const FoundTools found = locate_tools(search());
    if (report_file_ && found.ffmpeg && !probe_again && chosen_program_passes(*found.ffmpeg)) {
        if (auto stored = read_report_file(*report_file_, *found.ffmpeg)) {
            stored->ffprobe = found.ffprobe;
            report_ = *stored;
            from_file_ = true;
            ++generation_;
            return *stored;
        }
    }
    const auto stamp = found.ffmpeg ? tool_stamp(*found.ffmpeg) : std::nullopt;
    ToolsStatus report = probe_found_tools(found, time_limit);
    store(stamp, report);
    report_ = report;
    from_file_ = false;
    ++generation_;
    return report;
}

std::optional<ToolsStatus> ToolsCache::confirm(const SearchSource& search, std::chrono::milliseconds time_limit) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!report_ || !from_file_) return std::nullopt;
        generation = generation_;
    }
    const FoundTools found = locate_tools(search());
    const auto stamp = found.ffmpeg ? tool_stamp(*found.ffmpeg) : std::nullopt;
    ToolsStatus report = probe_found_tools(found, time_limit);
    std::lock_guard lock(mutex_);
    if (generation != generation_) return std::nullopt;  // replaced or forgotten meanwhile
    store(stamp, report);
    from_file_ = false;
    if (report_ == report) return std::nullopt;
    report_ = report;
    ++generation_;
    return report;
}

bool ToolsCache::unconfirmed() const {
    std::lock_guard lock(mutex_);
    return report_.has_value() && from_file_;
}

void ToolsCache::clear() {
    std::lock_guard lock(mutex_);
    report_.reset();
    from_file_ = false;
    ++generation_;
}

std::optional<ToolsStatus> ToolsCache::cached() const {
    std::lock_guard lock(mutex_);
    return report_;
}

}  // namespace kivo
