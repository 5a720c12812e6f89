// Helpers a capture start uses to build its plan from the settings and the connected displays:
// fitting a screen area onto the displays, estimating the replay buffer's size, warning when a disk
// buffer may not fit on its drive, asking the backend for each display's FFmpeg input, and the
// one-line summary of an FFmpeg failure. None of them keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/settings/settings.hpp"

namespace kivo {

// The buffer estimate: 2.5 MiB/s for 1920 x 1080 at 60 frames per second, never below 5 % of that
// per display.
inline constexpr double kReferenceBytesPerSecond = 2621440.0;
inline constexpr double kReferencePixelsPerSecond = 124416000.0;
inline constexpr double kMinimumRateShare = 0.05;
// A buffer estimated at most this large is kept in memory when the storage is automatic.
inline constexpr std::uint64_t kAutoMemoryBufferBytes = 536870912;

// Whether the automatic-capture rules need the watcher: enabled, and watching games or a non-empty
// list of chosen programs.
bool auto_capture_wanted(const AutoCapture& rules);

// recordingPartMinutes in seconds, saturating at the largest 32-bit value.
std::uint32_t part_seconds_of(std::uint32_t minutes);

// Bytes the replay buffer is expected to take for these displays at this frame rate, scaled to the
// height cap when there is one, over `seconds`. Saturates at the largest 64-bit value; 0 without
// displays.
std::uint64_t estimate_buffer_bytes(const std::vector<DisplayInfo>& displays, std::uint32_t fps,
                                    std::optional<std::uint32_t> max_height, double seconds);

// The notice for a disk buffer of `bytes` that may not fit (with the spare kept free) on the drive
// of `folder`; none when it fits or the free space cannot be measured.
std::optional<std::string> disk_buffer_notice(const std::filesystem::path& folder, std::uint64_t bytes,
                                              std::uint32_t seconds);
// The same with the free space given.
std::optional<std::string> disk_buffer_notice(const std::filesystem::path& folder, std::uint64_t bytes,
                                              std::uint32_t seconds, std::optional<std::uint64_t> free);

// The FFmpeg input of every display, in order: the backend's display input without a window
// target; empty inputs when the backend found the window (it is captured another way); otherwise
// the backend's target input for targets[i] (or the window target when there is no such entry).
// The first failure ends it.
Result<std::vector<DisplayInput>> display_inputs(const std::vector<DisplayInfo>& displays, CaptureBackend& backend,
                                                 std::uint32_t fps, const std::optional<CaptureTarget>& window_target,
                                                 const std::vector<CaptureTarget>& targets, bool window_found);

// The display names, in order.
std::vector<std::string> display_names(const std::vector<DisplayInfo>& displays);

// Every entry equal to `from` becomes `to`; the order is kept.
void replace_in_list(std::vector<std::string>& list, std::string_view from, std::string_view to);

}  // namespace kivo
