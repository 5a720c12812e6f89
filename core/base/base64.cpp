/*
 * Turns bytes into Base64 text and back, with one encoder and one decoder serving both forms. The
 * four public functions only pick an Alphabet, which carries the symbols and says whether "="
 * padding is used. Encoding packs three bytes into 24 bits and cuts them into four symbols;
 * decoding collects six bits a symbol and releases a byte whenever eight are there. Unacceptable
 * text gives an empty optional, never a partial result.
 */
#include "core/base/base64.hpp"

#include <array>
#include <cstdint>

namespace kivo {

namespace {

struct Alphabet {
    std::string_view symbols;  // 64 characters
    bool padded;
};

constexpr Alphabet kStandard{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
constexpr Alphabet kUrlSafe{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};

std::string encode(std::string_view bytes, const Alphabet& alphabet) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // For "Man" the 24 bits are 0x4D616E, which split into 19, 22, 5 and 46, written "TWFu".
        const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(alphabet.symbols[(v >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // One or two bytes remain, and the missing low bits are zero. A lone "M" gives 19 and 16, so
    // "TQ", then "==" when padded.
    const std::uint32_t v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(alphabet.symbols[(v >> 18) & 63]);
    out.push_back(alphabet.symbols[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet.symbols[(v >> 6) & 63]);
    if (alphabet.padded) out.append(3 - rest, '=');
    return out;
}

std::optional<std::string> decode(std::string_view text, const Alphabet& alphabet) {
    std::array<int, 256> values{};
    values.fill(-1);
    for (std::size_t k = 0; k < alphabet.symbols.size(); ++k)
        values[static_cast<unsigned char>(alphabet.symbols[k])] = static_cast<int>(k);
    if (alphabet.padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        if (text.ends_with("=="))
            text.remove_suffix(2);
        else if (text.ends_with("="))
            text.remove_suffix(1);
    }
    // A single leftover symbol carries six bits, too few for a byte, so no input encodes to this
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = values[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Bits already written out drift off the top of the word; only the low `count` bits still
        // matter.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // The bits left over after the last whole byte must be zero.
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandard); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafe); }

}  // namespace kivo
