/*
 * Turns a stream of calls into JSON text appended directly to the caller's string. Each JsonWriter
 * value passes through before_value(), which adds the comma and, in pretty style, the line break
 * and indent. The free functions above the class then render strings and floats. The stack of open
 * levels gives the indent depth and tells whether a comma is due, so begin and end calls must pair
 * up, and inside an object each value must follow its key(). After a failure each writing call
 * returns without touching the buffer, so a chain of calls needs just one status() check at its
 * end.
 */
#include "core/base/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/base/json_writer_internal.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

namespace kivo {

namespace {

void append_escaped_byte(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    if (c < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        return;
    }
    out.push_back(static_cast<char>(c));
}

}  // namespace

void append_json_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The sign goes out before the zero test so that negative zero becomes "-0.0". From here on
    // only the magnitude matters.
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    const ShortestDecimal shortest = shortest_decimal(value);
    const std::string_view digits = shortest.digits();
    const int exp10 = shortest.exp10;

    // Here exp10 is the power of ten of the first digit, so exp10 + 1 digits stand before the
    // point. 0.05 (digit 5, exp10 -2) gives integral -1, hence "0.", one zero and "5". 30 (digit
    // 3, exp10 1) is padded with one zero and gets ".0". 1234.5 (exp10 3) is split after four
    // digits.
    if (value >= 1e-5 && value < 1e16) {
        const int count = static_cast<int>(digits.size());
        const int integral = exp10 + 1;  // digits before the point
        if (integral <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-integral), '0');
            out += digits;
        } else if (integral >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(integral - count), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(integral));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(integral));
        }
        return;
    }
    // Scientific form: a lone digit gets no point, so 1e16 becomes "1e+16".
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    // A double's decimal exponent has at most three digits, so the buffer suffices. The sign is
    // already written, and to_chars adds no terminator, hence the explicit length.
    char exp_digits[8];
    const char* exp_end = std::to_chars(exp_digits, exp_digits + sizeof exp_digits, exp10 < 0 ? -exp10 : exp10).ptr;
    out.append(exp_digits, static_cast<std::size_t>(exp_end - exp_digits));
}

std::string json_float_text(double value) {
    std::string out;
    append_json_float(out, value);
    return out;
}

namespace {

// Bytes that end a run of bytes copied as they are: controls, the quotation mark, the backslash
// and every byte of a multi-byte sequence (checked as a whole).
constexpr std::array<bool, 256> kStopsRun = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
}();

// Appends the escaped text in runs; bytes that are not UTF-8 are replaced (`strict` false) or stop
// the write (`strict` true: answers false, leaving what was appended so far).
bool append_escaped(std::string& out, std::string_view text, bool strict) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;  // start of the bytes not yet appended
    std::size_t i = 0;
    while (i < size) {
        // The cast matters: a plain char may be signed, and bytes from 0x80 up would then give a
        // negative table index.
        const auto c = static_cast<unsigned char>(data[i]);
        if (!kStopsRun[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const Utf8Step step = decode_utf8(text, i);
            if (step.valid) {
                i += step.length;  // a whole sequence stays in the run
                continue;
            }
            if (strict) return false;
            out.append(data + run, i - run);
            out += "\xEF\xBF\xBD";
            // Skips just the one rejected byte, then decoding resumes at the next, so several bad
            // bytes in a row can yield several replacement characters.
            run = ++i;
            continue;
        }
        // Flushes the run before the escape to keep the order. For ab"c the quotation mark at
        // index 2 flushes "ab", the escape follows, and the new run starts at index 3.
        out.append(data + run, i - run);
        append_escaped_byte(out, c);
        run = ++i;
    }
    // The last run has no stop byte after it to flush it; its length is zero when the text ended
    // in an escaped byte.
    out.append(data + run, size - run);
    return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, false);
    out.push_back('"');
}

bool append_json_string_strict(std::string& out, std::string_view text) {
    out.push_back('"');
    if (!append_escaped(out, text, true)) return false;
    out.push_back('"');
    return true;
}

// ---- JsonWriter ------------------------------------------------------------------------------

void JsonWriter::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

// A value after a key needs no separator, because key() has already called this for the whole
// member. Otherwise the first entry of a level gets no comma and clears the level's empty flag. At
// top level nothing is added.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (style_ == Style::Pretty) newline_indent(levels_.size());
}

