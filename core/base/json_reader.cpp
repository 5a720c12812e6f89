#include "core/base/json_reader.hpp"
#include "core/base/json_reader_internal.hpp"
#include "core/base/json_writer.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace kivo {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }


// Decodes one UTF-8 sequence at `i`; none when it is malformed (overlong, surrogate, too large).
std::optional<std::pair<std::uint32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return std::pair<std::uint32_t, std::size_t>{c, 1};
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair<std::uint32_t, std::size_t>{cp, len};
}

// Characters shown as \u{...} in a found string: controls, white space other than the space,
// invisible format characters, combining marks and private use.
bool escape_in_description(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
    if (cp >= 0x300 && cp <= 0x36F) return true;
    if (cp == 0x061C || cp == 0x1680 || cp == 0x180E) return true;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F)) return true;
    if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFFFE || cp == 0xFFFF) return true;
    if (cp >= 0xE0000) return true;
    return false;
}

std::string variant_list(std::span<const std::string_view> names) { return json_one_of(names); }

}  // namespace

std::optional<std::size_t> find_json_name(std::span<const std::string_view> names, std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return i;
    return std::nullopt;
}

// ---- Message frames -------------------------------------------------------------------------

JsonError json_custom_error(std::string message) { return JsonError{std::move(message), std::nullopt, std::nullopt}; }

JsonError json_invalid_type(std::string_view found, std::string_view expected) {
    return json_custom_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonError json_invalid_value(std::string_view found, std::string_view expected) {
    return json_custom_error(fmt::format("invalid value: {}, expected {}", found, expected));
}

JsonError json_invalid_length(std::size_t length, std::string_view expected) {
    return json_custom_error(fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError json_unknown_variant(std::string_view text, std::span<const std::string_view> names) {
    if (names.empty()) return json_custom_error(fmt::format("unknown variant `{}`, there are no variants", text));
    return json_custom_error(fmt::format("unknown variant `{}`, expected {}", text, variant_list(names)));
}

JsonError json_missing_field(std::string_view key) { return json_custom_error(fmt::format("missing field `{}`", key)); }

JsonError json_duplicate_field(std::string_view key) {
    return json_custom_error(fmt::format("duplicate field `{}`", key));
}

std::string json_one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string format_json_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) return out + "0.0";
    // The shortest round-trip digits, laid out in plain decimal for magnitudes 1e-5 .. 1e16 and in
    // scientific form outside.
    const auto [digits, exp10] = shortest_decimal(value);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits.substr(0, 1);
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::string describe_json_string(std::string_view text) {
    std::string out = "string \"";
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_utf8(text, i);
        if (!d) {  // not UTF-8: show the byte
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const auto [cp, len] = *d;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (escape_in_description(cp))
                    out += fmt::format("\\u{{{:x}}}", cp);
                else
                    out.append(text.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string describe_json_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", format_json_float(value.get<double>()));
        case nlohmann::json::value_t::string: return describe_json_string(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
        case nlohmann::json::value_t::discarded: return "discarded value";
    }
    return "value";
}

// ---- The pull reader -----------------------------------------------------------------------

std::pair<std::uint64_t, std::uint64_t> JsonReader::position_of(std::size_t index) const {
    const std::string_view before = text_.substr(0, index);
    const auto last_lf = before.rfind('\n');
    const std::size_t start_of_line = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    const auto line = 1 + static_cast<std::uint64_t>(std::count(
                              before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return {line, index - start_of_line};
}

std::pair<std::uint64_t, std::uint64_t> JsonReader::peek_position() const {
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

std::optional<unsigned char> JsonReader::peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
}

std::optional<unsigned char> JsonReader::skip_ws() {
    while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
    return peek();
}

JsonStatus JsonReader::end() {
    if (skip_ws()) return peek_error("trailing characters");
    return {};
}

JsonResult<bool> JsonReader::enter() {
    if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
    return true;
}

JsonStatus JsonReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return error(std::string(kEofValue));
        const char got = text_[index_++];
        if (got != expected) return error("expected ident");
    }
    return {};
}

JsonStatus JsonReader::parse_colon() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofObject));
    if (*p != ':') return peek_error("expected `:`");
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
        if (v < 0) return error("invalid escape");
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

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
        default: return error("invalid escape");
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
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        if (out) append_utf8(*out, n);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char want : {'\\', 'u'}) {
        const auto p = peek();
        if (!p) return error(std::string(kEofString));
        eat();
        if (*p != static_cast<unsigned char>(want)) return error("unexpected end of hex escape");
    }
    auto second = hex_escape();
    if (!second.ok()) return std::move(second).error();
    const std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    if (out) append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

// Moves past the bytes of a string that need no attention: up to a quote, a backslash or a
// control character.
void JsonReader::skip_plain_string_bytes() {
    while (index_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
    }
}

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
            if (validate && !is_valid_utf8(out)) return error("invalid unicode code point");
            return out;
        }
        if (c == '\\') {
            KIVO_JSON_TRY(parse_escape(&out, validate));
            start = index_;
            continue;
        }
        return error("control character (\\u0000-\\u001F) found while parsing a string");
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
        return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

