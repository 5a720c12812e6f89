// Base64 (RFC 4648) in its two alphabets: the standard one, padded with "=" (data URLs, signature
// files, the page's byte payloads), and the URL-safe one without padding (device keys and their
// signatures). Decoding is strict: only the alphabet, padding only where the form has it and only as
// much as the length needs, and no set bits past the last whole byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// The same over raw bytes (keys and signatures).
inline std::string base64url_encode(const std::uint8_t* data, std::size_t size) {
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace kivo
