/*
 * Joins an optional download of hardware frames, one scaling step and the caller's last step into
 * a single FFmpeg filter string.
 */
#include "core/capture/video_filter.hpp"

#include <fmt/format.h>

namespace kivo {

std::string video_filter_chain(bool hardware_frames, std::optional<std::uint32_t> max_height,
                               std::string_view final_step) {
    std::string chain;
    if (hardware_frames) chain += "hwdownload,format=bgra,";
    // A limit of 721 gives a height of 720; a lower source is not enlarged.
    if (max_height)
        chain += fmt::format("scale=w=-2:h='trunc(min(ih,{})/2)*2':flags=bicubic", *max_height);
    else
        chain += "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2'";
    chain += ',';
    chain += final_step;
    return chain;
}

}  // namespace kivo