JsonResult<JsonReader::Number> JsonReader::parse_number(bool positive) {
    const std::size_t start = index_ - (positive ? 0 : 1);
    const auto first = peek();
    if (!first) return error(std::string(kEofValue));
    eat();
    std::uint64_t significand = 0;
    bool overflow = false;
    if (*first == '0') {
        const auto p = peek();
        if (p && is_digit(*p)) return peek_error(std::string(kInvalidNumber));
    } else if (*first >= '1' && *first <= '9') {
        significand = *first - '0';
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            const unsigned digit = *p - '0';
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
            if (!is_digit(*p)) break;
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
            number.f = -static_cast<double>(significand);
        } else {
            number.kind = Number::Kind::Signed;
            number.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(significand);
        }
        return number;
    }
    const std::string_view literal = text_.substr(start, index_ - start);
    double value = 0.0;
    const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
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
            magnitude = static_cast<long long>(int_part.size() - nz) - 1;
        } else if (dot != std::string_view::npos) {
            const std::string_view frac = mantissa.substr(dot + 1);
            const auto fnz = frac.find_first_not_of('0');
            magnitude = fnz == std::string_view::npos ? -1 : -static_cast<long long>(fnz) - 1;
        }
        if (magnitude + exponent >= 0) return error("number out of range");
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
    if (d) eat();
    if (!d || !is_digit(*d)) return error(std::string(kInvalidNumber));
    while (auto p = peek()) {
        if (!is_digit(*p)) break;
        eat();
    }
    return {};
}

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

