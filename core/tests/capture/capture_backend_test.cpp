/*
 * Checks the X11 side of screen capture in three layers: the session check that reads the
 * environment, display enumeration and x11grab arguments, and the pure geometry that picks, clips
 * and arranges displays. The session variables belong to the whole process and are not put back by
 * session_env, so a test whose outcome depends on them sets them before calling the backend. Tests
 * with a virtual server start it first, because its display name has to go into DISPLAY. The
 * geometry tests take hand-written display lists and need neither a server nor an environment.
 */
#include "core/capture/capture_backend.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/capture_backend_internal.hpp"
#include "testing/env.hpp"
#include "testing/region_backend.hpp"
#include "testing/xvfb.hpp"

using kivo::AreaBounds;
using kivo::CaptureArea;
using kivo::CaptureTarget;
using kivo::CombinedLayout;
using kivo::DisplayInfo;
using kivo::Tile;
using Args = std::vector<std::string>;

namespace kivo {
// Readable failure output for the tables below.
void PrintTo(const DisplayInfo& d, std::ostream* out) {
    *out << "{" << d.id << " " << d.name << " " << d.width << "x" << d.height << "+" << d.x << "+" << d.y
         << (d.primary ? " primary}" : "}");
}
// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads must live in the
// namespace of the types they print. Moved to the unnamed namespace below, they would no longer be
// found for these types.
void PrintTo(const CombinedLayout& l, std::ostream* out) {
    *out << l.width << "x" << l.height << " tiles";
    for (const Tile& t : l.tiles) *out << " (" << t.x << "," << t.y << " " << t.width << "x" << t.height << ")";
}
}  // namespace kivo

