/*
 * Sorts FFmpeg's tagged output into text for the log and text that is dropped, and reads the first
 * input's start time from an informational line on the way. Bytes collect in `pending_` until a
 * line end arrives; `feed` passes each finished line to `judge`, and `finish` does the same for
 * whatever is left. `monotonic_from_wall_clock` stands apart from the filter and moves such a
 * wall-clock time onto the steady clock.
 */
#include "core/buffer/ffmpeg_log.hpp"

#include <array>
#include <cmath>

#include "core/base/text.hpp"

namespace kivo {

namespace {

// A line waiting for its end this long is judged as it is, so a log never stalls on it.
constexpr std::size_t kLongestPendingLine = 4096;

// The informational tag must stay first: `judge` looks for the start time only on lines that match
// entry 0.
constexpr std::array<std::string_view, 4> kDroppedTags = {"[info] ", "[verbose] ", "[debug] ", "[trace] "};
constexpr std::array<std::string_view, 4> kKeptTags = {"[warning] ", "[error] ", "[fatal] ", "[panic] "};

}  // namespace

std::string FfmpegLogFilter::feed(std::string_view bytes) {
    std::string kept;
    pending_.append(bytes);
    std::size_t begin = 0;
    while (true) {
        const auto end = pending_.find_first_of("\r\n", begin);
        if (end == std::string::npos) break;
        // The piece includes its line end, so a kept line reaches the log with its original
        // ending.
        kept += judge(std::string_view(pending_).substr(begin, end + 1 - begin));
        begin = end + 1;
    }
    pending_.erase(0, begin);
    if (pending_.size() > kLongestPendingLine) kept += finish();
    return kept;
}

std::string FfmpegLogFilter::finish() {
    // A moved-from string has no promised content, hence the explicit clear before the next bytes
    // are appended.
    std::string line = std::move(pending_);
    pending_.clear();
    return line.empty() ? std::string() : judge(line);
}

std::string FfmpegLogFilter::judge(std::string_view line) {
    for (const auto tag : kDroppedTags) {
        const auto at = line.find(tag);
        if (at == std::string_view::npos) continue;
        // "  Duration: N/A, start: 1712345678.123456, bitrate: ..." under the first "Input #0".
        constexpr std::string_view kStart = "start: ";
        const auto start = line.find(kStart, at);
        if (!start_seen_ && tag == kDroppedTags[0] && line.find("Duration:", at) != std::string_view::npos &&
            start != std::string_view::npos) {
            // Set before parsing: if the number is unreadable, the start stays unset and a later
            // input's line cannot take its place.
            start_seen_ = true;
            std::string_view value = line.substr(start + kStart.size());
            value = value.substr(0, value.find(','));
            const auto parsed = parse_double(trim_unicode(value));
            if (parsed && std::isfinite(*parsed)) first_start_ = *parsed;
        }
        return {};
    }
    for (const auto tag : kKeptTags) {
        const auto at = line.find(tag);
        if (at == std::string_view::npos) continue;
        // Only the tag is cut out, so "[x] [error] failed" becomes "[x] failed".
        std::string kept(line.substr(0, at));
        kept += line.substr(at + tag.size());
        return kept;
    }
    // Text without a known level tag is kept whole.
    return std::string(line);
}

std::optional<std::chrono::steady_clock::time_point> monotonic_from_wall_clock(double seconds) {
    const auto wall_now = std::chrono::system_clock::now();
    const auto monotonic_now = std::chrono::steady_clock::now();
    const double now = std::chrono::duration<double>(wall_now.time_since_epoch()).count();
    const double ago = now - seconds;
    // The range holds both ways: a time up to 60 seconds ahead gives a negative `ago` and an
    // instant in the future. With now at 1000.0, 997.5 gives an instant 2.5 seconds back, while 0
    // gives none.
    if (!std::isfinite(ago) || std::fabs(ago) > 60.0) return std::nullopt;
    return monotonic_now -
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(ago));
}

}  // namespace kivo