JsonError JsonReader::invalid_type_ahead(std::string_view expected) {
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

JsonResult<std::size_t> JsonReader::read_variant_identifier(std::span<const std::string_view> names,
                                                            std::string_view expected) {
    auto text = read_string(expected);
    if (!text.ok()) return std::move(text).error();
    if (auto index = find_json_name(names, *text)) return *index;
    return fix(json_unknown_variant(*text, names));
}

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

JsonStatus JsonReader::skip_value() {
    // Iterative, with the open brackets on a stack, so that deep values cannot exhaust the
    // program's stack; the depth of skipped values is not limited.
    std::string stack;
    while (true) {
        const auto p = skip_ws();
        if (!p) return peek_error(std::string(kEofValue));
        bool opened = false;
        switch (*p) {
            case 'n':
                eat();
                KIVO_JSON_TRY(parse_ident("ull"));
                break;
            case 't':
                eat();
                KIVO_JSON_TRY(parse_ident("rue"));
                break;
            case 'f':
                eat();
                KIVO_JSON_TRY(parse_ident("alse"));
                break;
            case '"':
                eat();
                KIVO_JSON_TRY(skip_string());
                break;
            case '[':
            case '{':
                stack.push_back(static_cast<char>(*p));
                eat();
                opened = true;
                break;
            default:
                if (*p == '-') {
                    eat();
                } else if (!is_digit(*p)) {
                    return peek_error(std::string(kExpectedValue));
                }
                KIVO_JSON_TRY(skip_number());
        }
        // After a value (or an opening bracket): close finished levels, then find the next value.
        bool accept_comma = !opened;
        while (true) {
            if (stack.empty()) return {};
            const char frame = stack.back();
            const auto q = skip_ws();
            if (!q) return peek_error(std::string(frame == '[' ? kEofList : kEofObject));
            if (accept_comma && *q == ',') {
                eat();
                break;
            }
            if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
                eat();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            break;
        }
        if (stack.back() == '{') {
            const auto q = skip_ws();
            if (!q) return peek_error(std::string(kEofObject));
            if (*q != '"') return peek_error("key must be a string");
            eat();
            KIVO_JSON_TRY(skip_string());
            KIVO_JSON_TRY(parse_colon());
        }
    }
}

JsonStatus JsonReader::end_object() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofObject));
    if (*p == '}') {
        eat();
        return {};
    }
    return peek_error(*p == ',' ? "trailing comma" : "trailing characters");
}

JsonStatus JsonReader::end_array() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofList));
    if (*p == ']') {
        eat();
        return {};
    }
    if (*p == ',') {
        eat();
        if (skip_ws() == ']') return peek_error("trailing comma");
    }
    return peek_error("trailing characters");
}

JsonResult<std::optional<std::string>> JsonReader::ObjectAccess::next_key() {
    JsonReader& r = reader_;
    auto p = r.skip_ws();
    if (!p) return r.peek_error(std::string(kEofObject));
    if (*p == '}') return std::optional<std::string>();
    if (*p == ',' && !first_) {
        r.eat();
        p = r.skip_ws();
    } else if (first_) {
        first_ = false;
    } else {
        return r.peek_error("expected `,` or `}`");
    }
    if (!p) return r.peek_error(std::string(kEofValue));
    if (*p == '}') return r.peek_error("trailing comma");
    if (*p != '"') return r.peek_error("key must be a string");
    r.eat();
    auto key = r.parse_string(true);
    if (!key.ok()) return std::move(key).error();
    return std::optional<std::string>(std::move(key).value());
}

JsonStatus JsonReader::ObjectAccess::colon() { return reader_.parse_colon(); }

JsonResult<bool> JsonReader::ArrayAccess::has_next() {
    JsonReader& r = reader_;
    const auto p = r.skip_ws();
    if (!p) return r.peek_error(std::string(kEofList));
    if (*p == ']') return false;
    if (first_) {
        first_ = false;
        return true;
    }
    if (*p != ',') return r.peek_error("expected `,` or `]`");
    r.eat();
    const auto q = r.skip_ws();
    if (!q) return r.peek_error(std::string(kEofValue));
    if (*q == ']') return r.peek_error("trailing comma");
    return true;
}

