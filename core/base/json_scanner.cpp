// The pull reader's scanner: where it is, its errors, white space, strings and numbers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/json_reader.hpp"
#include "core/base/json_reader_internal.hpp"
#include "core/base/text.hpp"

namespace kivo {

// ---- The pull reader -----------------------------------------------------------------------

std::pair<std::uint64_t, std::uint64_t> JsonReader::position_of(std::size_t index) const {
    const std::string_view before = text_.substr(0, index);
    const auto last_lf = before.rfind('\n');
    const std::size_t start_of_line = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    const auto line = 1 + static_cast<std::uint64_t>(std::count(
                              before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return {line, index - start_of_line};
}

// Points one past the byte that `peek` would return, so the first byte of a line is reported as
// column 1. At the end of the text there is no such byte, and the clamp keeps the index within
// what `position_of` accepts.
std::pair<std::uint64_t, std::uint64_t> JsonReader::peek_position() const {
    return position_of(std::min(text_.size(), index_ + 1));
}

// Meant for a byte that has already been consumed; `peek_error` is its counterpart for a byte only
// looked at. Picking the wrong one shifts the reported column by one.
JsonError JsonReader::error(std::string message) const {
    const auto [line, column] = position();
    return JsonError{std::move(message), line, column};
}

JsonError JsonReader::peek_error(std::string message) const {
    const auto [line, column] = peek_position();
    return JsonError{std::move(message), line, column};
}

// Adds the current position only to an error that has no line yet, so a place recorded deeper in
// the read survives the outer calls. Lines start at 1, so a recorded one never looks unset.
JsonError JsonReader::fix(JsonError error) const {
    if (!error.line) {
        const auto [line, column] = position();
        error.line = line;
        error.column = column;
    }
    return error;
}

JsonStatus JsonReader::fix(JsonStatus status) const {
    if (status.ok()) return status;
    return fix(std::move(status).error());
}

// The cast to unsigned keeps bytes from 0x80 up from turning negative in comparisons. The end of
// the text is an empty optional, which stays distinct from a zero byte in the text.
std::optional<unsigned char> JsonReader::peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
}

// The byte returned is still unread; a caller that accepts it has to call `eat` itself.
std::optional<unsigned char> JsonReader::skip_ws() {
    while (index_ < text_.size() && is_json_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
    return peek();
}

JsonStatus JsonReader::end() {
    if (skip_ws()) return peek_error(std::string(kTrailingCharacters));
    return {};
}

// The count drops before the test, so a remaining depth of 1 already refuses the next bracket.
// Callers enter before they eat the bracket, which makes the error point at it, and pair each
// success with `leave` once the level is read.
JsonResult<bool> JsonReader::enter() {
    if (--remaining_depth_ == 0) return peek_error(std::string(kRecursionLimit));
    return true;
}

// The caller has eaten the first letter, so `rest` is "ull" for null. A mismatching byte is
// consumed before the error is made. What follows the word is not checked here: in "nullx" the x
// is left for the next read to refuse.
JsonStatus JsonReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return error(std::string(kEofValue));
        const char got = text_[index_++];
        if (got != expected) return error(std::string(kExpectedIdent));
    }
    return {};
}

JsonStatus JsonReader::parse_colon() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofObject));
    if (*p != ':') return peek_error(std::string(kExpectedColon));
    eat();
    return {};
}

