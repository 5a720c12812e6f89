// What json_reader.cpp shares with json_records.cpp and keeps to itself and its tests.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json_reader.hpp"

namespace kivo {

// The index of the first name equal to `text`.
std::optional<std::size_t> find_json_name(std::span<const std::string_view> names, std::string_view text);

// An error without a position (the enclosing reader places it, see `JsonReader::fix`).
JsonError json_custom_error(std::string message);

// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string json_one_of(std::span<const std::string_view> names);
// A float in its shortest round-trip form: "2.5", "60.0", "1e16", "1.8446744073709552e19", "0.0001".
std::string format_json_float(double value);

}  // namespace kivo
