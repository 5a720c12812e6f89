// What json_reader.cpp shares with json_records.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kivo {

// The index of the first name equal to `text`.
std::optional<std::size_t> find_json_name(std::span<const std::string_view> names, std::string_view text);

}  // namespace kivo
