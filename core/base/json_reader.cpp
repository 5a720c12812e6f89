/*
 * Parses JSON text by moving one index forward through a string view and turns that index into a
 * line and column when an error is made. The typed readers skip white space, look at the first
 * byte and hand the rest to the string, number or literal parser. What has been consumed when an
 * error is created decides its position, so the order of eating and checking matters throughout.
 * Arrays and objects go either through caller callbacks, with access objects stepping over commas
 * and keys, or through an iterative walk that feeds a sink.
 */
#include "core/base/json_reader.hpp"
#include "core/base/json_reader_internal.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace kivo {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Just the four bytes JSON counts as white space; a form feed or vertical tab is therefore a stray
// byte to the readers.
bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

// ---- The pull reader -----------------------------------------------------------------------

std::pair<std::uint64_t, std::uint64_t> JsonReader::position_of(std::size_t index) const {
    const std::string_view before = text_.substr(0, index);
    const auto last_lf = before.rfind('\n');
    const std::size_t start_of_line = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    // Counting can stop at the start of the line, because no line feed lies between there and
    // `index`.
    const auto line = 1 + static_cast<std::uint64_t>(std::count(
                              before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return {line, index - start_of_line};
}

std::pair<std::uint64_t, std::uint64_t> JsonReader::peek_position() const {
    // Treats the next byte as already consumed, which yields its own column. At the end of the
    // text there is no such byte, and the clamp keeps the position on the last one.
    return position_of(std::min(text_.size(), index_ + 1));
}

JsonError JsonReader::error(std::string message) const {
    const auto [line, column] = position();
    return JsonError{std::move(message), line, column};
}

JsonError JsonReader::peek_error(std::string message) const {
    const auto [line, column] = peek_position();
    return JsonError{std::move(message), line, column};
}

JsonError JsonReader::fix(JsonError error) const {
    // The first caller to place an error wins: enclosing levels may pass the same error through
    // here again without moving it.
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

// Answers an unsigned byte so that values from 0x80 up do not turn negative in range tests. At the
// end of the text the optional is empty and compares unequal to every character, so `peek() ==
// '.'` needs no separate end check.
std::optional<unsigned char> JsonReader::peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
}

std::optional<unsigned char> JsonReader::skip_ws() {
    while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
    return peek();
}

JsonStatus JsonReader::end() {
    if (skip_ws()) return peek_error(std::string(kTrailingCharacters));
    return {};
}

JsonResult<bool> JsonReader::enter() {
    // The counter starts at 128 and hits 0 on the 128th open level, so 127 levels pass. Callers do
    // this before eating the bracket, which makes the error point at the bracket. A successful
    // call is paired with `leave()` once the level's contents are done.
    if (--remaining_depth_ == 0) return peek_error(std::string(kRecursionLimit));
    return true;
}

// Matches the remainder of a literal whose first letter the caller has eaten: "ull", "rue" or
// "alse". The mismatching byte is consumed before the test, so the error points at that byte. What
// follows the literal is left for the caller to judge.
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
    // All four digits must be there before any is read. If they are not, the index jumps to the
    // end so that the error is placed at the end of the text.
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
        // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and 14
        // * 16 + 9 = 233.
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

// Decodes one escape after its backslash. A null `out` checks the escape without storing it, and
// `validate` decides whether surrogates must form proper pairs.
JsonStatus JsonReader::parse_escape(std::string* out, bool validate) {
    if (index_ >= text_.size()) return error(std::string(kEofString));
    const char c = text_[index_++];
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
    // None of the one-letter escapes stands for a zero byte, so a zero here means the letter was
    // 'u' and four hex digits follow.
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
    // Code units DC00 to DFFF are the second half of a pair and mean nothing without a first half
    // before them.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(std::string(kLoneSurrogate));
    // Outside the surrogate range the unit is the code point itself.
    if (n < 0xD800 || n > 0xDBFF) {
        if (out) append_utf8(*out, n);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char want : {'\\', 'u'}) {
        const auto p = peek();
        if (!p) return error(std::string(kEofString));
        // Eaten before the comparison so that the error names the byte that stands where the
        // second escape should begin.
        eat();
        if (*p != static_cast<unsigned char>(want)) return error(std::string(kHexEscapeEnd));
    }
    auto second = hex_escape();
    if (!second.ok()) return std::move(second).error();
    const std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(std::string(kLoneSurrogate));
    if (out) append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

// Moves past the bytes of a string that need no attention: up to a quote, a backslash or a
// control character.
void JsonReader::skip_plain_string_bytes() {
    while (index_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[index_]);
        // Bytes from 0x80 up count as plain here; whether they form UTF-8 is settled afterwards by
        // `parse_string`, and not at all when skipping.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
    }
}

// Copies the text in runs: a run goes from `start` to the next byte that needs attention, is
// appended whole, and the decoded escape is appended after it.
JsonResult<std::string> JsonReader::parse_string(bool validate) {
    std::string out;
    std::size_t start = index_;
    while (true) {
        skip_plain_string_bytes();
        if (index_ >= text_.size()) return error(std::string(kEofString));
        const unsigned char c = static_cast<unsigned char>(text_[index_]);
        out.append(text_.substr(start, index_ - start));
        // The special byte is consumed before it is examined, so a control character error points
        // at the character itself.
        ++index_;
        if (c == '"') {
            // The check covers the whole decoded string at once, so an invalid byte is reported at
            // the closing quote rather than where it stands.
            if (validate && !is_valid_utf8(out)) return error(std::string(kInvalidCodePoint));
            return out;
        }
        if (c == '\\') {
            KIVO_JSON_TRY(parse_escape(&out, validate));
            // The next run begins after the escape, otherwise its raw characters would be copied
            // in addition to the decoded ones.
            start = index_;
            continue;
        }
        return error(std::string(kControlCharacter));
    }
}

// Finds the closing quote without building the text. Escapes still have to be stepped through,
// since the quote in \" would otherwise end the string too early; UTF-8 and surrogate pairs are
// not checked.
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

// Scans the number by JSON's grammar and sums up the integer digits on the way, falling back to a
// floating point conversion of the whole literal if there is a fraction, an exponent or too many
// digits.
JsonResult<JsonReader::Number> JsonReader::parse_number(bool positive) {
    // For a negative number the caller has just eaten the '-', and stepping back one byte brings
    // it into the literal that is converted below.
    const std::size_t start = index_ - (positive ? 0 : 1);
    const auto first = peek();
    if (!first) return error(std::string(kEofValue));
    eat();
    std::uint64_t significand = 0;
    bool overflow = false;
    if (*first == '0') {
        // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the '1'.
        const auto p = peek();
        if (p && is_digit(*p)) return peek_error(std::string(kInvalidNumber));
    } else if (*first >= '1' && *first <= '9') {
        significand = *first - '0';
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            const unsigned digit = *p - '0';
            // Tests before multiplying, as the product itself would wrap. With 1844674407370955161
            // so far, a digit 5 still fits and gives the largest 64-bit value, while for a 6 the
            // bound drops to 1844674407370955160 and the number overflows.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            eat();
        }
    } else {
        return error(std::string(kInvalidNumber));
    }
    // An integer too long for 64 bits is not an error; its digits are read on and it becomes
    // floating point.
    bool is_float = overflow;
    if (peek() == '.') {
        eat();
        bool digit_seen = false;
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            eat();
            digit_seen = true;
        }
        // A fraction needs a digit. "5." at the end of the text is reported as cut short, "5.x" as
        // an invalid number.
        if (!digit_seen) return peek() ? peek_error(std::string(kInvalidNumber)) : peek_error(std::string(kEofValue));
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        KIVO_JSON_TRY(scan_exponent());
        is_float = true;
    }
    Number number;
    if (!is_float) {
        // Non-negative whole numbers are given the unsigned kind even when they would fit a signed
        // one, and the signed kind holds negatives alone. The typed readers rely on that split.
        if (positive) {
            number.kind = Number::Kind::Unsigned;
            number.u = significand;
        } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            // "-0" and negatives beyond the signed range are floating point.
            number.kind = Number::Kind::Float;
            number.f = -static_cast<double>(significand);
        } else {
            number.kind = Number::Kind::Signed;
            // 2^63 has no positive counterpart in a signed 64-bit integer, so it cannot be cast
            // and then negated like the smaller values.
            number.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(significand);
        }
        return number;
    }
    const std::string_view literal = text_.substr(start, index_ - start);
    double value = 0.0;
    // The syntax has been checked by now, so this is purely a conversion. It works on the original
    // characters, not on `significand`, which stops growing once it overflows.
    const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // `from_chars` reports the same code for values too large and too small and leaves `value`
    // untouched, so the two have to be told apart from the digits.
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
                // The cap keeps a very long exponent from overflowing the sum: at most
                // 1,000,000,000 * 10 + 9 is formed before it is cut back.
                exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
            }
            if (negative) exponent = -exponent;
            mantissa = mantissa.substr(0, e_pos);
        }
        const auto dot = mantissa.find('.');
        const std::string_view int_part = mantissa.substr(0, dot);
        long long magnitude = 0;
        const auto nz = int_part.find_first_not_of('0');
        if (nz != std::string_view::npos) {
            // The power of ten of the first significant digit: "123.4" gives 3 - 0 - 1 = 2.
            magnitude = static_cast<long long>(int_part.size() - nz) - 1;
        } else if (dot != std::string_view::npos) {
            const std::string_view frac = mantissa.substr(dot + 1);
            const auto fnz = frac.find_first_not_of('0');
            // Zeros after the point push the first significant digit down: "0.001" has two of them
            // and gives -3.
            magnitude = fnz == std::string_view::npos ? -1 : -static_cast<long long>(fnz) - 1;
        }
        // "1e400" gives 0 + 400 and is refused; "0.001e-400" gives -3 - 400 and rounds to zero.
        if (magnitude + exponent >= 0) return error(std::string(kNumberOutOfRange));
        // The sign survives the rounding, so a tiny negative number becomes negative zero.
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
    // The byte after "e" and the sign is eaten even if it is no digit, so that the error points at
    // it. At the end of the text nothing is eaten and the error stays on the last byte.
    if (d) eat();
    if (!d || !is_digit(*d)) return error(std::string(kInvalidNumber));
    while (auto p = peek()) {
        if (!is_digit(*p)) break;
        eat();
    }
    return {};
}