JsonStatus JsonReader::read_compound(std::string_view expected, const ObjectFn& on_object, const ArrayFn& on_array) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == '[' && on_array) {
        KIVO_JSON_TRY(enter());
        eat();
        ArrayAccess access(*this);
        auto visited = on_array(access);
        leave();
        auto closed = end_array();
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

JsonResult<std::string_view> JsonReader::capture_value() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    const std::size_t start = index_;
    switch (*p) {
        case 'n':
            eat();
            KIVO_JSON_TRY(parse_ident("ull"));
            break;
        case 't':
            eat();
            KIVO_JSON_TRY(parse_ident("rue"));
            break;
        case 'f':
            eat();
            KIVO_JSON_TRY(parse_ident("alse"));
            break;
        case '"': {
            eat();
            auto s = parse_string(true);
            if (!s.ok()) return std::move(s).error();
            break;
        }
        case '[':
            KIVO_JSON_TRY(read_compound("any value", nullptr, [&](ArrayAccess& a) -> JsonStatus {
                while (true) {
                    auto more = a.has_next();
                    if (!more.ok()) return std::move(more).error();
                    if (!*more) return {};
                    auto element = capture_value();
                    if (!element.ok()) return std::move(element).error();
                }
            }));
            break;
        case '{':
            KIVO_JSON_TRY(read_compound(
                "any value",
                [&](ObjectAccess& o) -> JsonStatus {
                    while (true) {
                        auto key = o.next_key();
                        if (!key.ok()) return std::move(key).error();
                        if (!*key) return {};
                        KIVO_JSON_TRY(o.colon());
                        auto member = capture_value();
                        if (!member.ok()) return std::move(member).error();
                    }
                },
                nullptr));
            break;
        default: {
            if (*p == '-')
                eat();
            else if (!is_digit(*p))
                return peek_error(std::string(kExpectedValue));
            auto n = parse_number(*p != '-');
            if (!n.ok()) return std::move(n).error();
        }
    }
    return text_.substr(start, index_ - start);
}

template <class Json>
JsonResult<Json> JsonReader::read_tree() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    switch (*p) {
        case 'n':
            eat();
            KIVO_JSON_TRY(parse_ident("ull"));
            return Json(nullptr);
        case 't':
            eat();
            KIVO_JSON_TRY(parse_ident("rue"));
            return Json(true);
        case 'f':
            eat();
            KIVO_JSON_TRY(parse_ident("alse"));
            return Json(false);
        case '"': {
            eat();
            auto s = parse_string(true);
            if (!s.ok()) return std::move(s).error();
            return Json(std::move(s).value());
        }
        case '[': {
            Json out = Json::array();
            KIVO_JSON_TRY(read_compound("any value", nullptr, [&](ArrayAccess& a) -> JsonStatus {
                while (true) {
                    auto more = a.has_next();
                    if (!more.ok()) return std::move(more).error();
                    if (!*more) return {};
                    auto element = read_tree<Json>();
                    if (!element.ok()) return std::move(element).error();
                    out.push_back(std::move(element).value());
                }
            }));
            return out;
        }
        case '{': {
            Json out = Json::object();
            KIVO_JSON_TRY(read_compound(
                "any value",
                [&](ObjectAccess& o) -> JsonStatus {
                    while (true) {
                        auto key = o.next_key();
                        if (!key.ok()) return std::move(key).error();
                        if (!*key) return {};
                        KIVO_JSON_TRY(o.colon());
                        auto member = read_tree<Json>();
                        if (!member.ok()) return std::move(member).error();
                        out[**key] = std::move(member).value();
                    }
                },
                nullptr));
            return out;
        }
        default: {
            if (*p == '-')
                eat();
            else if (!is_digit(*p))
                return peek_error(std::string(kExpectedValue));
            auto n = parse_number(*p != '-');
            if (!n.ok()) return std::move(n).error();
            switch (n->kind) {
                case Number::Kind::Unsigned: return Json(n->u);
                case Number::Kind::Signed: return Json(n->i);
                case Number::Kind::Float: return Json(n->f);
            }
            return Json(nullptr);
        }
    }
}

JsonResult<nlohmann::json> JsonReader::read_json_value() { return read_tree<nlohmann::json>(); }
JsonResult<nlohmann::ordered_json> JsonReader::read_ordered_json_value() { return read_tree<nlohmann::ordered_json>(); }

nlohmann::json parse_json_bounded(std::string_view text, int max_depth, bool& too_deep) {
    too_deep = false;
    using Event = nlohmann::json::parse_event_t;
    return nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int depth, Event event, nlohmann::json&) {
            if ((event == Event::object_start || event == Event::array_start) && depth > max_depth) {
                too_deep = true;
                return false;
            }
            return true;
        },
        false);
}

}  // namespace kivo
