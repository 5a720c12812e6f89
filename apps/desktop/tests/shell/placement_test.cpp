// The window's placement without a display: window-state.json, where a first or a saved
// placement lands, and when a save writes.
#include "apps/desktop/shell/placement.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/shell/config.hpp"
#include "apps/desktop/shell/placement_internal.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::TempDir;

// Writing is pinned to the byte, with its field order, two-space indent and no final newline.
// Reading is looser about layout and order but strict about values.
TEST(WindowState, FileTextRoundTripsAndBadFilesNameTheirFault) {
    Geometry geometry{120, -64, 1180, 820, true};
    std::string text = geometry_to_json(geometry);
    EXPECT_EQ(text,
              "{\n  \"x\": 120,\n  \"y\": -64,\n  \"width\": 1180,\n  \"height\": 820,\n  \"maximized\": true\n}");
    auto read = read_geometry(text);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), geometry);
    // The four numbers differ and stand in reverse order, so a reader that went by position
    // instead of by name would be caught. The unknown field holds a nested value, which has to be
    // skipped whole.
    auto reordered = read_geometry(R"( {"maximized":false,"height":1,"width":2,"y":3,"x":4,"extra":[1,{"a":2}]} )");
    ASSERT_TRUE(reordered.ok());
    EXPECT_EQ(reordered.value(), (Geometry{4, 3, 2, 1, false}));

    // Refused are a missing or repeated field, a negative width, a number where a boolean belongs,
    // text after the object and a top level that is no object. 2147483648 is 2^31, one more than a
    // signed 32-bit x can hold.
    struct Case {
        std::string_view text, fault;
    } cases[] = {
        {R"({"x":1,"y":2,"width":3,"height":4})", "maximized"},
        {R"({"x":1,"x":1,"y":2,"width":3,"height":4,"maximized":true})", "duplicate field `x`"},
        {R"({"x":1,"y":2,"width":-3,"height":4,"maximized":true})", "-3"},
        {R"({"x":2147483648,"y":2,"width":3,"height":4,"maximized":true})", "2147483648"},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":1})", "boolean"},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":true} x)", "line 1"},
        {R"([1,2])", "struct Geometry"},
    };
    // fault is only a fragment that the description must contain, so the rest of the wording can
    // change without touching the table.
    for (const auto& c : cases) {
        auto bad = read_geometry(c.text);
        ASSERT_FALSE(bad.ok()) << c.text;
        EXPECT_NE(bad.error().describe().find(c.fault), std::string::npos) << bad.error().describe();
    }
}

