/*
 * Presents a fixed list of screen regions as displays and hands capture requests for them to the
 * x11grab input builder. Window, notice and fallback queries are answered with nothing or an
 * unsupported error, which leaves the regions as the one source of input.
 */
#include "testing/region_backend.hpp"

#include <fmt/format.h>

#include "core/capture/capture_backend_internal.hpp"

namespace kivo {

std::vector<DisplayInfo> RegionBackend::side_by_side(std::uint32_t width, std::uint32_t height, unsigned count) {
    std::vector<DisplayInfo> regions;
    // Without this return, a count of zero would divide by zero below.
    if (count == 0) return regions;
    // Clearing the lowest bit rounds down to even: 1366 across 3 gives 455, kept as 454, with
    // offsets 0, 454 and 908; the last 4 columns belong to no region.
    const std::uint32_t each = (width / count) & ~1u;
    for (unsigned i = 0; i < count; ++i) {
        DisplayInfo region;
        region.id = std::to_string(i + 1);
        region.name = fmt::format("Region {}", i + 1);
        region.width = each;
        region.height = height & ~1u;
        region.x = static_cast<std::int32_t>(each * i);
        region.y = 0;
        region.primary = i == 0;
        regions.push_back(std::move(region));
    }
    return regions;
}

Result<std::vector<DisplayInfo>> RegionBackend::displays() {
    KIVO_TRY(x11_display_env());
    return regions_;
}
Result<DisplayInput> RegionBackend::display_input(const DisplayInfo& display, std::uint32_t fps) {
    return x11grab_input(display, fps);
}
std::optional<DisplayInput> RegionBackend::fallback_display_input(const DisplayInfo&, std::uint32_t) {
    return std::nullopt;
}
std::optional<std::string> RegionBackend::display_notice(const DisplayInfo&) { return std::nullopt; }
std::optional<CaptureTarget> RegionBackend::find_window(const CaptureTarget&) { return std::nullopt; }
Result<DisplayInput> RegionBackend::window_input(const CaptureTarget&, std::uint32_t) {
    return AppError::unsupported(std::string(kNoWindowCapture));
}
std::optional<DisplayInput> RegionBackend::fallback_target_input(const CaptureTarget&, std::uint32_t) {
    return std::nullopt;
}
std::string RegionBackend::input_name() const { return "x11grab"; }
Result<PreviewFrame> RegionBackend::preview_frame(const DisplayInfo&, std::uint32_t) {
    // The stored frame is answered whatever display or width is asked for, and it stays stored for
    // later calls.
    if (preview_) return *preview_;
    return AppError::unsupported(std::string(kNoPreview));
}

}  // namespace kivo
