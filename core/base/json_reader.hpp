// Reading records from JSON with exact, positioned error messages.
//
// Two sides share one set of rules and messages:
//  - `JsonReader`, a pull reader over JSON text. It tracks where it is, so every error it reports
//    carries " at line L column C" (both from 1; the column counts bytes, and is 0 just after a line
//    break). It refuses a member given twice, limits nesting to 127 levels, and reads records in their
//    object form (members in document order) or their positional form (an array of the fields).
//  - the value readers, which read the same records from an already parsed `nlohmann::json`. Its
//    objects hold each key once with the keys sorted, so members are met in ascending byte order of
//    their keys and errors carry no position.
//
// The messages follow one family of frames:
//   "invalid type: {found}, expected {expected}"     "invalid value: {found}, expected {expected}"
//   "unknown variant `{}`, expected {names}"          "missing field `{}`"   "duplicate field `{}`"
//   "invalid length {n}, expected {expected}"
// and the text reader's own syntax messages ("EOF while parsing a value", "trailing characters",
// "trailing comma", "expected value", "recursion limit exceeded", "expected `:`", ...).
//
// Where an error gets its position. Syntax errors are placed where they are found. Errors about a
// value's type or range are placed just after the value was read (or at its opening bracket for an
// array or object). Errors that only the enclosing record can see (a duplicate or missing member, a
// positional form of the wrong length) are created without a position and given one by the
// innermost object or array reader that wraps them: where that reader stopped after trying to close
// its level (white space skipped, a closing bracket consumed). `JsonReader::fix` implements that.
//
// Typical use (a record with two members):
//
//   struct Pair { bool on = false; std::uint32_t size = 10; };
//   JsonStatus read_pair(auto& source, Pair& out) {      // source: JsonReader& or const nlohmann::json&
//       const JsonField fields[] = {
//           json_field("on", [&](auto& s) { return assign(read_json_bool(s), out.on); }),
//           json_field("size", [&](auto& s) { return assign(read_json_u32(s), out.size); }),
//       };
//       return read_json_record(source, {"struct Pair"}, fields);
//   }
//   JsonResult<Pair> p = read_json_document(bytes, [](JsonReader& r) -> JsonResult<Pair> {
//       Pair out; KIVO_JSON_TRY(read_pair(r, out)); return out; });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json_result.hpp"

