// What the reader's files (json_scanner, json_typed_reads, json_tree, json_messages, json_records)
// share and keep to themselves and their tests.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json_reader.hpp"

namespace kivo {

// The text reader's syntax messages.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedCommaOrListEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedCommaOrObjectEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kHexEscapeEnd = "unexpected end of hex escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

// The bytes the scanner treats alike.
inline bool is_json_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_json_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The index of the first name equal to `text`.
std::optional<std::size_t> find_json_name(std::span<const std::string_view> names, std::string_view text);

// An error without a position (the enclosing reader places it, see `JsonReader::fix`).
JsonError json_custom_error(std::string message);

// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string json_one_of(std::span<const std::string_view> names);
// A float in its shortest round-trip form: "2.5", "60.0", "1e16", "1.8446744073709552e19", "0.0001".
std::string format_json_float(double value);

}  // namespace kivo