JsonResult<std::uint16_t> JsonReader::hex_escape() {
    if (index_ + 4 > text_.size()) {
        index_ = text_.size();
        return error(std::string(kEofString));
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(text_[index_++]);
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0) return error(std::string(kInvalidEscape));
        // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14 and then 14 *
        // 16 + 9 = 233. Four digits fill the 16 bits exactly, so nothing is lost.
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

// Starts after the backslash, which the caller has eaten. A null `out` checks the escape without
// storing it. `validate` decides whether surrogates must form proper pairs.
JsonStatus JsonReader::parse_escape(std::string* out, bool validate) {
    if (index_ >= text_.size()) return error(std::string(kEofString));
    const char c = text_[index_++];
    // Zero stands for the `u` case, which needs more work below; none of the short escapes
    // produces a zero byte.
    char simple = 0;
    switch (c) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return error(std::string(kInvalidEscape));
    }
    if (simple != 0) {
        if (out) out->push_back(simple);
        return {};
    }
    auto first = hex_escape();
    if (!first.ok()) return std::move(first).error();
    std::uint32_t n = *first;
    if (!validate) {
        // Skipped text only needs well-formed escapes.
        if (out) append_utf8(*out, n);
        return {};
    }
    // A trailing surrogate cannot come first. Other values outside the surrogate range are
    // complete characters and are stored at once.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(std::string(kLoneSurrogate));
    if (n < 0xD800 || n > 0xDBFF) {
        if (out) append_utf8(*out, n);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char want : {'\\', 'u'}) {
        // Each byte is eaten before it is compared, so the error position lies just past the byte
        // that broke the pair.
        const auto p = peek();
        if (!p) return error(std::string(kEofString));
        eat();
        if (*p != static_cast<unsigned char>(want)) return error(std::string(kHexEscapeEnd));
    }
    auto second = hex_escape();
    if (!second.ok()) return std::move(second).error();
    const std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(std::string(kLoneSurrogate));
    // Each half carries ten bits. For D83D and DE00 they are 0x3D and 0x200, which join to 0xF600;
    // adding 0x10000 gives 0x1F600.
    if (out) append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

// Moves past the bytes of a string that need no attention: up to a quote, a backslash or a
// control character.
void JsonReader::skip_plain_string_bytes() {
    while (index_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[index_]);
        // Stops with the index on the special byte, leaving the caller to decide what it means.
        // Bytes of multi-byte characters pass, which relies on the unsigned cast: as negative
        // values they would count as control characters.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
    }
}

// Starts after the opening quote and consumes the closing one. Plain runs are copied in one piece,
// with `start` marking the first byte not yet copied, and escapes are decoded straight into `out`.
JsonResult<std::string> JsonReader::parse_string(bool validate) {
    std::string out;
    std::size_t start = index_;
    while (true) {
        skip_plain_string_bytes();
        if (index_ >= text_.size()) return error(std::string(kEofString));
        const unsigned char c = static_cast<unsigned char>(text_[index_]);
        out.append(text_.substr(start, index_ - start));
        ++index_;
        if (c == '"') {
            // The check runs once on the finished string, because a multi-byte character is only
            // complete when all its bytes have been gathered.
            if (validate && !is_valid_utf8(out)) return error(std::string(kInvalidCodePoint));
            return out;
        }
        if (c == '\\') {
            KIVO_JSON_TRY(parse_escape(&out, validate));
            // The next run begins after the escape; without this the escape's raw text would be
            // copied as well.
            start = index_;
            continue;
        }
        return error(std::string(kControlCharacter));
    }
}

JsonStatus JsonReader::skip_string() {
    while (true) {
        skip_plain_string_bytes();
        if (index_ >= text_.size()) return error(std::string(kEofString));
        const unsigned char c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            ++index_;
            return {};
        }
        if (c == '\\') {
            ++index_;
            KIVO_JSON_TRY(parse_escape(nullptr, false));
            continue;
        }
        return error(std::string(kControlCharacter));
    }
}

