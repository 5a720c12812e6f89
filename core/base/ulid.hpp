// ULIDs: 48-bit millisecond time + 80 random bits, 26 characters of Crockford base-32.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

struct Ulid {
    std::array<std::uint8_t, 16> bytes{};

    std::uint64_t timestamp_ms() const;
    std::string to_string() const;  // upper case
    bool operator==(const Ulid&) const = default;
    auto operator<=>(const Ulid&) const = default;
};

std::string new_ulid_string();

bool is_ulid(std::string_view text);

// Fills the buffer from the kernel's CSPRNG; false when it could not.
bool random_bytes(void* out, std::size_t size);

}  // namespace kivo
