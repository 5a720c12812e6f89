// Counting and cutting UTF-8 text by Unicode scalar values (the text is valid UTF-8).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::commands {

inline bool utf8_lead_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

inline std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) count += utf8_lead_byte(byte) ? 1 : 0;
    return count;
}

// The first `limit` scalar values of the text.
inline std::string utf8_prefix(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!utf8_lead_byte(text[i])) continue;
        if (count == limit) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

}  // namespace kivo::commands
