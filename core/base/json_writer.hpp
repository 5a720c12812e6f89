// Writing JSON text the way every file and answer of the program is written.
//
// One set of value forms for everything we write:
//  - texts: only the quotation mark, the backslash and control characters below 0x20 are escaped
//    (\" \\ \b \t \n \f \r, else \u00xx with lower-case hex); every other byte is copied, so
//    non-ASCII text stays UTF-8 and "/" is not escaped;
//  - paths: written as texts, but a path that is not valid UTF-8 fails the whole write with
//    "path contains invalid UTF-8 characters";
//  - floats: not finite is null; 0 and magnitudes in [1e-5, 1e16) in plain decimal with at least one
//    digit after the point (30.0, 0.5, -0.0); others in scientific form (1e+16, 1.2345e+20, 1e-6);
//    always the shortest digits that read back as the same double;
//  - layout: compact (no white space), or pretty (two-space indent, ": " after keys, empty
//    containers as "{}"/"[]", no line feed after the last closing bracket).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/utf8.hpp"

namespace kivo {

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// Appends the quoted, escaped text, which must be UTF-8: answers false at the first byte that is
// not (what was appended so far stays; the caller drops it).
bool append_json_string_strict(std::string& out, std::string_view text);

// Appends the float in the form above.
void append_json_float(std::string& out, double value);

// A streaming writer into a caller's buffer. Errors are sticky: after the first failure further
// calls write nothing and `status()` reports it; the caller then discards the buffer.
class JsonWriter {
public:
    enum class Style { Compact, Pretty };

    explicit JsonWriter(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The next member's key (inside an object).
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& boolean(bool value);
    JsonWriter& string(std::string_view value);
    JsonWriter& optional_string(const std::optional<std::string>& value);
    JsonWriter& path(const std::filesystem::path& value);
    JsonWriter& optional_path(const std::optional<std::filesystem::path>& value);
    JsonWriter& unsigned_integer(std::uint64_t value);
    JsonWriter& signed_integer(std::int64_t value);
    JsonWriter& floating(double value);
    // A number already in its JSON form, written as it is.
    JsonWriter& number_text(std::string_view text);
    JsonWriter& string_list(const std::vector<std::string>& values);
    JsonWriter& path_list(const std::vector<std::filesystem::path>& values);
    // Any parsed value; objects with their members in ascending byte order of the keys, numbers in
    // the kind they were read as (integers as digits, floats in the float form).
    JsonWriter& value(const nlohmann::json& value);

    // Fails the write with `message` (when no earlier failure).
    void fail(std::string message);
    bool ok() const { return !error_.has_value(); }
    JsonStatus status() const;

private:
    struct Level {
        bool object = false;
        bool empty = true;
    };
    // Before a value: separator and indent (unless it follows a key).
    void before_value();
    void newline_indent(std::size_t depth);

    std::string& out_;
    Style style_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::optional<std::string> error_;
};

}  // namespace kivo
