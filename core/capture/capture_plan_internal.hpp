// What capture_plan.cpp keeps to itself and its tests.
#pragma once

#include "core/capture/capture_plan.hpp"

namespace kivo {

// The "Screen area" targets of the area: one per display it covers by at least 64 x 64 pixels
// (only its own display for a display-relative area; none when that display is not listed),
// ordered left to right, then top to bottom.
std::vector<CaptureTarget> area_targets(const CaptureArea& area, const std::vector<DisplayInfo>& displays);

// The last non-empty line of FFmpeg's error output, trimmed and without trailing full stops, cut to
// 160 characters with "…"; "unknown error" when there is none.
std::string failure_summary(std::string_view text);

// Entry-by-entry equality; the caller has checked that the lengths match (shorter `b` counts as
// different).
bool same_texts(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace kivo
