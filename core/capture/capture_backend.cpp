/*
 * Lists the monitors of an X11 session, builds the x11grab input for one of them, and works out
 * the geometry of screen areas and combined pictures. Listing and grabbing both start from the
 * environment check, which refuses a Wayland session before any connection is made. Window capture
 * and previews are answered with an unsupported error. The geometry functions talk to no server:
 * an area is clipped to one crop per display, crops can be turned into display-like regions, and a
 * layout scales a set of displays into one picture with a tile for each.
 */
#include "core/capture/capture_backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/capture/capture_backend_internal.hpp"
#include "core/capture/x11_connect.hpp"

namespace kivo {

namespace {

// xcb_connect returns a connection object even when it fails, and that object must be disconnected
// too, so this owner covers the error returns as well.
struct XcbConnection {
    xcb_connection_t* conn = nullptr;
    ~XcbConnection() {
        if (conn) xcb_disconnect(conn);
    }
};

// XCB allocates replies with malloc, so they must go back through free and not delete.
template <class T>
struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// Takes the codes of xcb_connection_has_error, which are separate from the X protocol error codes
// reported for failed requests.
std::string connection_error_text(int code, const std::string& display) {
    switch (code) {
        case XCB_CONN_ERROR: return fmt::format("the connection to {} failed", display);
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an X extension is not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
        case XCB_CONN_CLOSED_PARSE_ERR: return fmt::format("the display name {} could not be parsed", display);
        case XCB_CONN_CLOSED_INVALID_SCREEN: return fmt::format("the display {} has no such screen", display);
        default: return fmt::format("cannot connect to the X server {} (error {})", display, code);
    }
}

std::optional<std::string> output_name(xcb_connection_t* conn, xcb_randr_output_t output) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(conn, xcb_randr_get_output_info(conn, output, XCB_CURRENT_TIME), &error));
    // The error is freed whether or not a reply came; free accepts null.
    std::free(error);
    if (!info) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
    const int length = xcb_randr_get_output_info_name_length(info.get());
    // The name in the reply has no terminating zero, so its length must be passed along.
    return utf8_lossy(std::string_view(bytes, static_cast<std::size_t>(std::max(length, 0))));
}

// The steps depend on each other: connection, screen, RandR extension, version, then monitors. The
// first one to fail ends the listing with its own reason.
Result<std::vector<DisplayInfo>> list_monitors(const std::string& display_name) {
    const auto fail = [](std::string text) {
        return AppError::invalid("Could not enumerate X11 displays: " + std::move(text));
    };
    int screen_number = 0;
    // The lambda limits the mutex to the connect call; the queries that follow run without it.
    XcbConnection connection{[&] {
        std::lock_guard guard(x11_connect_mutex());
        return xcb_connect(display_name.c_str(), &screen_number);
    }()};
    xcb_connection_t* conn = connection.conn;
    if (const int code = xcb_connection_has_error(conn)) return fail(connection_error_text(code, display_name));

    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // xcb_connect takes the screen number from the display name, so ":0.1" moves one root forward.
    // Running out of roots is reported as a missing screen.
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem <= 0 || !roots.data) return fail(fmt::format("the X server has no screen {}", screen_number));
    const xcb_window_t root = roots.data->root;

    // This data belongs to the connection's cache and must not be freed, unlike the replies below.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(conn, &xcb_randr_id);
    if (!extension || !extension->present) return fail("the X server has no RandR extension");

    xcb_generic_error_t* error = nullptr;
    // The monitor request exists only from RandR 1.5 on, so the version is settled first. A server
    // answering 1.4 is refused.
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), &error));
    if (!version) {
        // A lost connection can give neither reply nor error; the code is then 0.
        const int code = error ? error->error_code : 0;
        std::free(error);
        return fail(fmt::format("the RandR version query failed (X error {})", code));
    }
    if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return fail(
            fmt::format("RandR 1.5 is needed; the X server has {}.{}", version->major_version, version->minor_version));

    // The last argument asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), &error));
    if (!monitors) {
        const int code = error ? error->error_code : 0;
        std::free(error);
        return fail(fmt::format("the RandR monitor query failed (X error {})", code));
    }

    std::vector<DisplayInfo> displays;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* monitor = it.data;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(monitor);
        const int count = xcb_randr_monitor_info_outputs_length(monitor);
        // One entry per output, not per monitor: a monitor that joins two outputs gives two
        // displays with the same rectangle, and one without outputs gives none.
        for (int i = 0; i < count; ++i) {
            DisplayInfo display;
            display.id = std::to_string(outputs[i]);
            // A name request can fail while outputs change; ask once more before giving up on it.
            auto name = output_name(conn, outputs[i]);
            if (!name) name = output_name(conn, outputs[i]);
            display.name = name.value_or("Display");
            // Device pixels, as x11grab expects them: no division by a desktop scale factor.
            display.width = monitor->width;
            display.height = monitor->height;
            display.x = monitor->x;
            display.y = monitor->y;
            display.primary = monitor->primary != 0;
            displays.push_back(std::move(display));
        }
    }
    return displays;
}

