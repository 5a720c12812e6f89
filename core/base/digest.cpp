/*
 * Computes SHA-256 through OpenSSL's one-shot call into a fixed buffer and spells out the digest
 * with the same hexadecimal routine offered for other bytes.
 */
#include "core/base/digest.hpp"

#include <array>

#include <openssl/sha.h>

namespace kivo {

std::string lower_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Plain char may be negative, which would index before the table; 0xAF must give 10 and
        // 15, "af".
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return lower_hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

}  // namespace kivo