// The caller has eaten a minus sign and passes `positive` as false; `start` then steps back one
// byte so that the literal includes the sign. Digits are summed as an integer first, and the text
// is converted to a double only for a fraction, an exponent or an integer too large for 64 bits.
JsonResult<JsonReader::Number> JsonReader::parse_number(bool positive) {
    const std::size_t start = index_ - (positive ? 0 : 1);
    const auto first = peek();
    if (!first) return error(std::string(kEofValue));
    eat();
    std::uint64_t significand = 0;
    bool overflow = false;
    if (*first == '0') {
        // A zero must stand alone before the point or exponent: "0.5" goes on, "01" is refused.
        const auto p = peek();
        if (p && is_json_digit(*p)) return peek_error(std::string(kInvalidNumber));
    } else if (*first >= '1' && *first <= '9') {
        significand = *first - '0';
        while (auto p = peek()) {
            if (!is_json_digit(*p)) break;
            const unsigned digit = *p - '0';
            // Tests before multiplying, since unsigned arithmetic would wrap silently. At
            // 1844674407370955161 a further 5 just reaches the 64-bit maximum, while a 6 sets
            // `overflow`. The remaining digits are still consumed, but the sum is no longer used.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            eat();
        }
    } else {
        return error(std::string(kInvalidNumber));
    }
    bool is_float = overflow;
    if (peek() == '.') {
        eat();
        bool digit_seen = false;
        while (auto p = peek()) {
            if (!is_json_digit(*p)) break;
            eat();
            digit_seen = true;
        }
        if (!digit_seen) return peek() ? peek_error(std::string(kInvalidNumber)) : peek_error(std::string(kEofValue));
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        KIVO_JSON_TRY(scan_exponent());
        is_float = true;
    }
    Number number;
    if (!is_float) {
        if (positive) {
            number.kind = Number::Kind::Unsigned;
            number.u = significand;
        } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            // "-0" and negatives beyond the signed range are floating point.
            number.kind = Number::Kind::Float;
            // Negating the double rather than the integer keeps the sign of "-0", which no integer
            // kind could hold.
            number.f = -static_cast<double>(significand);
        } else {
            number.kind = Number::Kind::Signed;
            // The magnitude 2^63 has no positive signed counterpart, so the minimum is named
            // directly instead of being reached by negation.
            number.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(significand);
        }
        return number;
    }
    const std::string_view literal = text_.substr(start, index_ - start);
    double value = 0.0;
    // The grammar has been checked by now, so this only converts. It does not depend on the locale
    // and accepts the leading minus.
    const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // `from_chars` gives the same code for too large and too small and leaves `value` untouched,
    // so the literal has to be examined to tell them apart.
    if (res.ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large is refused. Judge by the place of the first
        // significant digit.
        std::string_view mantissa = literal;
        if (!mantissa.empty() && mantissa.front() == '-') mantissa.remove_prefix(1);
        const auto e_pos = mantissa.find_first_of("eE");
        long long exponent = 0;
        if (e_pos != std::string_view::npos) {
            std::string_view e = mantissa.substr(e_pos + 1);
            const bool negative = !e.empty() && e.front() == '-';
            if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
            for (char c : e) {
                // The cap keeps a very long exponent from overflowing `long long`, while staying
                // large enough to settle the sign of the sum for ordinary mantissas.
                exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
            }
            if (negative) exponent = -exponent;
            mantissa = mantissa.substr(0, e_pos);
        }
        const auto dot = mantissa.find('.');
        const std::string_view int_part = mantissa.substr(0, dot);
        // The power of ten of the first non-zero digit: 2 for "123", -3 for "0.001".
        long long magnitude = 0;
        const auto nz = int_part.find_first_not_of('0');
        if (nz != std::string_view::npos) {
            magnitude = static_cast<long long>(int_part.size() - nz) - 1;
        } else if (dot != std::string_view::npos) {
            const std::string_view frac = mantissa.substr(dot + 1);
            const auto fnz = frac.find_first_not_of('0');
            magnitude = fnz == std::string_view::npos ? -1 : -static_cast<long long>(fnz) - 1;
        }
        // "123e400" gives 2 + 400, so it is refused; "0.001e-400" gives -3 - 400, so it becomes
        // zero.
        if (magnitude + exponent >= 0) return error(std::string(kNumberOutOfRange));
        // A tiny negative number keeps its sign as negative zero.
        value = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc()) {
        return error(std::string(kInvalidNumber));
    }
    number.kind = Number::Kind::Float;
    number.f = value;
    return number;
}

// Reads past "e", an optional sign and at least one digit.
JsonStatus JsonReader::scan_exponent() {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const auto d = peek();
    // The byte is eaten before it is judged, so the error position falls after it.
    if (d) eat();
    if (!d || !is_json_digit(*d)) return error(std::string(kInvalidNumber));
    while (auto p = peek()) {
        if (!is_json_digit(*p)) break;
        eat();
    }
    return {};
}

// Follows the grammar of `parse_number` without computing a value, so "1e999" is skipped although
// reading it would be out of range. Here too the caller has already eaten any minus sign.
JsonStatus JsonReader::skip_number() {
    const auto first = peek();
    if (first) eat();
    if (first == '0') {
        const auto p = peek();
        if (p && is_json_digit(*p)) return peek_error(std::string(kInvalidNumber));
    } else if (first && *first >= '1' && *first <= '9') {
        while (auto p = peek()) {
            if (!is_json_digit(*p)) break;
            eat();
        }
    } else {
        return error(std::string(kInvalidNumber));
    }
    if (peek() == '.') {
        eat();
        bool digit_seen = false;
        while (auto p = peek()) {
            if (!is_json_digit(*p)) break;
            eat();
            digit_seen = true;
        }
        if (!digit_seen) return peek_error(std::string(kInvalidNumber));
    }
    if (peek() == 'e' || peek() == 'E') KIVO_JSON_TRY(scan_exponent());
    return {};
}

// Words a number for the "found" part of type and value errors, for example integer `5`.
std::string JsonReader::describe(const Number& number) const {
    switch (number.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", number.u);
        case Number::Kind::Signed: return fmt::format("integer `{}`", number.i);
        case Number::Kind::Float: return fmt::format("floating point `{}`", format_json_float(number.f));
    }
    return {};
}

}  // namespace kivo
