// Which displays a clip save writes into which files, and the titles of the saved items.
#include "core/buffer/save_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kivo::AppError;
using kivo::CapturedDisplay;
using kivo::SaveOutput;
using kivo::Tile;
using kivo::VideoSource;

// Position in this list is the stream number the plans below expect: "A" is stream 0 and "B"
// stream 1. Requests use the id, while outputs carry the name.
const std::vector<CapturedDisplay> kTwo = {{"1", "A"}, {"2", "B"}};
// Runs parallel to kTwo: kTiles[1] belongs to "B" and begins at x 1920, where the first tile ends.
const std::vector<Tile> kTiles = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};

TEST(PickSaveDisplays, PositionsInCaptureOrderEachOnce) {
    struct Case {
        std::vector<std::string> requested;
        std::vector<std::size_t> expected;
    };
    // Asking for "2" before "1" still gives {0, 1}, so the request's order is dropped, and a
    // repeated id counts once. An empty request stays empty here instead of turning into every
    // display.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"2"}, {1}},
        {{"2", "1"}, {0, 1}},
        {{"1", "1"}, {0}},
    };
    for (const Case& c : cases) {
        auto picked = kivo::pick_save_displays(kTwo, c.requested);
        ASSERT_TRUE(picked) << picked.error();
        EXPECT_EQ(*picked, c.expected);
    }
    // Two ids are unknown, yet the error names only X, the first of them in the request.
    auto unknown = kivo::pick_save_displays(kTwo, {"1", "X", "Y"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), AppError::invalid("Display X is not being captured, so it cannot be saved. Choose among "
                                                 "the displays being captured."));
}

TEST(OutputPlan, SeparateCombinedAndWholeCaptures) {
    struct Case {
        const char* what;
        std::vector<CapturedDisplay> displays;
        bool separate;
        std::vector<Tile> tiles;
        std::vector<std::size_t> chosen;
        std::vector<SaveOutput> expected;
    };
    // An output without names that copies all streams stands for the untouched capture.
    const SaveOutput whole{{}, VideoSource::copy_all()};
    // Separate saves copy one stream per display. Combined saves crop, which needs a tile for the
    // chosen display: B alone with only kTiles[0] has none at position 1, so the plan falls back
    // to the whole picture. The whole is also used when the choice covers every display or there
    // is just one.
    const std::vector<Case> cases = {
        {"separate, all",
         kTwo,
         true,
         {},
         {},
         {{{"A"}, VideoSource::copy_stream(0)}, {{"B"}, VideoSource::copy_stream(1)}}},
        {"separate, B", kTwo, true, {}, {1}, {{{"B"}, VideoSource::copy_stream(1)}}},
        {"separate, both chosen",
         kTwo,
         true,
         {},
         {0, 1},
         {{{"A"}, VideoSource::copy_stream(0)}, {{"B"}, VideoSource::copy_stream(1)}}},
        {"separate, one display", {{"1", "A"}}, true, {}, {}, {whole}},
        {"combined, B", kTwo, false, kTiles, {1}, {{{"B"}, VideoSource::crop({kTiles[1]})}}},
        {"combined, A and B", kTwo, false, kTiles, {0, 1}, {whole}},
        {"combined, none chosen", kTwo, false, kTiles, {}, {whole}},
        {"combined, B without tiles", kTwo, false, {}, {1}, {whole}},
        {"combined, B with a tile missing", kTwo, false, {kTiles[0]}, {1}, {whole}},
        {"no displays known", {}, false, {}, {}, {whole}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kivo::output_plan(c.displays, c.separate, c.tiles, c.chosen), c.expected) << c.what;

    // Choosing positions 0 and 2 leaves out the middle tile, and both remaining crops share one
    // output instead of making two files.
    const std::vector<CapturedDisplay> three = {{"1", "A"}, {"2", "B"}, {"3", "C"}};
    const std::vector<Tile> tiles3 = {{0, 0, 10, 10}, {10, 0, 10, 10}, {20, 0, 10, 10}};
    EXPECT_EQ(kivo::output_plan(three, false, tiles3, {0, 2}),
              (std::vector<SaveOutput>{{{"A", "C"}, VideoSource::crop({tiles3[0], tiles3[2]})}}));
}

TEST(SavedItemTitles, LabelsFromDisplayNames) {
    EXPECT_EQ(kivo::output_labels({{{"A"}, VideoSource::copy_stream(0)}, {{"B"}, VideoSource::copy_stream(1)}}),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(kivo::output_labels({{{"A", "C"}, VideoSource::crop({})}}), (std::vector<std::string>{"A + C"}));
    // An output without names adds no label at all, not an empty string.
    EXPECT_TRUE(kivo::output_labels({{{}, VideoSource::copy_all()}}).empty());

    const std::vector<std::string> labels = {"A", "B"};
    const std::string base = "Clip 2024-05-01 10:00:00";
    EXPECT_EQ(kivo::saved_item_title(labels, 0, std::nullopt, base), "Clip 2024-05-01 10:00:00 \u2014 A");
    EXPECT_EQ(kivo::saved_item_title(labels, 1, std::string("Match"), base), "Match \u2014 B");
    // Position 2 lies past the two labels, so the title comes back without a suffix.
    EXPECT_EQ(kivo::saved_item_title(labels, 2, std::string("Match"), base), "Match");
    // With neither a label nor a title of its own, the item gets no title, even though a base was
    // passed.
    EXPECT_EQ(kivo::saved_item_title({}, 0, std::nullopt, base), std::nullopt);
}

}  // namespace
