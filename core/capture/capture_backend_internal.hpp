// What capture_backend.cpp keeps to itself and its tests.
#pragma once

#include "core/capture/capture_backend.hpp"

namespace kivo {

// The session check: refuses a Wayland session and a missing DISPLAY; answers DISPLAY unchanged.
Result<std::string> x11_display_env();

// The screens of the X server named by DISPLAY: every output of every active RandR 1.5 monitor of
// the default screen, in the server's order.
Result<std::vector<DisplayInfo>> x11_displays();

// "-f x11grab -framerate F -draw_mouse 1 -video_size WxH -i D+X,Y".
Result<DisplayInput> x11grab_input(const DisplayInfo& display, std::uint32_t fps);

// The part of the area that lies on the screen, as a "Screen area" target, when it covers at least
// 64 x 64 pixels of it; the crop's width and height are rounded down to even.
std::optional<CaptureTarget> clip_area(const AreaBounds& area, const DisplayInfo& display);

// Places the screens in one picture of at most 4096 x 2160 (and at most `max_height` high),
// keeping their arrangement and never enlarging.
CombinedLayout combined_layout(const std::vector<DisplayInfo>& displays, std::optional<std::uint32_t> max_height);

}  // namespace kivo