TEST(Placement, FirstStartFitsTheSmallestWorkArea) {
    WindowConfig config;
    // min_size is set only when the configured minimum does not fit. Areas are in device pixels
    // and count after division by their scale: 2880 x 1800 at 2 is 1440 x 900 and has room, while
    // 2880 x 1200 at 2 is 1440 x 600, which lowers the minimum height to 600.
    struct Case {
        std::vector<WorkArea> areas;
        std::optional<std::pair<double, double>> min_size;
        bool too_big;
    } cases[] = {
        {{{0, 0, 1920, 1040, 1}}, std::nullopt, false},
        {{{0, 0, 1366, 740, 1}}, std::nullopt, true},
        {{{0, 0, 1024, 600, 1}}, std::make_pair(920.0, 600.0), true},
        {{{0, 0, 1280, 1024, 1}, {1280, 0, 2880, 1800, 2}}, std::nullopt, false},
        {{{0, 0, 1280, 1024, 1}, {1280, 0, 2880, 1200, 2}}, std::make_pair(920.0, 600.0), true},
        {{}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto plan = plan_placement(config, std::nullopt, c.areas);
        EXPECT_EQ(plan.min_size, c.min_size);
        EXPECT_EQ(plan.too_big, c.too_big);
        // With nothing saved, nothing can be off-screen, so the flag stays false even when the
        // list of areas is empty.
        EXPECT_FALSE(plan.placed);
        EXPECT_FALSE(plan.off_screen);
    }
}

TEST(Placement, SavedPlacementLandsOnTheWorkAreaThatHoldsIt) {
    WindowConfig config;
    const std::vector<WorkArea> one{{0, 0, 1920, 1040, 1}};
    const std::vector<WorkArea> two{{0, 0, 1920, 1080, 1}, {1920, 0, 1920, 1080, 1}};
    // A placement that is kept is also fitted to its area. At x 1800 a width of 1180 would end at
    // 2980, so x becomes 1920 - 1180 = 740; 2500 x 1500 is cut to 1920 x 1040 and lands at 0,0
    // with its maximized flag intact.
    struct Case {
        Geometry saved;
        std::vector<WorkArea> areas;
        std::optional<Geometry> placed;
    } cases[] = {
        {{100, 50, 1180, 820, false}, one, Geometry{100, 50, 1180, 820, false}},
        {{1800, 100, 1180, 820, false}, one, Geometry{740, 100, 1180, 820, false}},       // overlap 120
        {{1850, 100, 1180, 820, false}, one, std::nullopt},                               // overlap 70
        {{100, -40, 1180, 820, false}, one, std::nullopt},                                // band above the area
        {{100, -31, 1180, 820, false}, one, Geometry{100, 0, 1180, 820, false}},          // band reaches in by 1
        {{500, 500, 2500, 1500, true}, one, Geometry{0, 0, 1920, 1040, true}},            // wider and taller
        {{1920 - 590, 10, 1180, 820, false}, two, Geometry{1920, 10, 1180, 820, false}},  // equal overlap: later wins
        {{100, 50, 1180, 820, false}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto plan = plan_placement(config, c.saved, c.areas);
        EXPECT_EQ(plan.placed, c.placed) << c.saved.x << "," << c.saved.y;
        // A saved geometry is either placed or reported off-screen, also when there is no work
        // area at all.
        EXPECT_EQ(plan.off_screen, !c.placed);
    }
}

TEST(Placement, SavesAreSpacedForcedSavesAlwaysWriteAndFailuresKeepTheOldFiles) {
    TempDir dir;
    WindowState window;
    window.path = dir / "window-state.json";
    save_window_placement(window, true);
    EXPECT_FALSE(std::filesystem::exists(window.path)) << "nothing before a placement is known";

    *window.geometry.lock() = Geometry{1, 2, 3, 4, false};
    save_window_placement(window, false);
    EXPECT_EQ(testing::slurp(window.path), geometry_to_json({1, 2, 3, 4, false}));
    // The .bak file receives the same text as the main file, not the version before it.
    EXPECT_EQ(testing::slurp(dir / "window-state.json.bak"), geometry_to_json({1, 2, 3, 4, false}));
    *window.geometry.lock() = Geometry{5, 6, 7, 8, false};
    save_window_placement(window, false);
    EXPECT_EQ(testing::slurp(window.path), geometry_to_json({1, 2, 3, 4, false})) << "within a second: skipped";
    // Forcing passes over the one-second spacing and writes the geometry held now, so the skipped
    // change is not lost.
    save_window_placement(window, true);
    EXPECT_EQ(testing::slurp(window.path), geometry_to_json({5, 6, 7, 8, false}));

    // A save that cannot write (as another user, in a folder that is not theirs) keeps both files.
    auto result = testing::run_sandboxed({.as_nobody = true, .tmpfs_at = std::nullopt}, [&] {
        *window.geometry.lock() = Geometry{9, 9, 9, 9, true};
        // The save is forced so that the spacing cannot be the reason why nothing gets written.
        save_window_placement(window, true);
        return std::string("saved");
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    // The text comes back only if the failed save returned normally, without throwing or ending
    // the process.
    EXPECT_EQ(result.output, "saved");
    EXPECT_EQ(testing::slurp(window.path), geometry_to_json({5, 6, 7, 8, false}));
    EXPECT_EQ(testing::slurp(dir / "window-state.json.bak"), geometry_to_json({5, 6, 7, 8, false}));
}

}  // namespace
}  // namespace kivo::shell