namespace {

// Sets or removes the three session variables for one test.
void session_env(const char* session_type, const char* wayland_display, const char* display) {
    // A null value removes the variable, while an empty string leaves it present and empty. The
    // two must stay distinct, since an empty WAYLAND_DISPLAY still counts as a Wayland session.
    const auto put = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    put("XDG_SESSION_TYPE", session_type);
    put("WAYLAND_DISPLAY", wayland_display);
    put("DISPLAY", display);
}

// The name is derived from the id, so "2" becomes "OUT-2". The first initializer copies id instead
// of moving it, because braces evaluate left to right and the second one still reads it.
DisplayInfo screen(std::string id, std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y,
                   bool primary = false) {
    return DisplayInfo{id, "OUT-" + id, w, h, x, y, primary};
}

// --- the session check ---

TEST(SessionCheckTest, WaylandAndMissingDisplayAreRefused) {
    const std::string wayland(kivo::kWaylandRefusal);
    const std::string no_display(kivo::kNoDisplayVariable);
    struct Case {
        const char* session_type;
        const char* wayland_display;
        const char* display;
        std::string answer;  // the error text, or the display name
        bool ok;
    };
    // The rows fix the precedence: a Wayland sign wins even when the session type says x11 and
    // DISPLAY is usable. The session type is compared whole and without regard to case, so
    // "WAYLAND" is refused but "wayland2" passes. An empty DISPLAY, or one holding the byte 0xFF,
    // is answered like an unset one.
    const Case cases[] = {
        {"Wayland", nullptr, ":0", wayland, false},
        {"WAYLAND", nullptr, ":0", wayland, false},
        {"x11", "", ":0", wayland, false},  // WAYLAND_DISPLAY present, even empty
        {nullptr, "wayland-0", ":0", wayland, false},
        {nullptr, nullptr, "", no_display, false},
        {nullptr, nullptr, nullptr, no_display, false},
        {"x11", nullptr, "\xFF:0", no_display, false},
        {"wayland2", nullptr, ":1.0", ":1.0", true},
        {"x11", nullptr, ":7", ":7", true},
    };
    for (const auto& c : cases) {
        session_env(c.session_type, c.wayland_display, c.display);
        const auto env = kivo::x11_display_env();
        // This has to stop the test on a mismatch, because the branches below read either the
        // value or the error, and just one of them exists.
        ASSERT_EQ(env.ok(), c.ok) << (c.session_type ? c.session_type : "-");
        if (c.ok) {
            EXPECT_EQ(*env, c.answer);
        } else {
            EXPECT_EQ(env.error().kind(), kivo::AppError::Kind::Invalid);
            EXPECT_EQ(env.error().message(), c.answer);
        }
    }
}

TEST(SessionCheckTest, RefusalsReachTheBackendOperationsUnchanged) {
    // The backend is built once, before the variables are set, and the same object must later give
    // a different refusal. That holds only if it reads the environment on each call instead of
    // keeping what it saw at construction.
    kivo::X11Backend backend;
    session_env("x11", "", ":0");
    auto displays = backend.displays();
    ASSERT_FALSE(displays.ok());
    // The text is spelled out here instead of using the constant, so that a change to the
    // user-visible wording makes a test fail.
    EXPECT_EQ(displays.error().message(),
              "This is a Wayland session. FFmpeg can only capture X11 screens (x11grab), and Wayland screen capture "
              "needs the PipeWire portal, which is not supported yet. Log in with an X11 session (\"GNOME on Xorg\" "
              "/ \"Plasma (X11)\") to capture.");
    EXPECT_EQ(backend.display_input(screen("1", 10, 10, 0, 0), 30).error().message(), kivo::kWaylandRefusal);
    session_env(nullptr, nullptr, "");
    EXPECT_EQ(backend.displays().error().message(), "DISPLAY is not set; screen capture needs an X11 session.");
    // The session check comes before the origin check.
    EXPECT_EQ(backend.display_input(screen("1", 10, 10, -5, 0), 30).error().message(), kivo::kNoDisplayVariable);
}

// --- a real X server ---

TEST(X11DisplaysTest, XvfbShowsOneScreenOfTheServersSize) {
    kivo::testing::Xvfb xvfb(1280, 720);
    KIVO_NEED_XVFB(xvfb);
    session_env("x11", nullptr, xvfb.display().c_str());
    kivo::X11Backend backend;
    auto displays = backend.displays();
    ASSERT_TRUE(displays.ok()) << displays.error().message();
    ASSERT_EQ(displays->size(), 1u);
    // A copy, not a reference: displays is assigned again further down, and the first answer is
    // still compared with the second one after that.
    const DisplayInfo only = displays->front();
    EXPECT_EQ(only.width, 1280u);
    EXPECT_EQ(only.height, 720u);
    EXPECT_EQ(only.x, 0);
    EXPECT_EQ(only.y, 0);
    EXPECT_EQ(only.name, "screen");
    EXPECT_FALSE(only.id.empty());
    EXPECT_EQ(only.id.find_first_not_of("0123456789"), std::string::npos);
    // Xvfb names no primary output until one is set; the flag follows the server.
    EXPECT_FALSE(only.primary);
    // With no primary flag and no id asked for, selection falls back to the first display in the
    // list.
    EXPECT_EQ(*kivo::select_displays(*displays, std::nullopt), only);
    // This changes state inside the server, so the list must be fetched again to see it. The
    // reported name has to be the real RandR output name for xrandr to accept it, and the id must
    // survive the change.
    auto xrandr = kivo::run_to_completion(
        kivo::Command("xrandr", {"--display", xvfb.display(), "--output", only.name, "--primary"}),
        std::chrono::seconds(30));
    ASSERT_TRUE(xrandr.ok()) << xrandr.error().message();
    displays = backend.displays();
    ASSERT_TRUE(displays.ok());
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_TRUE(displays->front().primary);
    EXPECT_EQ(displays->front().id, only.id);

    auto input = backend.display_input(displays->front(), 60);
    ASSERT_TRUE(input.ok());
    // The order matters to FFmpeg: options apply to the input that follows them, so everything
    // must stand before -i. The input name is the display name with the screen's origin appended,
    // here "+0,0".
    EXPECT_EQ(input->input_args, (Args{"-f", "x11grab", "-framerate", "60", "-draw_mouse", "1", "-video_size",
                                       "1280x720", "-probesize", "32", "-i", xvfb.display() + "+0,0"}));
    EXPECT_FALSE(input->gpu_frames);
}

// A desktop scaled for a dense screen (Xft.dpi 192, toolkit scale 2) still reports device pixels,
// which is what x11grab captures: dividing by the scale would record a quarter of the screen.
TEST(X11DisplaysTest, DisplaysStayInDevicePixelsOnAScaledDesktop) {
    kivo::testing::Xvfb xvfb(2560, 1440);
    KIVO_NEED_XVFB(xvfb);
    // The display name is passed as an argument and read as "$1", which keeps it out of the script
    // text; the extra "sh" before it fills $0. The doubled backslash reaches printf as \n, ending
    // the resource line.
    auto xrdb = kivo::run_to_completion(
        kivo::Command("sh", {"-c", "printf 'Xft.dpi: 192\\n' | xrdb -display \"$1\" -merge", "sh", xvfb.display()}),
        std::chrono::seconds(30));
    ASSERT_TRUE(xrdb.ok()) << xrdb.error().message();
    session_env("x11", nullptr, xvfb.display().c_str());
    kivo::testing::ScopedEnv gdk("GDK_SCALE", "2");
    kivo::testing::ScopedEnv qt("QT_SCALE_FACTOR", "2");
    kivo::X11Backend backend;
    auto displays = backend.displays();
    ASSERT_TRUE(displays.ok()) << displays.error().message();
    ASSERT_EQ(displays->size(), 1u);
    // A size adjusted for the scale of 2 would come back as 1280x720.
    EXPECT_EQ(displays->front().width, 2560u);
    EXPECT_EQ(displays->front().height, 1440u);
    auto input = backend.display_input(displays->front(), 30);
    ASSERT_TRUE(input.ok());
    EXPECT_NE(std::find(input->input_args.begin(), input->input_args.end(), "2560x1440"), input->input_args.end());
}

TEST(X11DisplaysTest, UnreachableServerIsReported) {
    // This name is well formed and gets through the session check, so the error must come from the
    // later step of reaching the server.
    session_env(nullptr, nullptr, ":65000");
    auto displays = kivo::x11_displays();
    ASSERT_FALSE(displays.ok());
    EXPECT_EQ(displays.error().kind(), kivo::AppError::Kind::Invalid);
    EXPECT_TRUE(displays.error().message().starts_with("Could not enumerate X11 displays: "))
        << displays.error().message();
}

// The test backend's regions are real x11grab inputs: FFmpeg grabs one frame of the right size.
TEST(RegionBackendTest, RegionsOfOneScreenAreCapturable) {
    kivo::testing::Xvfb xvfb(640, 360);
    KIVO_NEED_XVFB(xvfb);
    session_env(nullptr, nullptr, xvfb.display().c_str());
    // A width of 640 split in two gives regions 320 wide at x 0 and x 320, both of full height,
    // with the first one marked primary.
    kivo::RegionBackend backend(kivo::RegionBackend::side_by_side(640, 360, 2));
    auto displays = backend.displays();
    ASSERT_TRUE(displays.ok());
    EXPECT_EQ(*displays, (std::vector<DisplayInfo>{{"1", "Region 1", 320, 360, 0, 0, true},
                                                   {"2", "Region 2", 320, 360, 320, 0, false}}));
    EXPECT_EQ(backend.input_name(), "x11grab");
    auto input = backend.display_input((*displays)[1], 10);
    ASSERT_TRUE(input.ok());
    EXPECT_EQ(input->input_args.back(), xvfb.display() + "+320,0");

    kivo::Command grab("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats"});
    // The input arguments go in before the output options below; FFmpeg would otherwise apply
    // those to the input.
    grab.args.insert(grab.args.end(), input->input_args.begin(), input->input_args.end());
    for (const char* a : {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"}) grab.args.emplace_back(a);
    auto out = kivo::run_to_completion(grab, std::chrono::seconds(60));
    ASSERT_TRUE(out.ok()) << out.error().message();
    // The gray format takes one byte per pixel, so one 320x360 frame is exactly 115200 bytes on
    // standard output. A wrong region size or a second frame would change the count.
    EXPECT_EQ(out->out.size(), 320u * 360u);

    // DISPLAY still names a working server, so this refusal shows that the test backend goes
    // through the same session check as the real one.
    session_env("wayland", nullptr, xvfb.display().c_str());
    EXPECT_EQ(backend.displays().error().message(), kivo::kWaylandRefusal);
}

TEST(BackendTest, WhatTheX11BackendDoesNotOffer) {
    kivo::X11Backend backend;
    const DisplayInfo d = screen("1", 100, 100, 0, 0);
    const CaptureTarget target{"Window", d, 42, 0, 0, 100, 100};
    EXPECT_EQ(backend.input_name(), "x11grab");
    // There are two ways of saying no: the optional lookups and fallbacks come back empty, while
    // window_input and preview_frame return an Unsupported error with a message for the user.
    EXPECT_FALSE(backend.fallback_display_input(d, 30));
    EXPECT_FALSE(backend.display_notice(d));
    EXPECT_FALSE(backend.find_window(target));
    EXPECT_FALSE(backend.fallback_target_input(target, 30));
    auto window = backend.window_input(target, 30);
    ASSERT_FALSE(window.ok());
    EXPECT_EQ(window.error().kind(), kivo::AppError::Kind::Unsupported);
    EXPECT_EQ(window.error().message(), "Capturing a single window is not available on this OS.");
    auto preview = backend.preview_frame(d, 320);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error().kind(), kivo::AppError::Kind::Unsupported);
    EXPECT_EQ(preview.error().message(), "A display preview is not available on this OS.");

    kivo::RegionBackend regions({d});
    EXPECT_FALSE(regions.preview_frame(d, 10).ok());
    // Until a preview is set, the region backend refuses like the real one. Afterwards it hands
    // back the stored frame, 2 pixels wide although 10 was passed.
    regions.set_preview(kivo::PreviewFrame{{1, 2, 3, 4, 5, 6}, 2, 1});
    EXPECT_EQ(regions.preview_frame(d, 10)->width, 2u);
}

TEST(X11grabInputTest, ArgumentsAndNegativeOrigin) {
    session_env(nullptr, nullptr, ":0");
    // Only DISPLAY and the given geometry go into the arguments, so no server has to run behind
    // ":0".
    auto input = kivo::x11grab_input(screen("70", 1920, 1080, 1920, 0), 60);
    ASSERT_TRUE(input.ok());
    EXPECT_EQ(input->input_args, (Args{"-f", "x11grab", "-framerate", "60", "-draw_mouse", "1", "-video_size",
                                       "1920x1080", "-probesize", "32", "-i", ":0+1920,0"}));
    // One screen is negative in x only and the other in y only, so each axis must be checked on
    // its own.
    for (const DisplayInfo& d : {screen("1", 1920, 1080, -1920, 0), screen("2", 1920, 1080, 0, -1)}) {
        auto refused = kivo::x11grab_input(d, 30);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "This display has a negative X11 origin, which x11grab cannot capture.");
    }
}

