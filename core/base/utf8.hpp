// UTF-8: the one decoder every reader of text in the program shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// One step through UTF-8 text. A well-formed sequence (no overlong forms, no surrogates, at most
// U+10FFFF) gives its code point and length. Anything else gives `valid` false and the length of
// the bytes that one replacement character stands for (the longest start of a sequence that
// could still have become well-formed, at least one byte), as the Unicode standard recommends.
struct Utf8Step {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
};
// `i` must be less than `text.size()`.
Utf8Step decode_utf8(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view bytes);

// Broken sequences replaced by U+FFFD, one per `Utf8Step`.
std::string utf8_lossy(std::string_view bytes);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Whether the byte continues a multi-byte sequence (10xxxxxx): no character starts there.
constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The number of characters (code points) of UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

// The longest start of `text` that holds at most `limit` bytes and ends on a character boundary.
std::string_view utf8_cut_bytes(std::string_view text, std::size_t limit);
// The longest start of `text` that holds at most `limit` characters (code points).
std::string_view utf8_cut_chars(std::string_view text, std::size_t limit);

}  // namespace kivo
