/*
 * Decodes, checks, repairs, encodes and cuts UTF-8. Validation and lossy conversion both advance
 * by the length decode_utf8 reports, so they agree on what is well formed. Counting and cutting do
 * not decode: they only look for bytes that are not continuation bytes, and so expect text that is
 * already valid.
 */
#include "core/base/utf8.hpp"

namespace kivo {

Utf8Step decode_utf8(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length = 0;
    char32_t cp = 0;
    // Narrowing the second byte's range is enough to shut out overlong forms, surrogates and
    // values above U+10FFFF, so the finished code point needs no check.
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // at most U+10FFFF
    } else {
        // A stray continuation byte, 0xC0, 0xC1 or anything above 0xF4 cannot start a sequence:
        // the defaults mean invalid, length 1.
        return {};
    }
    std::size_t k = 1;
    for (; k < length && i + k < text.size(); ++k) {
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        // E2 82 AC starts with 0x2, then gives 0x82 and finally 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Cut short or broken, `k` counts the bytes accepted so far. E2 82 at the end of the text
    // gives 2, while E0 80 gives 1.
    if (k < length) return {0, k, false};
    return {cp, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // A shortcut for ASCII, which needs no decoding.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // Not a limit: a single bad byte becomes three.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, i);
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            out += kReplacement;
        i += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // The lead byte carries the top bits and each following byte six more: U+00E9 becomes C3
        // A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t utf8_char_count(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) count += is_utf8_continuation(static_cast<unsigned char>(byte)) ? 0 : 1;
    return count;
}

std::string_view utf8_cut_bytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte left out, and it exists because the text is longer than the
    // limit. While it is a continuation byte the cut would split a character: 61 C3 A9 with limit
    // 2 backs up to 1.
    std::size_t end = limit;
    while (end > 0 && is_utf8_continuation(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

std::string_view utf8_cut_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
        // The cut waits for the start of the next character, so the last one kept is whole.
        if (chars == limit) return text.substr(0, i);
        ++chars;
    }
    return text;
}

}  // namespace kivo
