// Saving a marked range of a review snapshot as library clips: one clip per chosen display when the
// snapshot holds a video stream per display, one cropped clip when only some displays of a combined
// picture are chosen, otherwise one clip of the whole picture. The snapshot itself stays as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/engine/engine.hpp"
#include "core/library/library.hpp"
#include "core/review/trim.hpp"

namespace kivo {

inline constexpr std::string_view kSnapshotGone = "That Zuradi is no longer available. Open Zuradi again.";
inline constexpr std::string_view kRangeTooShort = "Choose a range at least 0.5 s long.";
inline constexpr double kMinRangeSeconds = 0.5;

// Cuts [start, end) of snapshot `id` (in the engine's review folder) into clips, sends clipSaved for
// each after all of them were made, and answers the first. `displays` absent or empty means all;
// the audio choices are those of `trim_clip`.
Result<LibraryItem> save_range(Engine& engine, std::string_view id, bool precise,
                               const std::optional<std::vector<std::string>>& displays, double start, double end,
                               const std::optional<std::vector<std::uint32_t>>& audio,
                               const std::optional<std::vector<std::uint32_t>>& mix_from, const DenoiseList& denoise,
                               const GainList& gain);

}  // namespace kivo
