/*
 * Scans, converts and formats text without asking the process locale. Unicode lower-casing walks
 * the text with decode_utf8, while the white-space trimming matches encoded byte patterns
 * directly. The trimmers and the line splitter return views into the caller's buffer, which must
 * outlive them; the case folders and formatters build new strings. The number parsers share one
 * template over std::from_chars and answer none instead of throwing.
 */
#include "core/base/text.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <glib.h>

#include "core/base/text_internal.hpp"
#include "core/base/utf8.hpp"

namespace kivo {

std::string unicode_lower(std::string_view text) {
    std::string out;
    // Only a starting size: the result can grow past it, as U+0130 takes 2 bytes and becomes 3.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8(text, i);
        if (!step.valid) {
            out.append(text, i, step.length);
        } else if (step.code_point == 0x0130) {
            // Capital I with dot above lower-cases to "i" followed by a combining dot above.
            out += "i\xCC\x87";
        } else {
            append_utf8(out, g_unichar_tolower(step.code_point));
        }
        i += step.length;
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The `<=` yields the final empty line. For "a\n" the second pass starts at 2, the size, so
    // find gives npos and an empty view is pushed; start then becomes 3 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Drops one "\r" at most, so "a\r\r\n" keeps the first.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

namespace {

// Length of the white-space character that starts at `i`, or 0.
std::size_t ws_len_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Read without a bounds check: callers must pass an `i` below the size.
    const unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (i + 2 < s.size()) {
        const unsigned char c1 = b(i + 1), c2 = b(i + 2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
        if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                         // U+2000..200A, 2028, 2029, 202F
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t ws_len_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        // The view still holds the bytes after `end`, so a match could run past it. Requiring the
        // length to equal the distance back accepts only a character that stops exactly at `end`.
        if (ws_len_at(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = ws_len_at(text, i);
        if (n == 0) break;
        i += n;
    }
    return text.substr(i);
}

namespace {

std::string_view trim_unicode_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t n = ws_len_before(text, end);
        if (n == 0) break;
        // For "a", U+00A0 and a space, `end` goes from 4 to 3 for the space, then to 1 for the two
        // bytes C2 A0.
        end -= n;
    }
    return text.substr(0, end);
}

}  // namespace

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Folding ASCII letters never changes the length, so different sizes settle it.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string format_decimal(double value, int digits_after_point) {
    return fmt::format("{:.{}f}", value, digits_after_point);
}

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const char* begin = text.data();
    // from_chars takes no leading plus sign, so it is stepped over here.
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // The `ptr` test refuses leftovers, as in "12x"; `ec` covers text without a number and values
    // out of range for T.
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<long long> parse_int(std::string_view text) { return parse_number<long long>(text); }
std::optional<unsigned long long> parse_uint(std::string_view text) { return parse_number<unsigned long long>(text); }
std::optional<double> parse_double(std::string_view text) { return parse_number<double>(text); }


ShortestDecimal shortest_decimal(double value) {
    // The longest shortest-form double in scientific notation has 24 characters, so the buffer is
    // ample.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    ShortestDecimal out;
    // 1234.5 is printed as "1.2345e+03"; dropping the point leaves the digits "12345".
    for (char c : sci.substr(0, e_pos))
        if (c != '.' && out.length < sizeof out.buffer) out.buffer[out.length++] = c;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // Without this, from_chars would refuse "+03" and exp10 would stay 0 instead of 3.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), out.exp10);
    return out;
}

std::string size_text(std::uint64_t bytes) {
    const double mib = static_cast<double>(bytes) / 1048576.0;
    if (mib < 1024.0) return fmt::format("{:.0f} MB", mib);
    // 1610612736 bytes are 1536 MiB, shown as "1.5 GB".
    return fmt::format("{:.1f} GB", mib / 1024.0);
}

}  // namespace kivo