// E(v) of the combined layout: v scaled, rounded half away from zero to a multiple of 2.
std::uint64_t even_scaled(double value, double scale) {
    // Half the value is rounded and then doubled, which makes the result even: 1081 at scale 0.5
    // gives 270.25, then 270, then 540; 3 at scale 1 gives 1.5, then 2, then 4.
    double half = std::round(value * scale / 2.0);
    if (!(half >= 0.0)) half = 0.0;  // also NaN
    // Bounded before the cast, because converting a double outside the integer's range is
    // undefined.
    half = std::min(half, 4294967295.0);
    return 2 * static_cast<std::uint64_t>(half);
}

}  // namespace

// A local static is created on first use, even when several threads arrive together, so no
// start-up order matters.
std::mutex& x11_connect_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Either sign of Wayland is enough for a refusal, even if DISPLAY is set as well. A session type
// of "x11" does not outweigh WAYLAND_DISPLAY, and that variable counts by its presence, even when
// empty.
Result<std::string> x11_display_env() {
    bool wayland = false;
    if (const char* session = std::getenv("XDG_SESSION_TYPE")) {
        const std::string_view value(session);
        wayland = is_valid_utf8(value) && iequals_ascii(value, "wayland");
    }
    if (!wayland && std::getenv("WAYLAND_DISPLAY") != nullptr) wayland = true;
    if (wayland) return AppError::invalid(std::string(kWaylandRefusal));
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !is_valid_utf8(display)) return AppError::invalid(std::string(kNoDisplayVariable));
    return std::string(display);
}

Result<std::vector<DisplayInfo>> x11_displays() {
    KIVO_ASSIGN_OR_RETURN(const std::string display, x11_display_env());
    return list_monitors(display);
}

// The options must stand before "-i", as FFmpeg applies them to the input that follows. A
// 1920x1080 display at 1920,0 on ":0" becomes "-video_size 1920x1080" and "-i :0+1920,0".
Result<DisplayInput> x11grab_input(const DisplayInfo& display, std::uint32_t fps) {
    KIVO_ASSIGN_OR_RETURN(const std::string name, x11_display_env());
    if (display.x < 0 || display.y < 0) return AppError::invalid(std::string(kNegativeOrigin));
    DisplayInput input;
    // The grab's format is fully given here, so FFmpeg need not read frames to learn it: without a
    // small probe size it reads up to 5 MB of raw frames before starting, seconds on a small screen.
    input.input_args = {"-f",          "x11grab", "-framerate",  fmt::format("{}", fps),
                        "-draw_mouse", "1",       "-video_size", fmt::format("{}x{}", display.width, display.height),
                        "-probesize",  "32",      "-i",          fmt::format("{}+{},{}", name, display.x, display.y)};
    return input;
}

// --- X11Backend ---