// Follows the grammar of `parse_number` after an optional '-', but computes nothing. A number too
// large for a double, such as 1e999, therefore passes here and fails there.
JsonStatus JsonReader::skip_number() {
    const auto first = peek();
    if (first) eat();
    if (first == '0') {
        const auto p = peek();
        if (p && is_digit(*p)) return peek_error(std::string(kInvalidNumber));
    } else if (first && *first >= '1' && *first <= '9') {
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            eat();
        }
    } else {
        return error(std::string(kInvalidNumber));
    }
    if (peek() == '.') {
        eat();
        bool digit_seen = false;
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            eat();
            digit_seen = true;
        }
        if (!digit_seen) return peek_error(std::string(kInvalidNumber));
    }
    if (peek() == 'e' || peek() == 'E') KIVO_JSON_TRY(scan_exponent());
    return {};
}

std::string JsonReader::describe(const Number& number) const {
    switch (number.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", number.u);
        case Number::Kind::Signed: return fmt::format("integer `{}`", number.i);
        case Number::Kind::Float: return fmt::format("floating point `{}`", format_json_float(number.f));
    }
    return {};
}

// Called with white space skipped and the offending value next. A scalar is read in full so that
// the error lands just after it and can quote it; brackets are named without being consumed. If
// the scalar is itself malformed, its syntax error replaces the type error.
JsonError JsonReader::invalid_type_ahead(std::string_view expected) {
    // Zero stands in for the end of the text and falls through to the default case, which refuses
    // it.
    const unsigned char p = peek().value_or(0);
    std::string found;
    switch (p) {
        case 'n': {
            eat();
            auto st = parse_ident("ull");
            if (!st.ok()) return std::move(st).error();
            found = "null";
            break;
        }
        case 't':
        case 'f': {
            eat();
            auto st = parse_ident(p == 't' ? "rue" : "alse");
            if (!st.ok()) return std::move(st).error();
            found = p == 't' ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '"': {
            eat();
            auto s = parse_string(true);
            if (!s.ok()) return std::move(s).error();
            found = describe_json_string(*s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (p != '-' && !is_digit(p)) return peek_error(std::string(kExpectedValue));
            if (p == '-') eat();
            // `p` still holds the byte seen before eating, so it remembers whether there was a
            // minus sign.
            auto n = parse_number(p != '-');
            if (!n.ok()) return std::move(n).error();
            found = describe(*n);
        }
    }
    return fix(json_invalid_type(found, expected));
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == 't' || *p == 'f') {
        eat();
        // `p` is a copy of the first letter and stays valid after `eat()`; it picks the rest of
        // the literal here and the answer below.
        KIVO_JSON_TRY(parse_ident(*p == 't' ? "rue" : "alse"));
        return *p == 't';
    }
    return invalid_type_ahead(expected);
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == '"') {
        eat();
        return parse_string(true);
    }
    return invalid_type_ahead(expected);
}

