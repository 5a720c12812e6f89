// Locale-independent text helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/utf8.hpp"  // append_utf8 and the decoder, with the other text helpers

namespace kivo {

// Removes Unicode White_Space characters (ASCII space, tab, line breaks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);

// ASCII-only case folding; other bytes unchanged.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// Unicode lower case of UTF-8 text (full mapping: U+0130 gives "i" and a combining dot above), the
// same whatever the process locale is. Bytes that are not UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// The lines of a text: split at "\n", a "\r" that ends a line dropped. A text that ends in "\n"
// ends with an empty line; the empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The shortest decimal digits that read back as the value (a positive finite double), with the
// power of ten of the first digit: 1234.5 gives {"12345", 3}. The JSON reader's and writer's number
// forms are both laid out from these; the digits live in the record (no allocation, the writer is
// on the library's hot path).
struct ShortestDecimal {
    char buffer[24] = {};  // at most 17 significant digits for a double
    std::size_t length = 0;
    int exp10 = 0;
    std::string_view digits() const { return {buffer, length}; }
};
ShortestDecimal shortest_decimal(double value);

// Formats a double with "C" rules whatever the process locale is.
std::string format_decimal(double value, int digits_after_point);

std::optional<unsigned long long> parse_uint(std::string_view text);
std::optional<double> parse_double(std::string_view text);

// A byte count for messages: "{n} MB" in mebibytes below 1024 MiB, else "{n.n} GB" in gibibytes.
std::string size_text(std::uint64_t bytes);

}  // namespace kivo
