/*
 * Decides where a window goes from its saved geometry and the monitors' work areas, and keeps that
 * geometry on disk as JSON. read_geometry() and geometry_to_json() are the two directions of one
 * format, so a field added to one is needed in the other. plan_placement() touches no window: it
 * returns a plan for its caller to apply. save_window_placement() limits how often the file is
 * written and keeps a second copy next to it.
 */
#include "apps/desktop/shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/placement_internal.hpp"
#include "core/base/fsutil.hpp"

namespace kivo::shell {

// Accepts the five fields in any order and skips unknown keys, while a repeated or missing field
// is an error.
JsonResult<Geometry> read_geometry(std::string_view bytes) {
    return read_json_document(bytes, [](JsonReader& reader) -> JsonResult<Geometry> {
        Geometry out;
        // Optionals tell a field that never came from one that was zero or false.
        std::optional<std::int32_t> x, y;
        std::optional<std::uint32_t> width, height;
        std::optional<bool> maximized;
        auto status = reader.read_compound(
            "struct Geometry",
            [&](JsonReader::ObjectAccess& object) -> JsonStatus {
                for (;;) {
                    auto key = object.next_key();
                    if (!key.ok()) return std::move(key).error();
                    if (!key.value()) break;
                    const std::string& name = **key;
                    KIVO_JSON_TRY(object.colon());
                    auto take_i32 = [&](std::optional<std::int32_t>& slot) -> JsonStatus {
                        // Checked before the value is read, so a second "x" is reported as a
                        // duplicate even when its value is malformed.
                        if (slot) return reader.error(json_duplicate_field(name).message);
                        auto value = read_json_i32(reader);
                        if (!value.ok()) return std::move(value).error();
                        slot = value.value();
                        return {};
                    };
                    auto take_u32 = [&](std::optional<std::uint32_t>& slot) -> JsonStatus {
                        if (slot) return reader.error(json_duplicate_field(name).message);
                        auto value = read_json_u32(reader);
                        if (!value.ok()) return std::move(value).error();
                        slot = value.value();
                        return {};
                    };
                    if (name == "x") {
                        KIVO_JSON_TRY(take_i32(x));
                    } else if (name == "y") {
                        KIVO_JSON_TRY(take_i32(y));
                    } else if (name == "width") {
                        KIVO_JSON_TRY(take_u32(width));
                    } else if (name == "height") {
                        KIVO_JSON_TRY(take_u32(height));
                    } else if (name == "maximized") {
                        if (maximized) return reader.error(json_duplicate_field(name).message);
                        auto value = read_json_bool(reader);
                        if (!value.ok()) return std::move(value).error();
                        maximized = value.value();
                    } else {
                        KIVO_JSON_TRY(reader.skip_value());
                    }
                }
                return {};
            },
            nullptr);
        if (!status.ok()) return std::move(status).error();
        // With several fields missing, the first in this order is the one reported.
        if (!x) return reader.error(json_missing_field("x").message);
        if (!y) return reader.error(json_missing_field("y").message);
        if (!width) return reader.error(json_missing_field("width").message);
        if (!height) return reader.error(json_missing_field("height").message);
        if (!maximized) return reader.error(json_missing_field("maximized").message);
        out.x = *x;
        out.y = *y;
        out.width = *width;
        out.height = *height;
        out.maximized = *maximized;
        return out;
    });
}

std::string geometry_to_json(const Geometry& g) {
    return fmt::format("{{\n  \"x\": {},\n  \"y\": {},\n  \"width\": {},\n  \"height\": {},\n  \"maximized\": {}\n}}",
                       g.x, g.y, g.width, g.height, g.maximized ? "true" : "false");
}

PlacementPlan plan_placement(const WindowConfig& config, const std::optional<Geometry>& saved,
                             const std::vector<WorkArea>& areas) {
    PlacementPlan plan;
    if (!areas.empty()) {
        // Width and height are minimised separately and may come from different monitors: areas of
        // 1920x1080 and 1080x1920 give 1080x1080. With no usable area they stay infinite, and no
        // window counts as too big.
        double smallest_width = std::numeric_limits<double>::infinity();
        double smallest_height = std::numeric_limits<double>::infinity();
        for (const auto& area : areas) {
            // Dividing by the scale gives the units of the configured sizes: 3840 at scale 2
            // counts as 1920. The saved geometry further down is compared with the undivided
            // values.
            double w = area.width / area.scale, h = area.height / area.scale;
            if (!std::isnan(w)) smallest_width = std::min(smallest_width, w);
            if (!std::isnan(h)) smallest_height = std::min(smallest_height, h);
        }
        // Needs both minimums configured. If either is too large, both are capped: a minimum of
        // 1000x700 with a smallest area of 1920x650 gives 1000x650.
        if (config.min_width && config.min_height &&
            (*config.min_width > smallest_width || *config.min_height > smallest_height))
            plan.min_size = std::make_pair(std::min(*config.min_width, smallest_width),
                                           std::min(*config.min_height, smallest_height));
        plan.too_big = config.width > smallest_width || config.height > smallest_height;
    }
    if (saved) {
        // Widened to 64 bits because a 32-bit x plus an unsigned 32-bit width can overflow.
        const std::int64_t x = saved->x, y = saved->y, w = saved->width, h = saved->height;
        const WorkArea* best = nullptr;
        std::int64_t best_overlap = 0;
        for (const auto& area : areas) {
            const std::int64_t mx = area.x, my = area.y, mw = area.width, mh = area.height;
            // Only the window's top strip counts vertically, so a window whose lower part alone
            // reaches into an area does not match it.
            bool band = std::max(y, my) < std::min(y + kPlacementTopBand, my + mh);
            std::int64_t overlap = std::min(x + w, mx + mw) - std::max(x, mx);
            if (!band || overlap < kPlacementOverlap) continue;
            // The widest horizontal overlap wins, and on a tie the later area in the list.
            if (!best || overlap >= best_overlap) {
                best = &area;
                best_overlap = overlap;
            }
        }
        if (best) {
            const std::int64_t mx = best->x, my = best->y, mw = best->width, mh = best->height;
            // Shrinking comes before moving: a size no larger than the area keeps the upper bound
            // of each clamp at or above the lower one, as std::clamp requires. In an area from 0
            // to 1920, a saved x of 1800 with width 800 moves to 1120.
            std::int64_t w2 = std::min(w, mw), h2 = std::min(h, mh);
            std::int64_t x2 = std::clamp(x, mx, std::max(mx, mx + mw - w2));
            std::int64_t y2 = std::clamp(y, my, std::max(my, my + mh - h2));
            plan.placed = Geometry{static_cast<std::int32_t>(x2), static_cast<std::int32_t>(y2),
                                   static_cast<std::uint32_t>(w2), static_cast<std::uint32_t>(h2), saved->maximized};
        } else {
            // Also reached when there are no areas at all; `placed` then stays unset.
            plan.off_screen = true;
        }
    }
    return plan;
}

void save_window_placement(WindowState& window, bool force) {
    // Copies the geometry and releases its lock at the end of the statement, so it is not held
    // during the file writes or while `last_save` is locked.
    std::optional<Geometry> geometry = *window.geometry.lock();
    if (!geometry) return;
    // Held until the function returns, so two saves cannot write the files at the same time.
    auto last_save = window.last_save.lock();
    auto now = std::chrono::steady_clock::now();
    if (!force && *last_save) {
        // A call within a second of the last save is dropped, not postponed: after a save at 5.0
        // s, one at 5.4 s does nothing and one at 6.0 s writes. `force` is the way to store the
        // final geometry regardless. The time is noted before writing, so a failed attempt also
        // starts the second.
        if (now < **last_save || now - **last_save < std::chrono::seconds(1)) return;
    }
    *last_save = now;
    std::string text = geometry_to_json(*geometry);
    auto written = write_atomic(window.path, text);
    if (!written.ok()) {
        log_target("kivo_lib::window")->warn("could not save the window placement: {}", written.error().message());
        return;
    }
    // Reached only after the main file was written, so a failure there leaves the previous backup
    // as it was. The suffix joins the file name: "a.json" gives "a.json.bak".
    auto backup = window.path;
    backup += ".bak";
    (void)write_atomic(backup, text);
}

}  // namespace kivo::shell
