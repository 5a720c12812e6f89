/*
 * Builds the wording of reader errors without a position: every frame function returns a JsonError
 * whose line and column are unset. describe_json_value gives text fit for the found part of a type
 * or value frame, and hands strings and floats to their own formatters. The string formatter
 * escapes whatever would break the line or stay invisible, and the float formatter lays out the
 * shortest digits that read back as the same number.
 */
#include <cmath>

#include <fmt/format.h>

#include "core/base/json_reader.hpp"
#include "core/base/json_reader_internal.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

// The texts of the JSON readers' messages: the frames about a value's type and range, and the
// descriptions of the values they name. (The reader's syntax texts are in json_reader_internal.hpp.)

namespace kivo {

namespace {

// Characters shown as \u{...} in a found string: controls, white space other than the space,
// invisible format characters, combining marks and private use.
bool escape_in_description(char32_t cp) {
    // The second range takes in DEL, the C1 controls and the no-break space (0xA0); 0xAD is the
    // soft hyphen. Newline, tab, carriage return and NUL do not get this far, as
    // describe_json_string gives them short escapes.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
    if (cp >= 0x300 && cp <= 0x36F) return true;
    if (cp == 0x061C || cp == 0x1680 || cp == 0x180E) return true;
    // Among these are zero-width characters and the bidirectional controls, which, shown raw,
    // would be invisible or would reorder the rest of the message.
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F)) return true;
    if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFFFE || cp == 0xFFFF) return true;
    // Takes everything from plane 14 up, so supplementary characters below it, such as the emoji
    // at 0x1F600, are shown as they are.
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
    // An empty list is caught here because json_one_of would answer a bare "one of " for it.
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
    // The sign bit is tested, not "less than zero", so that negative zero comes out as "-0.0".
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) return out + "0.0";
    // The shortest round-trip digits, laid out in plain decimal for magnitudes 1e-5 .. 1e16 and in
    // scientific form outside.
    const ShortestDecimal shortest = shortest_decimal(value);
    const std::string_view digits = shortest.digits();
    const int exp10 = shortest.exp10;
    const int length = static_cast<int>(digits.size());
    // When positive, kk is the number of digits before the decimal point, and k the zeros to add
    // when the digits stop short of it. 1234.5 has digits 12345 and exp10 3, so kk is 4 and k is
    // -1, giving "1234.5"; 1500 has digits 15, kk 4 and k 2, giving "1500.0".
    const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;
    // The bound keeps 1e15 (kk 16) as "1000000000000000.0" and sends 1e16 (kk 17) on to "1e16".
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
        const Utf8Step step = decode_utf8(text, i);
        // Moving on by a single byte lets decoding pick up again at the very next one: a stray
        // 0xFF before "a" shows as \xff followed by a.
        if (!step.valid) {  // not UTF-8: show the byte
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t cp = step.code_point;
        const std::size_t len = step.length;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (escape_in_description(cp))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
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
        // Kept apart from the signed case because a value above the signed maximum, such as
        // 18446744073709551615, would turn negative if read as int64.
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

}  // namespace kivo