Result<std::vector<DisplayInfo>> X11Backend::displays() { return x11_displays(); }
Result<DisplayInput> X11Backend::display_input(const DisplayInfo& display, std::uint32_t fps) {
    return x11grab_input(display, fps);
}
std::optional<DisplayInput> X11Backend::fallback_display_input(const DisplayInfo&, std::uint32_t) {
    return std::nullopt;
}
std::optional<std::string> X11Backend::display_notice(const DisplayInfo&) { return std::nullopt; }
std::optional<CaptureTarget> X11Backend::find_window(const CaptureTarget&) { return std::nullopt; }
Result<DisplayInput> X11Backend::window_input(const CaptureTarget&, std::uint32_t) {
    return AppError::unsupported(std::string(kNoWindowCapture));
}
std::optional<DisplayInput> X11Backend::fallback_target_input(const CaptureTarget&, std::uint32_t) {
    return std::nullopt;
}
std::string X11Backend::input_name() const { return "x11grab"; }
Result<PreviewFrame> X11Backend::preview_frame(const DisplayInfo&, std::uint32_t) {
    return AppError::unsupported(std::string(kNoPreview));
}

// --- geometry ---

Result<DisplayInfo> select_displays(const std::vector<DisplayInfo>& displays, std::optional<std::string_view> id) {
    if (displays.empty()) return AppError::invalid(std::string(kNoDisplayFound));
    // An id that matches no display is not an error: the primary display is taken instead, or the
    // first one listed if none is primary.
    if (id) {
        for (const DisplayInfo& display : displays)
            if (display.id == *id) return display;
    }
    for (const DisplayInfo& display : displays)
        if (display.primary) return display;
    return displays.front();
}

std::optional<CaptureTarget> clip_area(const AreaBounds& area, const DisplayInfo& display) {
    // Computed in 64 bits, so that origin plus width cannot overflow the display's own types.
    const std::int64_t left = std::max<std::int64_t>(area.left, display.x);
    const std::int64_t right = std::min<std::int64_t>(area.right, std::int64_t{display.x} + display.width);
    const std::int64_t top = std::max<std::int64_t>(area.top, display.y);
    const std::int64_t bottom = std::min<std::int64_t>(area.bottom, std::int64_t{display.y} + display.height);
    // Measured after clipping: an area 500 wide with only 40 pixels on this display gives no crop
    // here. The order tests also cover areas that miss the display.
    if (left >= right || top >= bottom || right - left < 64 || bottom - top < 64) return std::nullopt;
    CaptureTarget target;
    target.label = "Screen area";
    target.display = display;
    target.window = 0;
    // Inside the display, so these fit the display's own coordinate types.
    target.x = static_cast<std::int32_t>(left);
    target.y = static_cast<std::int32_t>(top);
    // Clears the lowest bit to make the size even, so 901 becomes 900. As 64 is even itself, the
    // result stays at 64 or more.
    target.width = static_cast<std::uint32_t>((right - left) & ~std::int64_t{1});
    target.height = static_cast<std::uint32_t>((bottom - top) & ~std::int64_t{1});
    return target;
}

// A desktop area is already in desktop coordinates and gives a crop for each display it covers
// well enough, in list order. Any other area is relative to its display: x 100 on a display at
// 1920 becomes 2020. An unknown display id gives no crops.
std::vector<CaptureTarget> area_crops(const CaptureArea& area, const std::vector<DisplayInfo>& displays) {
    std::vector<CaptureTarget> crops;
    std::int64_t left = area.x;
    std::int64_t top = area.y;
    const DisplayInfo* only = nullptr;
    if (!area.desktop) {
        const auto found = std::find_if(displays.begin(), displays.end(),
                                        [&](const DisplayInfo& d) { return d.id == area.displayId; });
        if (found == displays.end()) return crops;
        only = &*found;
        left += only->x;
        top += only->y;
    }
    const AreaBounds bounds{left, top, left + area.width, top + area.height};
    for (const DisplayInfo& display : displays) {
        // Compared by address, so only the entry found above is used, even if another has the same
        // id.
        if (only && &display != only) continue;
        if (auto crop = clip_area(bounds, display)) crops.push_back(std::move(*crop));
    }
    return crops;
}