JsonWriter& JsonWriter::begin_object() {
    if (!ok()) return *this;
    before_value();
    out_.push_back('{');
    // Pushed only after before_value(), so that the comma and indent of the bracket belong to the
    // enclosing level.
    levels_.push_back({true, true});
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    if (!ok()) return *this;
    // Needs an open level. The flag is read before the pop discards it, and the indent comes after
    // the pop so that the closing bracket lines up with the parent's entries. An empty object
    // stays "{}".
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (style_ == Style::Pretty && !empty) newline_indent(levels_.size());
    out_.push_back('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    if (!ok()) return *this;
    before_value();
    out_.push_back('[');
    levels_.push_back({false, true});
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    if (!ok()) return *this;
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (style_ == Style::Pretty && !empty) newline_indent(levels_.size());
    out_.push_back(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    if (!ok()) return *this;
    before_value();
    append_json_string(out_, name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    // Set after this call's own before_value(), so that the flag is used up by the member's value.
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    if (!ok()) return *this;
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    if (!ok()) return *this;
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    if (!ok()) return *this;
    before_value();
    append_json_string(out_, value);
    return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
    return value ? string(*value) : null();
}

JsonWriter& JsonWriter::path(const std::filesystem::path& value) {
    if (!ok()) return *this;
    // Taken before the separator is written, so that a rejected path also takes back its comma and
    // indent.
    const std::size_t before = out_.size();
    before_value();
    // Checked while it is escaped: one pass over the bytes.
    if (!append_json_string_strict(out_, value.native())) {
        // Removes the partly written string as well. The level's flags are not restored, which
        // does no harm because fail() stops all later writing.
        out_.resize(before);
        fail(std::string(kPathNotUtf8));
    }
    return *this;
}

JsonWriter& JsonWriter::optional_path(const std::optional<std::filesystem::path>& value) {
    return value ? path(*value) : null();
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
    if (!ok()) return *this;
    before_value();
    // The longest 64-bit value, signed or unsigned, takes 20 characters, so to_chars always has
    // room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
    return *this;
}

JsonWriter& JsonWriter::signed_integer(std::int64_t value) {
    if (!ok()) return *this;
    before_value();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
    return *this;
}

// The text is not checked or escaped; the caller must pass a complete JSON number.
JsonWriter& JsonWriter::number_text(std::string_view text) {
    if (!ok()) return *this;
    before_value();
    out_ += text;
    return *this;
}

JsonWriter& JsonWriter::floating(double value) {
    if (!ok()) return *this;
    before_value();
    append_json_float(out_, value);
    return *this;
}

JsonWriter& JsonWriter::string_list(const std::vector<std::string>& values) {
    begin_array();
    for (const auto& v : values) string(v);
    return end_array();
}

// After a path that is not UTF-8, the remaining path() calls and end_array() do nothing, so the
// array stays unclosed in a buffer that the caller must discard.
JsonWriter& JsonWriter::path_list(const std::vector<std::filesystem::path>& values) {
    begin_array();
    for (const auto& v : values) path(v);
    return end_array();
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
JsonWriter& JsonWriter::value(const nlohmann::json& v) {
    if (!ok()) return *this;
    switch (v.type()) {
        case nlohmann::json::value_t::null: return null();
        case nlohmann::json::value_t::boolean: return boolean(v.get<bool>());
        case nlohmann::json::value_t::string: return string(v.get_ref<const std::string&>());
        // Kept apart from the signed case because values above the int64 maximum fit only the
        // unsigned type.
        case nlohmann::json::value_t::number_unsigned: return unsigned_integer(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return signed_integer(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return floating(v.get<double>());
        case nlohmann::json::value_t::array:
            begin_array();
            for (const auto& element : v) value(element);
            return end_array();
        case nlohmann::json::value_t::object:
            // nlohmann::json keeps members in a std::map, whose string order is byte order.
            begin_object();
            for (const auto& [name, member] : v.items()) {
                key(name);
                value(member);
            }
            return end_object();
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: break;
    }
    // Reached by binary and discarded values, which have no JSON form. Inside a container this
    // also ends the output of the enclosing calls.
    fail("value cannot be written as JSON");
    return *this;
}

void JsonWriter::fail(std::string message) {
    // The first message wins, so status() reports the original cause and not a later one.
    if (!error_) error_ = std::move(message);
}

JsonStatus JsonWriter::status() const {
    if (error_) return JsonError{*error_, std::nullopt, std::nullopt};
    return {};
}

}  // namespace kivo
