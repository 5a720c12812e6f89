// The screens capture can read, how FFmpeg is told to read them, and how several screens or a screen
// area are fitted into one picture. All geometry is in device pixels: x11grab works in them, so a
// scaled desktop is still captured whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/settings/settings.hpp"

namespace kivo {

// One capturable screen (or a region shaped like one).
struct DisplayInfo {
    std::string id;    // the RandR output number in decimal
    std::string name;  // the RandR output name, "Display" when it cannot be read
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool primary = false;

    bool operator==(const DisplayInfo&) const = default;
};

// What a backend hands the FFmpeg command line for one screen.
struct DisplayInput {
    std::vector<std::string> input_args;
    bool gpu_frames = false;  // frames arrive in graphics memory (x11grab: never)

    bool operator==(const DisplayInput&) const = default;
};

// One thing to capture: a window or a screen area, with the screen it lies on and the region
// (desktop coordinates; width and height even for an area).
struct CaptureTarget {
    std::string label;  // "Screen area" for an area
    DisplayInfo display;
    std::uint64_t window = 0;  // 0 for an area
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const CaptureTarget&) const = default;
};

// An area as edges in desktop coordinates. 64-bit, so that x + width never overflows.
struct AreaBounds {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

// One screen's place in a combined picture.
struct Tile {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Tile&) const = default;
};

struct CombinedLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Tile> tiles;  // one per screen, in the given order

    bool operator==(const CombinedLayout&) const = default;
};

// One still frame of a screen: 8-bit RGB, rows top to bottom without padding.
struct PreviewFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The platform's screen capture. Implementations must be safe to call from any thread.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;

    // The screens, in the server's order.
    virtual Result<std::vector<DisplayInfo>> displays() = 0;
    // The FFmpeg input for one screen.
    virtual Result<DisplayInput> display_input(const DisplayInfo& display, std::uint32_t fps) = 0;
    // A second way to capture the screen, when the first failed; none when there is no other way.
    virtual std::optional<DisplayInput> fallback_display_input(const DisplayInfo& display, std::uint32_t fps) = 0;
    // A notice for the user about capturing this screen.
    virtual std::optional<std::string> display_notice(const DisplayInfo& display) = 0;
    // The window the target names, when it is open.
    virtual std::optional<CaptureTarget> find_window(const CaptureTarget& target) = 0;
    // The FFmpeg input for a window (or area) target.
    virtual Result<DisplayInput> window_input(const CaptureTarget& target, std::uint32_t fps) = 0;
    // A second way to capture the target; none when there is no other way.
    virtual std::optional<DisplayInput> fallback_target_input(const CaptureTarget& target, std::uint32_t fps) = 0;
    // The FFmpeg input format the backend uses ("x11grab").
    virtual std::string input_name() const = 0;
    // One frame of the screen, at most `max_width` wide.
    virtual Result<PreviewFrame> preview_frame(const DisplayInfo& display, std::uint32_t max_width) = 0;
};

inline constexpr std::string_view kWaylandRefusal =
    "This is a Wayland session. FFmpeg can only capture X11 screens (x11grab), and Wayland screen capture needs "
    "the PipeWire portal, which is not supported yet. Log in with an X11 session (\"GNOME on Xorg\" / "
    "\"Plasma (X11)\") to capture.";
inline constexpr std::string_view kNoDisplayVariable = "DISPLAY is not set; screen capture needs an X11 session.";
inline constexpr std::string_view kNegativeOrigin =
    "This display has a negative X11 origin, which x11grab cannot capture.";
inline constexpr std::string_view kNoDisplayFound = "No display was found to capture.";
inline constexpr std::string_view kNoWindowCapture = "Capturing a single window is not available on this OS.";
inline constexpr std::string_view kNoPreview = "A display preview is not available on this OS.";

// The X11 backend: stateless, every call asks the server again.
class X11Backend final : public CaptureBackend {
public:
    Result<std::vector<DisplayInfo>> displays() override;
    Result<DisplayInput> display_input(const DisplayInfo& display, std::uint32_t fps) override;
    std::optional<DisplayInput> fallback_display_input(const DisplayInfo& display, std::uint32_t fps) override;
    std::optional<std::string> display_notice(const DisplayInfo& display) override;
    std::optional<CaptureTarget> find_window(const CaptureTarget& target) override;
    Result<DisplayInput> window_input(const CaptureTarget& target, std::uint32_t fps) override;
    std::optional<DisplayInput> fallback_target_input(const CaptureTarget& target, std::uint32_t fps) override;
    std::string input_name() const override;
    Result<PreviewFrame> preview_frame(const DisplayInfo& display, std::uint32_t max_width) override;
};

// The display with `id`; without an id, or when none has it, the first primary, else the first.
Result<DisplayInfo> select_displays(const std::vector<DisplayInfo>& displays, std::optional<std::string_view> id);

// One crop per display the area covers by at least 64 x 64 pixels, in display order. A
// display-relative area counts only on its own display (none when that display is not listed).
std::vector<CaptureTarget> area_crops(const CaptureArea& area, const std::vector<DisplayInfo>& displays);

// The crops as capture regions: the display's id, name and primary flag with the crop's geometry.
std::vector<DisplayInfo> crops_to_displays(const std::vector<CaptureTarget>& crops);

// The combined picture for two or more displays; none for fewer (no layout is needed).
std::optional<CombinedLayout> capture_layout(const std::vector<DisplayInfo>& displays,
                                             std::optional<std::uint32_t> max_height);

}  // namespace kivo