namespace kivo {

// ---- Message frames -------------------------------------------------------------------------

JsonError json_invalid_type(std::string_view found, std::string_view expected);
JsonError json_invalid_value(std::string_view found, std::string_view expected);
JsonError json_invalid_length(std::size_t length, std::string_view expected);
JsonError json_unknown_variant(std::string_view text, std::span<const std::string_view> names);
JsonError json_missing_field(std::string_view key);
JsonError json_duplicate_field(std::string_view key);

// The found-value descriptions: "string \"a\\\"b\"" (quotes and control characters escaped).
std::string describe_json_string(std::string_view text);
// What a parsed value is, as the messages describe it: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// ---- The pull reader -----------------------------------------------------------------------

// The nesting limit: entering the 128th level of arrays and objects fails.
inline constexpr int kJsonRecursionLimit = 128;

class JsonReader {
public:
    // `text` must outlive the reader. A byte-order mark is not skipped here (see
    // `read_json_document`).
    explicit JsonReader(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t offset() const { return index_; }

    // ---- Positions and errors
    // The place of the last byte consumed (column 0 at the start of a line).
    std::pair<std::uint64_t, std::uint64_t> position() const { return position_of(index_); }
    // The place of the next byte.
    std::pair<std::uint64_t, std::uint64_t> peek_position() const;
    JsonError error(std::string message) const;       // at `position()`
    JsonError peek_error(std::string message) const;  // at `peek_position()`
    // Gives an error without a position the current `position()`; others pass unchanged.
    JsonError fix(JsonError error) const;
    JsonStatus fix(JsonStatus status) const;

    // ---- Low level
    std::optional<unsigned char> peek() const;
    void eat() { ++index_; }
    // Skips space, tab, line feed and carriage return; answers the next byte without consuming it.
    std::optional<unsigned char> skip_ws();
    // After the top-level value: only white space may follow ("trailing characters").
    JsonStatus end();
    // The description of the value ahead, consuming a scalar (for "invalid type" messages); the
    // answer is an error positioned as described above, or a syntax error met on the way.
    JsonError invalid_type_ahead(std::string_view expected);

    // ---- Values of one type. `expected` is the text of "invalid type" messages.
    JsonResult<bool> read_bool(std::string_view expected = "a boolean");
    JsonResult<std::string> read_string(std::string_view expected = "a string");
    JsonResult<std::uint64_t> read_u64(std::string_view expected = "u64");
    JsonResult<std::int64_t> read_i64(std::string_view expected = "i64");
    // Unsigned/signed whole numbers within [min, max]; outside: "invalid value: integer `n`".
    JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
    JsonResult<double> read_f64(std::string_view expected = "f64");
    // Consumes `null` and answers true, or answers false without consuming anything.
    JsonResult<bool> read_null();
    JsonStatus read_unit(std::string_view expected = "unit");
    // A variant: a string naming it, or an object of that one key with null. Answers its index.
    JsonResult<std::size_t> read_variant(std::span<const std::string_view> names);
    // A bare variant name (a string); other values fail with `expected` ("variant identifier").
    JsonResult<std::size_t> read_variant_identifier(std::span<const std::string_view> names,
                                                    std::string_view expected = "variant identifier");
    // Checks one value and drops it; nesting below it is not counted against the limit.
    JsonStatus skip_value();
    // Checks one value (nesting counted, numbers must be in range) and answers its exact text, which
    // a reader made over that text can read again later.
    JsonResult<std::string_view> capture_value();
    // Reads one value into a tree (nesting counted; of a member given twice the last one counts).
    JsonResult<nlohmann::json> read_json_value();
    JsonResult<nlohmann::ordered_json> read_ordered_json_value();

    // ---- Objects and arrays
    class ObjectAccess {
    public:
        // The next member's key (escapes decoded), or none at the closing brace.
        JsonResult<std::optional<std::string>> next_key();
        // Consumes the ':' between a key and its value.
        JsonStatus colon();
        JsonReader& reader() { return reader_; }

    private:
        friend class JsonReader;
        explicit ObjectAccess(JsonReader& reader) : reader_(reader) {}
        JsonReader& reader_;
        bool first_ = true;
    };
    class ArrayAccess {
    public:
        // Whether another element follows (consuming the comma before it).
        JsonResult<bool> has_next();
        JsonReader& reader() { return reader_; }

    private:
        friend class JsonReader;
        explicit ArrayAccess(JsonReader& reader) : reader_(reader) {}
        JsonReader& reader_;
        bool first_ = true;
    };
    using ObjectFn = std::function<JsonStatus(ObjectAccess&)>;
    using ArrayFn = std::function<JsonStatus(ArrayAccess&)>;
    // Reads an object (with `on_object`) or an array (with `on_array`); a null function refuses that
    // form, like any other value, with "invalid type: {found}, expected {expected}". Counts one level
    // of nesting, closes the level, and places position-less errors (see `fix`).
    JsonStatus read_compound(std::string_view expected, const ObjectFn& on_object, const ArrayFn& on_array);

private:
    std::pair<std::uint64_t, std::uint64_t> position_of(std::size_t index) const;
    JsonResult<bool> enter();  // counts one level; the error is "recursion limit exceeded"
    void leave() { ++remaining_depth_; }
    JsonStatus end_object();
    JsonStatus end_array();
    JsonStatus parse_ident(std::string_view rest);
    JsonStatus parse_colon();
    JsonResult<std::string> parse_string(bool validate);  // after the opening quote
    JsonStatus skip_string();                             // after the opening quote
    JsonStatus parse_escape(std::string* out, bool validate);
    JsonResult<std::uint16_t> hex_escape();
    struct Number {
        enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };
    JsonResult<Number> parse_number(bool positive);  // after an optional '-'
    JsonStatus skip_number();
    void skip_plain_string_bytes();
    JsonStatus scan_exponent();
    std::string describe(const Number& number) const;
    // How a value is walked (json_tree.cpp tells the two apart).
    enum class Walk { Skim, Check };
    template <class Sink>
    JsonStatus walk_value(Walk walk, Sink& sink);
    template <class Json>
    JsonResult<Json> read_tree();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = kJsonRecursionLimit;
};

// Reads a whole document: one leading UTF-8 byte-order mark is dropped, `read` reads the value,
// a position-less error gets the place where reading stopped, and only white space may follow.
template <class F>
auto read_json_document(std::string_view bytes, F&& read) -> decltype(read(std::declval<JsonReader&>())) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    JsonReader reader(bytes);
    auto result = read(reader);
    if (!result.ok()) return reader.fix(std::move(result).error());
    KIVO_JSON_TRY(reader.end());
    return result;
}

// ---- Type rules on both sides -------------------------------------------------------------
// Each rule exists for the text (`JsonReader&`, consuming one value) and for a parsed value. The
// messages are the same; the text side adds positions.

JsonResult<bool> read_json_bool(JsonReader& reader, std::string_view expected = "a boolean");
JsonResult<bool> read_json_bool(const nlohmann::json& value, std::string_view expected = "a boolean");
JsonResult<std::string> read_json_string(JsonReader& reader, std::string_view expected = "a string");
JsonResult<std::string> read_json_string(const nlohmann::json& value, std::string_view expected = "a string");
JsonResult<std::uint32_t> read_json_u32(JsonReader& reader);  // "u32"
JsonResult<std::uint32_t> read_json_u32(const nlohmann::json& value);
JsonResult<std::int32_t> read_json_i32(JsonReader& reader);  // "i32"
JsonResult<std::int32_t> read_json_i32(const nlohmann::json& value);
JsonResult<std::uint64_t> read_json_u64(JsonReader& reader);  // "u64"
JsonResult<std::uint64_t> read_json_u64(const nlohmann::json& value);
JsonResult<std::int64_t> read_json_i64(JsonReader& reader);  // "i64"
JsonResult<std::int64_t> read_json_i64(const nlohmann::json& value);
JsonResult<double> read_json_f64(JsonReader& reader);  // "f64"; whole numbers accepted
JsonResult<double> read_json_f64(const nlohmann::json& value);

// A variant (see `JsonReader::read_variant`). From a value, the wrong type is "string or map" and
// an object without exactly one member is "invalid value: map, expected map with a single key"; the
// text reader says "expected value" for both.
JsonResult<std::size_t> read_json_variant(JsonReader& reader, std::span<const std::string_view> names);
JsonResult<std::size_t> read_json_variant(const nlohmann::json& value, std::span<const std::string_view> names);
template <class E, std::size_t N>
JsonResult<E> read_json_enum(auto& source, const std::array<std::string_view, N>& names) {
    auto index = read_json_variant(source, std::span<const std::string_view>(names));
    if (!index.ok()) return std::move(index).error();
    return static_cast<E>(*index);
}

// Null answers none; anything else is read by `read`.
template <class F>
auto read_json_optional(JsonReader& reader, F&& read)
    -> JsonResult<std::optional<std::decay_t<decltype(*read(reader))>>> {
    using T = std::decay_t<decltype(*read(reader))>;
    auto is_null = reader.read_null();
    if (!is_null.ok()) return std::move(is_null).error();
    if (*is_null) return std::optional<T>();
    auto inner = read(reader);
    if (!inner.ok()) return std::move(inner).error();
    return std::optional<T>(std::move(inner).value());
}
template <class F>
auto read_json_optional(const nlohmann::json& value, F&& read)
    -> JsonResult<std::optional<std::decay_t<decltype(*read(value))>>> {
    using T = std::decay_t<decltype(*read(value))>;
    if (value.is_null()) return std::optional<T>();
    auto inner = read(value);
    if (!inner.ok()) return std::move(inner).error();
    return std::optional<T>(std::move(inner).value());
}

// A list: an array whose elements are each given to `element` in order; another value fails with
// "invalid type: {found}, expected a sequence".
JsonStatus read_json_list(JsonReader& reader, const std::function<JsonStatus(JsonReader&)>& element,
                          std::string_view expected = "a sequence");
JsonStatus read_json_list(const nlohmann::json& value, const std::function<JsonStatus(const nlohmann::json&)>& element,
                          std::string_view expected = "a sequence");
// A list of texts ("a sequence"; elements "a string").
JsonResult<std::vector<std::string>> read_json_string_list(JsonReader& reader);
JsonResult<std::vector<std::string>> read_json_string_list(const nlohmann::json& value);

// ---- Records ------------------------------------------------------------------------------

// One member of a record: its key and how to read its value on either side.
struct JsonField {
    std::string_view key;
    std::function<JsonStatus(JsonReader&)> from_text;
    std::function<JsonStatus(const nlohmann::json&)> from_value;
    bool required = false;  // missing: "missing field `{}`"; otherwise the record keeps its default
};
// Builds a field from one generic reader, callable with a `JsonReader&` and a `const nlohmann::json&`.
template <class F>
JsonField json_field(std::string_view key, F read, bool required = false) {
    return JsonField{key, read, read, required};
}

struct JsonRecordShape {
    // Expected text when the value is neither an object nor an array ("struct Settings").
    std::string_view expected;
    // Expected text when a positional form ends before a required field ("struct X with 3 elements").
    std::string_view positional_expected = {};
    // Whether the array form is accepted.
    bool positional = true;
};

// What to do with a member whose key is no field; by default its value is checked and dropped.
struct JsonUnknownMembers {
    std::function<JsonStatus(const std::string& key, JsonReader&)> from_text;
    std::function<JsonStatus(const std::string& key, const nlohmann::json&)> from_value;
};

// Reads a record: an object whose members are matched exactly with the field keys (in document
// order from text, sorted from a value; a key given twice in the text fails with "duplicate field
// `{}`"; unknown keys go to `unknown`), then required fields are checked in field order; or an array
// of the fields in field order, where missing trailing fields keep their defaults (a missing
// required one fails with "invalid length {n}, expected {positional_expected}") and a further
// element fails: from text with "trailing characters" (or "trailing comma"), from a value with
// "invalid length {n}, expected fewer elements in array". Other values fail with
// "invalid type: {found}, expected {shape.expected}". Fields of missing members are left untouched,
// so callers fill the record with its defaults first.
JsonStatus read_json_record(JsonReader& reader, const JsonRecordShape& shape, std::span<const JsonField> fields,
                            const JsonUnknownMembers& unknown = {});
JsonStatus read_json_record(const nlohmann::json& value, const JsonRecordShape& shape,
                            std::span<const JsonField> fields, const JsonUnknownMembers& unknown = {});

// ---- Tagged records (a "kind"-style member selects the variant and may stand anywhere) -----

// The members other than the tag, held back until the variant is known: text spans (from a
// `JsonReader`) or values (pointing into the caller's value).
struct JsonHeldMembers {
    using Held = std::variant<std::string_view, const nlohmann::json*>;
    bool positional = false;        // array form: `values` are the elements after the tag
    std::vector<std::string> keys;  // object form: the keys, in the order read
    std::vector<Held> values;
};

struct JsonTagged {
    std::size_t variant = 0;  // index into the shape's names
    JsonHeldMembers members;
};

struct JsonTaggedShape {
    std::string_view tag;                     // "kind"
    std::span<const std::string_view> names;  // the variant names, in order
    std::string_view expected;                // "internally tagged enum TargetConfig"
};

// Reads the tag and holds back the rest. The tag's value must be a string naming a variant
// ("unknown variant ...", or "invalid type: ..., expected variant identifier"), judged when it is
// met; a second tag member fails with "duplicate field `{tag}`"; no tag with "missing field
// `{tag}`". In the array form the first element is the tag. Held-back values count against the
// nesting limit.
JsonResult<JsonTagged> read_json_tagged(JsonReader& reader, const JsonTaggedShape& shape);
JsonResult<JsonTagged> read_json_tagged(const nlohmann::json& value, const JsonTaggedShape& shape);

// Reads one variant's fields from held-back members: in the object form unknown keys are ignored,
// a field key held twice fails with "duplicate field `{}`", then required fields are looked for in
// field order; in the array form the elements are the fields in order, a missing required one
// fails with "invalid length {present}, expected {positional_expected}" and surplus elements with
// "invalid length {count}, expected {n} elements in sequence". Errors carry no position.
JsonStatus read_json_held_record(const JsonHeldMembers& members, std::string_view positional_expected,
                                 std::span<const JsonField> fields);

// Reads a JSON text whose arrays and objects may nest at most `max_depth` levels below the top
// value. Deeper arrays and objects are left out of the tree (never built, so no recursion over
// them) and `too_deep` is set. A text that is not JSON answers a discarded value.
nlohmann::json parse_json_bounded(std::string_view text, int max_depth, bool& too_deep);

}  // namespace kivo