// Separates two kinds of failure. With a `max` of 255, 300 and -5 are whole numbers outside the
// range and give "invalid value", while 1.5, -0 and integers too long for 64 bits arrive as
// floating point and give "invalid type".
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p != '-' && !is_digit(*p)) return invalid_type_ahead(expected);
    if (*p == '-') eat();
    auto n = parse_number(*p != '-');
    if (!n.ok()) return std::move(n).error();
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u <= max) return n->u;
            return fix(json_invalid_value(describe(*n), expected));
        case Number::Kind::Signed: return fix(json_invalid_value(describe(*n), expected));
        case Number::Kind::Float: break;
    }
    return fix(json_invalid_type(describe(*n), expected));
}

// The range has to include zero: a non-negative number is compared with `max` alone, after a cast
// to unsigned, and a negative one is checked against both bounds.
JsonResult<std::int64_t> JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p != '-' && !is_digit(*p)) return invalid_type_ahead(expected);
    if (*p == '-') eat();
    auto n = parse_number(*p != '-');
    if (!n.ok()) return std::move(n).error();
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
            return fix(json_invalid_value(describe(*n), expected));
        case Number::Kind::Signed:
            if (n->i >= min && n->i <= max) return n->i;
            return fix(json_invalid_value(describe(*n), expected));
        case Number::Kind::Float: break;
    }
    return fix(json_invalid_type(describe(*n), expected));
}