// --- geometry ---

TEST(SelectDisplaysTest, Table) {
    // The primary is deliberately not the first entry; otherwise falling back to the primary and
    // falling back to the first would look the same.
    const std::vector<DisplayInfo> with_primary{screen("1", 10, 10, 0, 0), screen("2", 10, 10, 10, 0, true),
                                                screen("3", 10, 10, 20, 0)};
    const std::vector<DisplayInfo> without_primary{screen("1", 10, 10, 0, 0), screen("2", 10, 10, 10, 0)};
    EXPECT_EQ(kivo::select_displays(with_primary, "3")->id, "3");
    EXPECT_EQ(kivo::select_displays(with_primary, "9")->id, "2");  // unknown id: the primary
    EXPECT_EQ(kivo::select_displays(with_primary, std::nullopt)->id, "2");
    EXPECT_EQ(kivo::select_displays(without_primary, std::nullopt)->id, "1");
    EXPECT_EQ(kivo::select_displays(without_primary, "").value().id, "1");
    // An empty list is the one case that fails, since there is nothing to fall back to.
    auto none = kivo::select_displays({}, "1");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No display was found to capture.");
}

TEST(ClipAreaTest, Table) {
    const DisplayInfo d = screen("5", 1920, 1080, 1920, 0, true);
    struct Case {
        // These are left, top, right and bottom edges on the desktop, not a position and size; the
        // right and bottom edges are exclusive, so 2000 to 2101 is 101 pixels.
        AreaBounds area;
        std::optional<std::array<std::int64_t, 4>> crop;  // x, y, width, height
    };
    // The display covers x 1920 to 3840 and y 0 to 1080. The area is cut to that, each side is
    // rounded down to even, and a result under 64 pixels wide is dropped: 0 to 1984 becomes 1920
    // to 1984, exactly 64, and is kept. The last row exceeds 32 bits, so the cut must happen
    // before any narrowing.
    const Case cases[] = {
        {{2000, 100, 2101, 175}, std::array<std::int64_t, 4>{2000, 100, 100, 74}},  // 101x75 -> 100x74
        {{2000, 100, 2063, 500}, std::nullopt},                                     // 63 wide
        {{2000, 100, 2064, 164}, std::array<std::int64_t, 4>{2000, 100, 64, 64}},
        {{0, 0, 1984, 2000}, std::array<std::int64_t, 4>{1920, 0, 64, 1080}},  // overlap from the left
        {{3800, 1000, 5000, 5000}, std::nullopt},                              // 40 pixels on screen
        {{0, 0, 100, 100}, std::nullopt},                                      // off the screen
        {{-5'000'000'000, -5'000'000'000, 5'000'000'000, 5'000'000'000},
         std::array<std::int64_t, 4>{1920, 0, 1920, 1080}},
    };
    for (const auto& c : cases) {
        const auto target = kivo::clip_area(c.area, d);
        ASSERT_EQ(target.has_value(), c.crop.has_value()) << c.area.left << "," << c.area.top;
        if (!target) continue;
        EXPECT_EQ(target->label, "Screen area");
        EXPECT_EQ(target->display, d);
        EXPECT_EQ(target->window, 0u);
        EXPECT_EQ((std::array<std::int64_t, 4>{target->x, target->y, target->width, target->height}), *c.crop);
    }
}

