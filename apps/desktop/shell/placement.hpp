// Window "main"'s remembered placement: window-state.json, its reader, where a saved placement
// lands on today's monitors, and the spaced, atomic save.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/shell/config.hpp"
#include "core/base/json_reader.hpp"

namespace kivo::shell {

// A monitor's work area in physical pixels, with its scale factor.
struct WorkArea {
    int x = 0, y = 0;
    int width = 0, height = 0;
    double scale = 1.0;
};

inline constexpr int kPlacementTopBand = 32;
inline constexpr int kPlacementOverlap = 96;

// The five keys, each exactly once, in any order; other keys are ignored.
JsonResult<Geometry> read_geometry(std::string_view bytes);

struct PlacementPlan {
    // A lowered minimum size (logical pixels) for a monitor smaller than the definition's minimum.
    std::optional<std::pair<double, double>> min_size;
    // The default size does not fit the smallest monitor: maximise after centring.
    bool too_big = false;
    // Where a saved placement goes (physical pixels), fitted into the work area that holds it.
    std::optional<Geometry> placed;
    // A placement was saved but no work area holds it now.
    bool off_screen = false;
};

// Pure: what show_main_window does with the definition, the saved placement and the work areas.
PlacementPlan plan_placement(const WindowConfig& config, const std::optional<Geometry>& saved,
                             const std::vector<WorkArea>& areas);

// Writes `geometry` to window-state.json (and its ".bak" after a good write). Skipped when not
// forced within a second of the previous save; nothing is written before a placement is known.
void save_window_placement(WindowState& window, bool force);

}  // namespace kivo::shell