JsonResult<std::uint64_t> JsonReader::read_u64(std::string_view expected) {
    return read_unsigned(std::numeric_limits<std::uint64_t>::max(), expected);
}

JsonResult<std::int64_t> JsonReader::read_i64(std::string_view expected) {
    return read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), expected);
}

// Accepts whole numbers too. Those beyond 2^53 may be rounded, since a double cannot hold each of
// them exactly.
JsonResult<double> JsonReader::read_f64(std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p != '-' && !is_digit(*p)) return invalid_type_ahead(expected);
    if (*p == '-') eat();
    auto n = parse_number(*p != '-');
    if (!n.ok()) return std::move(n).error();
    switch (n->kind) {
        case Number::Kind::Unsigned: return static_cast<double>(n->u);
        case Number::Kind::Signed: return static_cast<double>(n->i);
        case Number::Kind::Float: return n->f;
    }
    return 0.0;
}

// White space is skipped even when the answer is false. The end of the text also answers false,
// leaving the error to whichever reader is called for the value.
JsonResult<bool> JsonReader::read_null() {
    if (skip_ws() != 'n') return false;
    eat();
    KIVO_JSON_TRY(parse_ident("ull"));
    return true;
}

JsonStatus JsonReader::read_unit(std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == 'n') {
        eat();
        return parse_ident("ull");
    }
    return invalid_type_ahead(expected);
}

// The name has been consumed by the time it is looked up, so an unknown one is reported at its
// closing quote.
JsonResult<std::size_t> JsonReader::read_variant_identifier(std::span<const std::string_view> names,
                                                            std::string_view expected) {
    auto text = read_string(expected);
    if (!text.ok()) return std::move(text).error();
    if (auto index = find_json_name(names, *text)) return *index;
    return fix(json_unknown_variant(*text, names));
}

// Takes either "name" or {"name": null}. The object form counts as one nesting level and must
// close straight after the null, so a second member is refused with "expected value".
JsonResult<std::size_t> JsonReader::read_variant(std::span<const std::string_view> names) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == '"') return read_variant_identifier(names);
    if (*p != '{') return peek_error(std::string(kExpectedValue));
    KIVO_JSON_TRY(enter());
    eat();
    auto index = read_variant_identifier(names);
    if (!index.ok()) return index;
    KIVO_JSON_TRY(parse_colon());
    KIVO_JSON_TRY(read_unit());
    leave();
    const auto close = skip_ws();
    if (!close) return error(std::string(kEofObject));
    if (*close != '}') return error(std::string(kExpectedValue));
    eat();
    return index;
}