TEST(AreaCropsTest, DesktopAndDisplayRelativeAreas) {
    const std::vector<DisplayInfo> displays{screen("1", 1920, 1080, 0, 0, true), screen("2", 1920, 1080, 1920, 0)};
    // A desktop area spanning both: two crops, left first.
    auto both = kivo::area_crops(CaptureArea{true, "", 1800, 100, 400, 300}, displays);
    ASSERT_EQ(both.size(), 2u);
    // The area runs from x 1800 to 2200 and is split at 1920, giving 120 pixels to display 1 and
    // 280 to display 2. Crops keep desktop coordinates.
    EXPECT_EQ((std::array<std::int64_t, 5>{both[0].x, both[0].y, both[0].width, both[0].height, 0}),
              (std::array<std::int64_t, 5>{1800, 100, 120, 300, 0}));
    EXPECT_EQ(both[1].display.id, "2");
    EXPECT_EQ(both[1].x, 1920);
    EXPECT_EQ(both[1].width, 280u);
    // A strip of only 40 pixels on the second display gives one crop.
    auto one = kivo::area_crops(CaptureArea{true, "", 1000, 0, 960, 200}, displays);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].display.id, "1");
    // Relative to display 2: counted on display 2 only, even where it reaches past its edge.
    auto relative = kivo::area_crops(CaptureArea{false, "2", 100, 50, 4000, 200}, displays);
    ASSERT_EQ(relative.size(), 1u);
    EXPECT_EQ(relative[0].display.id, "2");
    // The offset 100 is added to the display's origin 1920, giving 2020. The right edge is cut at
    // 3840, which leaves 1820 of the 4000 pixels asked for.
    EXPECT_EQ(relative[0].x, 2020);
    EXPECT_EQ(relative[0].y, 50);
    EXPECT_EQ(relative[0].width, 1820u);
    // Unlike select_displays, an unknown id does not fall back to the primary here; it yields no
    // crops.
    EXPECT_TRUE(kivo::area_crops(CaptureArea{false, "9", 0, 0, 500, 500}, displays).empty());
    EXPECT_TRUE(kivo::area_crops(CaptureArea{true, "", 0, 0, 63, 500}, displays).empty());

    // Each crop becomes a display entry with its own size and position, while id, name and primary
    // flag come from the display it was cut from.
    const auto regions = kivo::crops_to_displays(both);
    EXPECT_EQ(regions, (std::vector<DisplayInfo>{{"1", "OUT-1", 120, 300, 1800, 100, true},
                                                 {"2", "OUT-2", 280, 300, 1920, 100, false}}));
}