std::vector<DisplayInfo> crops_to_displays(const std::vector<CaptureTarget>& crops) {
    std::vector<DisplayInfo> regions;
    regions.reserve(crops.size());
    for (const CaptureTarget& crop : crops) {
        // Starts from a copy of the display, so the region keeps its id, name and primary flag
        // while taking the crop's rectangle.
        DisplayInfo region = crop.display;
        region.x = crop.x;
        region.y = crop.y;
        region.width = crop.width;
        region.height = crop.height;
        regions.push_back(std::move(region));
    }
    return regions;
}

// Two 2560x1440 displays side by side span 5120x1440. The width limit gives a scale of 4096 / 5120
// = 0.8, so the picture is 4096x1152 with tiles 2048 wide at x 0 and 2048. A max_height of 720
// lowers the scale to 0.5 and the picture to 2560x720.
CombinedLayout combined_layout(const std::vector<DisplayInfo>& displays, std::optional<std::uint32_t> max_height) {
    std::int64_t min_x = 0, min_y = 0, max_x = 1, max_y = 1;
    if (!displays.empty()) {
        // Extreme starting values let the first display set every bound, including negative
        // origins; tile positions are then measured from the smallest x and y.
        min_x = min_y = std::numeric_limits<std::int64_t>::max();
        max_x = max_y = std::numeric_limits<std::int64_t>::min();
        for (const DisplayInfo& d : displays) {
            min_x = std::min<std::int64_t>(min_x, d.x);
            min_y = std::min<std::int64_t>(min_y, d.y);
            max_x = std::max<std::int64_t>(max_x, std::int64_t{d.x} + d.width);
            max_y = std::max<std::int64_t>(max_y, std::int64_t{d.y} + d.height);
        }
    }
    std::int64_t w0 = max_x - min_x, h0 = max_y - min_y;
    // Also keeps zero out of the divisions below.
    if (w0 < 3) w0 = 2;
    if (h0 < 3) h0 = 2;
    // The 1.0 means that a small desktop is never enlarged.
    double scale = std::min({4096.0 / static_cast<double>(w0), 2160.0 / static_cast<double>(h0), 1.0});
    if (max_height) scale = std::min(static_cast<double>(*max_height) / static_cast<double>(h0), scale);

    CombinedLayout layout;
    layout.width =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(even_scaled(static_cast<double>(w0), scale), 4096));
    layout.height =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(even_scaled(static_cast<double>(h0), scale), 2160));
    // A tiny scale, such as from a max_height of 0, can round a side to 0. The minimum of 2 also
    // keeps the "- 2" in the tile positions from wrapping.
    if (layout.width == 0) layout.width = 2;
    if (layout.height == 0) layout.height = 2;
    for (const DisplayInfo& d : displays) {
        Tile tile;
        // Leaves at least 2 pixels for the tile inside the picture.
        tile.x = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(even_scaled(static_cast<double>(d.x - min_x), scale), layout.width - 2));
        tile.y = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(even_scaled(static_cast<double>(d.y - min_y), scale), layout.height - 2));
        std::uint64_t w = even_scaled(d.width, scale);
        std::uint64_t h = even_scaled(d.height, scale);
        if (w == 0) w = 2;
        if (h == 0) h = 2;
        // Position and size are rounded separately and can overshoot together. Two displays 3 wide
        // make a picture 6 wide; the second tile lands at x 4 with a width of 4 and is cut to 2.
        tile.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, layout.width - tile.x));
        tile.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(h, layout.height - tile.y));
        layout.tiles.push_back(tile);
    }
    return layout;
}

std::optional<CombinedLayout> capture_layout(const std::vector<DisplayInfo>& displays,
                                             std::optional<std::uint32_t> max_height) {
    // A single display needs no combining, so there is no layout for it.
    if (displays.size() < 2) return std::nullopt;
    return combined_layout(displays, max_height);
}

}  // namespace kivo