// Consumes the brace that `next_key` leaves in place. A comma here means the visitor stopped while
// more input followed.
JsonStatus JsonReader::end_object() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofObject));
    if (*p == '}') {
        eat();
        return {};
    }
    return peek_error(std::string(*p == ',' ? kTrailingComma : kTrailingCharacters));
}

// Consumes the bracket that `has_next` leaves in place, and explains what is there if it is
// something else.
JsonStatus JsonReader::end_array() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofList));
    if (*p == ']') {
        eat();
        return {};
    }
    if (*p == ',') {
        // Looks past the comma to choose the message. When two elements were read from [1,2,3],
        // the comma is eaten and "trailing characters" points at the 3; for [1,2,] the message is
        // "trailing comma" at the bracket.
        eat();
        if (skip_ws() == ']') return peek_error(std::string(kTrailingComma));
    }
    return peek_error(std::string(kTrailingCharacters));
}

// After a key the caller must call `colon()` and read the value before asking again, because this
// expects to stand at a comma or the closing brace. The brace is seen but not consumed.
JsonResult<std::optional<std::string>> JsonReader::ObjectAccess::next_key() {
    JsonReader& r = reader_;
    auto p = r.skip_ws();
    if (!p) return r.peek_error(std::string(kEofObject));
    if (*p == '}') return std::optional<std::string>();
    // A comma is accepted only between members. In "{,", `first_` is still set, so the comma is
    // taken for the start of a key and fails as not being a string.
    if (*p == ',' && !first_) {
        r.eat();
        p = r.skip_ws();
    } else if (first_) {
        first_ = false;
    } else {
        return r.peek_error(std::string(kExpectedCommaOrObjectEnd));
    }
    if (!p) return r.peek_error(std::string(kEofValue));
    // A brace at this point can only follow a comma, as one without a comma has already answered
    // none above.
    if (*p == '}') return r.peek_error(std::string(kTrailingComma));
    if (*p != '"') return r.peek_error(std::string(kKeyMustBeString));
    r.eat();
    auto key = r.parse_string(true);
    if (!key.ok()) return std::move(key).error();
    return std::optional<std::string>(std::move(key).value());
}

JsonStatus JsonReader::ObjectAccess::colon() { return reader_.parse_colon(); }

// The caller must read exactly one element after each true answer, since the next call expects a
// comma or the closing bracket.
JsonResult<bool> JsonReader::ArrayAccess::has_next() {
    JsonReader& r = reader_;
    const auto p = r.skip_ws();
    if (!p) return r.peek_error(std::string(kEofList));
    if (*p == ']') return false;
    // No comma is due before the first element. In "[," this answers true, and the comma is
    // reported by whatever reads the element.
    if (first_) {
        first_ = false;
        return true;
    }
    if (*p != ',') return r.peek_error(std::string(kExpectedCommaOrListEnd));
    r.eat();
    const auto q = r.skip_ws();
    if (!q) return r.peek_error(std::string(kEofValue));
    if (*q == ']') return r.peek_error(std::string(kTrailingComma));
    return true;
}

// An empty function is skipped by the conditions, so that form falls through to the "invalid type"
// error along with the scalars.
JsonStatus JsonReader::read_compound(std::string_view expected, const ObjectFn& on_object, const ArrayFn& on_array) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == '[' && on_array) {
        KIVO_JSON_TRY(enter());
        eat();
        ArrayAccess access(*this);
        // The outcome is held rather than returned at once, because the level has to be left and
        // its closing tried even when the visitor failed.
        auto visited = on_array(access);
        leave();
        auto closed = end_array();
        // The visitor's error takes precedence over the closing one. Closing is attempted first
        // because it moves the index to the place a position-less error is given; errors with a
        // position are unaffected.
        return fix(!visited.ok() ? std::move(visited) : std::move(closed));
    }
    if (*p == '{' && on_object) {
        KIVO_JSON_TRY(enter());
        eat();
        ObjectAccess access(*this);
        auto visited = on_object(access);
        leave();
        auto closed = end_object();
        return fix(!visited.ok() ? std::move(visited) : std::move(closed));
    }
    return invalid_type_ahead(expected);
}

