// Hashes and their hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The bytes as lower-case hexadecimal, two digits a byte.
std::string lower_hex(std::string_view bytes);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace kivo
