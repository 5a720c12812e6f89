// A capture backend for tests: regions of one X screen presented as separate displays, so that
// several displays can be captured from a single Xvfb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/capture_backend.hpp"

namespace kivo {

// Inputs are real x11grab inputs of the regions.
class RegionBackend final : public CaptureBackend {
public:
    explicit RegionBackend(std::vector<DisplayInfo> regions) : regions_(std::move(regions)) {}

    // `count` regions of equal width side by side across a `width` x `height` screen, ids "1".."n",
    // names "Region 1".."Region n", the first primary. Widths are even.
    static std::vector<DisplayInfo> side_by_side(std::uint32_t width, std::uint32_t height, unsigned count);

    // A frame that preview_frame answers (none: it refuses like the X11 backend).
    void set_preview(std::optional<PreviewFrame> frame) { preview_ = std::move(frame); }

    // The session check runs first, as with the X11 backend; then the regions are answered.
    Result<std::vector<DisplayInfo>> displays() override;
    Result<DisplayInput> display_input(const DisplayInfo& display, std::uint32_t fps) override;
    std::optional<DisplayInput> fallback_display_input(const DisplayInfo& display, std::uint32_t fps) override;
    std::optional<std::string> display_notice(const DisplayInfo& display) override;
    std::optional<CaptureTarget> find_window(const CaptureTarget& target) override;
    Result<DisplayInput> window_input(const CaptureTarget& target, std::uint32_t fps) override;
    std::optional<DisplayInput> fallback_target_input(const CaptureTarget& target, std::uint32_t fps) override;
    std::string input_name() const override;
    Result<PreviewFrame> preview_frame(const DisplayInfo& display, std::uint32_t max_width) override;

private:
    std::vector<DisplayInfo> regions_;
    std::optional<PreviewFrame> preview_;
};

}  // namespace kivo