TEST(CombinedLayoutTest, Table) {
    struct Case {
        const char* label;
        std::vector<DisplayInfo> displays;
        // The cap limits the height of the whole picture, and the width follows in proportion.
        std::optional<std::uint32_t> cap;
        CombinedLayout layout;
    };
    const auto fhd = [](std::int32_t x, std::int32_t y) { return screen("s", 1920, 1080, x, y); };
    // Positions are counted from the top left of the box around all screens, so an origin of -1920
    // becomes 0. The picture is then shrunk to fit 4096x2160 and the cap. Three screens are 5760
    // wide, a factor of 0.711: 1365.3 rounds to the even 1366 and 2730.7 to 2730. Positions and
    // sizes are rounded separately, so tiles need not meet exactly. No side goes below 2, even for
    // empty input.
    const Case cases[] = {
        {"two side by side",
         {fhd(0, 0), fhd(1920, 0)},
         std::nullopt,
         {3840, 1080, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}}},
        {"three side by side",
         {fhd(0, 0), fhd(1920, 0), fhd(3840, 0)},
         std::nullopt,
         {4096, 768, {{0, 0, 1366, 768}, {1366, 0, 1366, 768}, {2730, 0, 1366, 768}}}},
        {"one 1440p capped at 720", {screen("a", 2560, 1440, 0, 0)}, 720u, {1280, 720, {{0, 0, 1280, 720}}}},
        {"one 1440p uncapped", {screen("a", 2560, 1440, 0, 0)}, std::nullopt, {2560, 1440, {{0, 0, 2560, 1440}}}},
        {"stacked, capped by 2160",
         {fhd(0, 0), fhd(0, 1080), fhd(0, 2160)},
         std::nullopt,
         {1280, 2160, {{0, 0, 1280, 720}, {0, 720, 1280, 720}, {0, 1440, 1280, 720}}}},
        {"negative origin",
         {fhd(-1920, 0), fhd(0, 0)},
         std::nullopt,
         {3840, 1080, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}}},
        {"never enlarged by the cap", {screen("a", 640, 480, 0, 0)}, 1080u, {640, 480, {{0, 0, 640, 480}}}},
        {"odd sizes round to even", {screen("a", 1001, 701, 0, 0)}, std::nullopt, {1002, 702, {{0, 0, 1002, 702}}}},
        {"zero-sized screen", {screen("a", 0, 0, 0, 0)}, std::nullopt, {2, 2, {{0, 0, 2, 2}}}},
        {"cap of zero", {fhd(0, 0)}, 0u, {2, 2, {{0, 0, 2, 2}}}},
        {"no screens", {}, std::nullopt, {2, 2, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::combined_layout(c.displays, c.cap), c.layout) << c.label;

    // A single display gives no layout, as there is nothing to combine. Two of them form
    // 3840x1080, and the cap of 540 halves every position and size.
    EXPECT_FALSE(kivo::capture_layout({fhd(0, 0)}, std::nullopt));
    EXPECT_EQ(kivo::capture_layout({fhd(0, 0), fhd(1920, 0)}, 540u),
              (CombinedLayout{1920, 540, {{0, 0, 960, 540}, {960, 0, 960, 540}}}));
}

}  // namespace