// ---- One walk over a value ----------------------------------------------------------------
// Skipping, capturing and reading a value into a tree are one walk, with the open brackets on a
// stack so that a deep value cannot exhaust the program's stack. A skim (skipping an unknown
// member) checks strings and numbers for their syntax only, does not count nesting, and after a
// comma reports what is missing there ("expected value", "key must be a string"); a check (the
// other two) wants UTF-8 strings and numbers in range, counts nesting against the limit, and names
// a comma before a closing bracket ("trailing comma"). The sink hears each scalar, key and bracket.

namespace {

// A sink that keeps nothing.
struct DropValue {
    void null() {}
    void boolean(bool) {}
    void string(std::string&&) {}
    template <class Number>
    void number(const Number&) {}
    void open(char) {}
    void key_is(std::string&&) {}
    void close() {}
};

// A sink that builds the value as a tree; of a member given twice the last one counts.
template <class Json>
struct BuildTree {
    struct Level {
        Json value;
        std::string key;  // the member the level is the value of, in an enclosing object
    };
    std::vector<Level> levels;
    // The name of the member whose value comes next. It is parked in the level while a nested
    // value is built and brought back when that value closes.
    std::string key;
    Json done;

    // Hands a finished value to the innermost open level, or makes it the result if no level is
    // open. Assigning through `top[key]` overwrites an earlier member of the same name.
    void put(Json value) {
        if (levels.empty()) {
            done = std::move(value);
        } else if (Json& top = levels.back().value; top.is_array()) {
            top.push_back(std::move(value));
        } else {
            top[key] = std::move(value);
        }
    }
    void null() { put(Json(nullptr)); }
    void boolean(bool value) { put(Json(value)); }
    void string(std::string&& value) { put(Json(std::move(value))); }
    template <class Number>
    void number(const Number& n) {
        switch (n.kind) {
            case Number::Kind::Unsigned: put(Json(n.u)); return;
            case Number::Kind::Signed: put(Json(n.i)); return;
            case Number::Kind::Float: put(Json(n.f)); return;
        }
    }
    // For {"a":[1]} the array's level takes "a" with it, so keys of objects nested further down
    // cannot overwrite it.
    void open(char bracket) { levels.push_back({bracket == '[' ? Json::array() : Json::object(), std::move(key)}); }
    void key_is(std::string&& name) { key = std::move(name); }
    void close() {
        Level level = std::move(levels.back());
        // The level must be gone before `put`, which looks at the last level to find the parent.
        // In {"a":[1]} the array is popped, "a" is restored, and [1] is stored in the object.
        levels.pop_back();
        key = std::move(level.key);
        put(std::move(level.value));
    }
};

}  // namespace

