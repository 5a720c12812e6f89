// The snapshot layout file: what the writer makes reads back the same, both JSON forms are read,
// and everything that is not a layout gives the default layout.
#include <string>

#include <gtest/gtest.h>

#include "core/review/layout.hpp"
#include "core/review/layout_internal.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;

namespace {

// The second name holds a quote, a slash and a non-ASCII letter, to show that the writer escapes
// only the quote and leaves the other two as they are.
Layout two_tiled() {
    return Layout{{{"1", "Region 1"}, {"2", "Region \"2\"/é"}}, false, {{0, 0, 160, 240}, {160, 0, 160, 240}}};
}

}  // namespace

TEST(SnapshotLayout, WritesCompactJsonThatReadsBack) {
    const Layout one{{{"65", "HDMI-1"}}, false, {}};
    auto text = layout_to_json(one);
    ASSERT_TRUE(text) << text.error();
    // Pins the exact bytes: key order, no spaces, ids as texts, and an empty tile list written out
    // as [] and not dropped.
    EXPECT_EQ(*text, R"({"displays":[{"id":"65","name":"HDMI-1"}],"separate":false,"tiles":[]})");
    EXPECT_EQ(read_layout(*text), one);

    auto tiled = layout_to_json(two_tiled());
    ASSERT_TRUE(tiled);
    EXPECT_EQ(*tiled,
              R"({"displays":[{"id":"1","name":"Region 1"},{"id":"2","name":"Region \"2\"/é"}],"separate":false,)"
              R"("tiles":[[0,0,160,240],[160,0,160,240]]})");
    EXPECT_EQ(read_layout(*tiled), two_tiled());

    // Separate displays have no tiles, so this covers the flag set together with an empty tile
    // list.
    const Layout separate{{{"1", "Region 1"}, {"2", "Region 2"}}, true, {}};
    EXPECT_EQ(read_layout(*layout_to_json(separate)), separate);
}

TEST(SnapshotLayout, ReadsTheListFormsAndSkipsUnknownKeys) {
    const Layout expected{{{"1", "A"}, {"2", "B"}}, true, {{1, 2, 3, 4}}};
    // The first text is a bare list in the order displays, separate, tiles, with one display as a
    // pair and one as an object. The second has its keys in another order, unknown keys at both
    // levels and blanks around it. The third starts with a UTF-8 byte order mark and ends with a
    // line break.
    const char* accepted[] = {
        R"([[["1","A"],{"id":"2","name":"B"}],true,[[1,2,3,4]]])",
        R"( {"extra":{"x":[1,{"y":null}]},"tiles":[[1,2,3,4]],"separate":true,)"
        R"("displays":[{"name":"A","id":"1","more":[1]},["2","B"]],"last":[]} )",
        "\xEF\xBB\xBF{\"displays\":[[\"1\",\"A\"],[\"2\",\"B\"]],\"separate\":true,\"tiles\":[[1,2,3,4]]}\n",
    };
    for (const char* text : accepted) EXPECT_EQ(read_layout(text), expected) << text;
}

TEST(SnapshotLayout, AnythingElseIsNoLayout) {
    // The object texts each break one rule, so a failure points at the rule that was lost. The
    // number 4294967296 is one more than the largest unsigned 32-bit value.
    const char* refused[] = {
        "",
        "null",
        R"({"displays":[],"tiles":[]})",                                     // separate missing
        R"({"displays":[],"separate":false,"separate":true,"tiles":[]})",    // duplicate key
        R"({"displays":[],"separate":false,"tiles":[[1,2,3]]})",             // three numbers
        R"({"displays":[],"separate":false,"tiles":[[1,2,3,4,5]]})",         // five numbers
        R"({"displays":[],"separate":false,"tiles":[[1,-2,3,4]]})",          // negative
        R"({"displays":[],"separate":false,"tiles":[[1,2.5,3,4]]})",         // fraction
        R"({"displays":[],"separate":false,"tiles":[[1,2,3,4294967296]]})",  // beyond 32 bits
        R"({"displays":[{"id":"1"}],"separate":false,"tiles":[]})",          // name missing
        R"({"displays":[["1","A","x"]],"separate":false,"tiles":[]})",       // three texts
        R"({"displays":[[1,"A"]],"separate":false,"tiles":[]})",             // id not a text
        R"({"displays":[],"separate":"no","tiles":[]})",
        R"({"displays":{},"separate":false,"tiles":[]})",
        R"([[],false])",                                     // list form too short
        R"([[],false,[],1])",                                // list form too long
        R"({"displays":[],"separate":false,"tiles":[]} x)",  // trailing text
        R"({"displays":[],"separate":false,"tiles":[],})",
    };
    // Reading a text gives no value here, not a default layout. Falling back to the default is the
    // work of load_layout, so a caller of read_layout can still tell the two apart.
    for (const char* text : refused) EXPECT_EQ(read_layout(text), std::nullopt) << text;
}

TEST(SnapshotLayout, FilesOnDisk) {
    kivo::testing::TempDir dir("kivo-layout");
    const auto path = layout_path(dir.path(), "01JABCDEFGHJKMNPQRSTVWXYZ0");
    EXPECT_EQ(path, dir.path() / "01JABCDEFGHJKMNPQRSTVWXYZ0.layout");

    // Missing and damaged files read as the default layout.
    EXPECT_EQ(load_layout(path), Layout{});
    // The display in this text is well formed and only the separate key is missing. A reader that
    // kept the good half would return display 1 and fail the next check.
    dir.write(path.filename().string(), R"({"displays":[{"id":"1","name":"A"}],"tiles":[]})");
    EXPECT_EQ(load_layout(path), Layout{});

    // The damaged file is still in place, so this also shows that writing replaces an existing
    // layout.
    ASSERT_TRUE(write_layout(path, two_tiled()));
    EXPECT_EQ(load_layout(path), two_tiled());
    // A leftover with this name would mean that the write did not finish its temporary file.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}
