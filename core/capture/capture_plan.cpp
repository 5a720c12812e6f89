/*
 * Works out the figures and FFmpeg inputs for a capture from the screens, area and settings passed
 * in. An area becomes one crop per screen it covers, sorted by position, and each display gets one
 * input from the backend, kept at the display's index. Separately, the buffer's size is estimated
 * from pixel rate and duration, and a byte count of that kind is weighed against free disk space
 * to decide on a warning. The functions share no state, and the size arithmetic stops at the
 * largest value instead of wrapping round.
 */
#include "core/capture/capture_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/fsutil.hpp"
#include "core/base/text.hpp"
#include "core/capture/capture_plan_internal.hpp"
#include "core/capture/encoder.hpp"

namespace kivo {

std::vector<CaptureTarget> area_targets(const CaptureArea& area, const std::vector<DisplayInfo>& displays) {
    std::vector<CaptureTarget> targets = area_crops(area, displays);
    // Left to right, then top to bottom; crops at the same position keep their display order
    // because the sort is stable.
    std::stable_sort(targets.begin(), targets.end(),
                     [](const CaptureTarget& a, const CaptureTarget& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return targets;
}

// Choosing apps counts only when the list names at least one.
bool auto_capture_wanted(const AutoCapture& rules) {
    return rules.enabled && (rules.steamGames || rules.fullscreenGames || (rules.chosenApps && !rules.apps.empty()));
}

// Multiplies in 64 bits so the clamp sees the true product: 71582788 minutes still fits, one more
// gives the 32-bit maximum.
std::uint32_t part_seconds_of(std::uint32_t minutes) {
    const std::uint64_t seconds = std::uint64_t{minutes} * 60;
    return seconds > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(seconds);
}

namespace {

std::uint64_t saturating_bytes(double value) {
    // Written as a negated comparison because NaN fails every ordering test; converting it, or an
    // out-of-range double, to an integer is undefined.
    if (!(value > 0.0)) return 0;  // negative and NaN
    // 2^64 as a double; anything at or above it does not fit.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t estimate_buffer_bytes(const std::vector<DisplayInfo>& displays, std::uint32_t fps,
                                    std::optional<std::uint32_t> max_height, double seconds) {
    std::uint64_t total = 0;
    for (const DisplayInfo& display : displays) {
        const double w = display.width == 0 ? 1.0 : static_cast<double>(display.width);
        const double h = display.height == 0 ? 1.0 : static_cast<double>(display.height);
        const double f = fps == 0 ? 1.0 : static_cast<double>(fps);
        double pixels = w * h;
        if (max_height) {
            // The display scaled down to the cap, keeping its aspect.
            const double cap = static_cast<double>(*max_height);
            // Width shrinks by the same factor as height: 2560x1440 under a cap of 1080 gives 1080
            // * 2560 * 0.75 = 2073600 pixels, as for 1920x1080. A screen below the cap is not
            // enlarged.
            pixels = std::min(cap, h) * w * (cap < h ? cap / h : 1.0);
        }
        // The floor applies to each display separately, so several small screens each add at least
        // the minimum.
        const double rate = std::max(pixels * f / kReferencePixelsPerSecond, kMinimumRateShare);
        total = saturating_add(total, saturating_bytes(rate * kReferenceBytesPerSecond * seconds));
    }
    return total;
}

std::optional<std::string> disk_buffer_notice(const std::filesystem::path& folder, std::uint64_t bytes,
                                              std::uint32_t seconds) {
    return disk_buffer_notice(folder, bytes, seconds, free_space(folder));
}

std::optional<std::string> disk_buffer_notice(const std::filesystem::path& folder, std::uint64_t bytes,
                                              std::uint32_t seconds, std::optional<std::uint64_t> free) {
    // Unknown free space gives no notice.
    if (!free) return std::nullopt;
    // A plain sum could wrap to a small number and hide the notice for a huge buffer.
    if (*free >= saturating_add(bytes, kSpareDiskBytes)) return std::nullopt;
    return fmt::format(
        "A {:.0f}-minute replay buffer can take up to {} and only {} is free on the drive of {}. If the disk fills "
        "up, capture stops. Shorten the buffer or free some space.",
        static_cast<double>(seconds) / 60.0, size_text(bytes), size_text(*free), folder.string());
}

Result<std::vector<DisplayInput>> display_inputs(const std::vector<DisplayInfo>& displays, CaptureBackend& backend,
                                                 std::uint32_t fps, const std::optional<CaptureTarget>& window_target,
                                                 const std::vector<CaptureTarget>& targets, bool window_found) {
    std::vector<DisplayInput> inputs;
    inputs.reserve(displays.size());
    for (std::size_t i = 0; i < displays.size(); ++i) {
        if (!window_target) {
            KIVO_ASSIGN_OR_RETURN(DisplayInput input, backend.display_input(displays[i], fps));
            inputs.push_back(std::move(input));
        } else if (window_found) {
            // The window is captured another way; the display inputs stay empty.
            inputs.emplace_back();
        } else {
            // Displays beyond the end of `targets` use the window target itself.
            const CaptureTarget& target = i < targets.size() ? targets[i] : *window_target;
            KIVO_ASSIGN_OR_RETURN(DisplayInput input, backend.window_input(target, fps));
            inputs.push_back(std::move(input));
        }
    }
    return inputs;
}

std::string failure_summary(std::string_view text) { return short_failure_text(text); }

std::vector<std::string> display_names(const std::vector<DisplayInfo>& displays) {
    std::vector<std::string> names;
    names.reserve(displays.size());
    for (const DisplayInfo& display : displays) names.push_back(display.name);
    return names;
}

// True when `b` begins with all of `a`; extra entries in `b` are ignored, so the argument order
// matters.
bool same_texts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (b.size() < a.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Replaces every entry equal to `from` as a whole. `from` must not point into `list`, or
// overwriting a match would change the text later entries are compared with.
void replace_in_list(std::vector<std::string>& list, std::string_view from, std::string_view to) {
    for (std::string& entry : list)
        if (entry == from) entry = std::string(to);
}

}  // namespace kivo
