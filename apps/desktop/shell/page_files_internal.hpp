// What page_files.cpp keeps to itself and its tests.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace kivo::shell {

// Decompresses one stream; none when it is not valid brotli.
std::optional<std::string> decompress_brotli(std::span<const unsigned char> data);

}  // namespace kivo::shell