// Each turn of the outer loop reads one scalar or opening bracket; the inner loop then closes what
// ends there and moves to the next value. In a skim the sink is told of nulls, booleans and
// brackets but not of strings, numbers or keys, so a sink that needs those must be used with
// `Walk::Check`.
template <class Sink>
JsonStatus JsonReader::walk_value(Walk walk, Sink& sink) {
    const bool check = walk == Walk::Check;
    std::string stack;
    while (true) {
        const auto p = skip_ws();
        if (!p) return peek_error(std::string(kEofValue));
        bool opened = false;
        switch (*p) {
            case 'n':
                eat();
                KIVO_JSON_TRY(parse_ident("ull"));
                sink.null();
                break;
            case 't':
            case 'f':
                eat();
                KIVO_JSON_TRY(parse_ident(*p == 't' ? "rue" : "alse"));
                sink.boolean(*p == 't');
                break;
            case '"':
                eat();
                if (check) {
                    auto text = parse_string(true);
                    if (!text.ok()) return std::move(text).error();
                    sink.string(std::move(text).value());
                } else {
                    KIVO_JSON_TRY(skip_string());
                }
                break;
            case '[':
            case '{':
                // Counted before the bracket is eaten, so that the limit error points at the
                // bracket.
                if (check) KIVO_JSON_TRY(enter());
                eat();
                stack.push_back(static_cast<char>(*p));
                sink.open(static_cast<char>(*p));
                opened = true;
                break;
            default:
                if (*p == '-')
                    eat();
                else if (!is_digit(*p))
                    return peek_error(std::string(kExpectedValue));
                if (check) {
                    auto n = parse_number(*p != '-');
                    if (!n.ok()) return std::move(n).error();
                    sink.number(*n);
                } else {
                    KIVO_JSON_TRY(skip_number());
                }
        }
        // Close the levels that end here, then step to the next value: past a comma, and in an
        // object past the member's key and colon.
        bool after_value = !opened;
        // Repeats because one value can end several levels: after the 1 in [[1]] both brackets
        // close here before the stack is empty.
        while (true) {
            // Tested before white space is skipped, so the walk stops right after the value's last
            // byte. `capture_value` depends on this for the end of its span.
            if (stack.empty()) return {};
            const char frame = stack.back();
            const auto q = skip_ws();
            if (!q) return peek_error(std::string(frame == '[' ? kEofList : kEofObject));
            // The bracket must match the innermost level. In "[1}" the brace is no match and is
            // reported as a missing comma or list end.
            if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
                eat();
                stack.pop_back();
                if (check) leave();
                sink.close();
                // A closed level is itself a finished value of its parent, so a comma is due next
                // even if the level was empty.
                after_value = true;
                continue;
            }
            if (!after_value) break;  // the level's first element or member
            if (*q != ',')
                return peek_error(std::string(frame == '[' ? kExpectedCommaOrListEnd : kExpectedCommaOrObjectEnd));
            eat();
            if (check) {
                const auto next = skip_ws();
                if (!next) return peek_error(std::string(kEofValue));
                if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{'))
                    return peek_error(std::string(kTrailingComma));
            }
            break;
        }
        // The stack cannot be empty here, because the inner loop returns in that case.
        if (stack.back() == '{') {
            const auto q = skip_ws();
            if (!q) return peek_error(std::string(kEofObject));
            if (*q != '"') return peek_error(std::string(kKeyMustBeString));
            eat();
            if (check) {
                auto name = parse_string(true);
                if (!name.ok()) return std::move(name).error();
                sink.key_is(std::move(name).value());
            } else {
                KIVO_JSON_TRY(skip_string());
            }
            KIVO_JSON_TRY(parse_colon());
        }
    }
}

// Nesting is neither limited nor counted in this mode; the memory used grows by one byte per open
// bracket.
JsonStatus JsonReader::skip_value() {
    DropValue drop;
    return walk_value(Walk::Skim, drop);
}

JsonResult<std::string_view> JsonReader::capture_value() {
    // Skipped first so that the span starts at the value and not at the white space before it.
    skip_ws();
    const std::size_t start = index_;
    DropValue drop;
    KIVO_JSON_TRY(walk_value(Walk::Check, drop));
    // A view into the reader's own text, valid as long as that text is. A new reader over it
    // counts lines, columns and nesting from the start of the span.
    return text_.substr(start, index_ - start);
}

// Defined here for the two tree types used just below; both run the same walk and differ in how
// they hold members.
template <class Json>
JsonResult<Json> JsonReader::read_tree() {
    BuildTree<Json> tree;
    KIVO_JSON_TRY(walk_value(Walk::Check, tree));
    return std::move(tree.done);
}

JsonResult<nlohmann::json> JsonReader::read_json_value() { return read_tree<nlohmann::json>(); }
// `ordered_json` keeps members in the order they were added, where plain `json` sorts them by key.
JsonResult<nlohmann::ordered_json> JsonReader::read_ordered_json_value() { return read_tree<nlohmann::ordered_json>(); }

// Leaves the parsing to nlohmann and steers it through a callback that is asked about each array
// and object as it starts.
nlohmann::json parse_json_bounded(std::string_view text, int max_depth, bool& too_deep) {
    // Reset on entry, so the flag speaks of this call even if the caller reuses the variable.
    too_deep = false;
    using Event = nlohmann::json::parse_event_t;
    return nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int depth, Event event, nlohmann::json&) {
            // The top value starts at depth 0. With a `max_depth` of 1, the third bracket of
            // [[[1]]] starts at depth 2 and is refused. Parsing goes on past it, so the rest of
            // the text must still be valid JSON.
            if ((event == Event::object_start || event == Event::array_start) && depth > max_depth) {
                too_deep = true;
                return false;
            }
            return true;
        },
        false);
}

}  // namespace kivo
