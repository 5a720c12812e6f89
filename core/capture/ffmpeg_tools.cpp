#include "core/capture/ffmpeg_tools.hpp"

#include <cstdlib>
#include <future>
#include <system_error>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits at "\n", dropping a "\r" that ends a line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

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

}  // namespace

ToolSearch ToolSearch::from_environment(std::optional<std::string> ffmpeg_setting,
                                        std::optional<fs::path> config_dir) {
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
    if (search.ffmpeg_setting && !search.ffmpeg_setting->empty()) {
        const fs::path setting(*search.ffmpeg_setting);
        if (regular_file(setting)) {
            found.ffmpeg = setting;
        } else if (directory_exists(setting) && regular_file(setting / "ffmpeg")) {
            found.ffmpeg = setting / "ffmpeg";
        }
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

std::optional<std::string> run_tool_output(const fs::path& tool, std::string_view argument,
                                           std::chrono::milliseconds time_limit) {
    Command command(tool_program(tool), {"-hide_banner", std::string(argument)});
    command.in = Stdio::Null;
    auto output = run_to_completion(std::move(command), time_limit);
    if (!output) return std::nullopt;
    return utf8_lossy(output->out);
}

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
        if (line.size() > 3 && (static_cast<unsigned char>(line[3]) & 0xC0) == 0x80) continue;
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

ToolsStatus probe_tools(const ToolSearch& search, std::chrono::milliseconds time_limit) {
    const FoundTools found = locate_tools(search);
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

ToolsStatus ToolsCache::probe(const SearchSource& search, bool probe_again, std::chrono::milliseconds time_limit) {
    std::lock_guard lock(mutex_);
    if (probe_again) report_.reset();
    if (report_) return *report_;
    ToolsStatus report = probe_tools(search(), time_limit);
    report_ = report;
    return report;
}

void ToolsCache::clear() {
    std::lock_guard lock(mutex_);
    report_.reset();
}

std::optional<ToolsStatus> ToolsCache::cached() const {
    std::lock_guard lock(mutex_);
    return report_;
}

}  // namespace kivo
