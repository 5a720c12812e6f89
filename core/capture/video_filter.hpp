// The video filter chain that brings captured frames to even dimensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

std::string video_filter_chain(bool hardware_frames, std::optional<std::uint32_t> max_height,
                               std::string_view final_step);

}  // namespace kivo
