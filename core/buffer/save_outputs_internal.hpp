// What save_outputs.cpp keeps to itself and its tests.
#pragma once

#include "core/buffer/save_outputs.hpp"

namespace kivo {

// The same verdict with the free space given.
Status disk_space_verdict(std::optional<std::uint64_t> free, std::uint64_t needed, std::string_view label);

// The concat entries for the segment names: loopback store URLs for segment names when the buffer
// is in memory, otherwise the names as they are (relative to the session folder, the work folder).
std::vector<std::string> segment_url(const std::optional<MemStorage>& storage, const std::vector<std::string>& names);

}  // namespace kivo
