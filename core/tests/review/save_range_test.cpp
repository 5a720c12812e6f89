/*
 * Runs kivo::save_range against a real engine in a temporary folder and checks the clips it cuts
 * from review snapshots, the events it sends and the errors it returns. The source videos are
 * encoded once for the suite; each test copies one into the review folder under a new id,
 * optionally with a layout text beside it, and then asks for a range by that id. Results are read
 * from three places that must agree: the returned item, the recorded saved events and the library
 * index.
 */
#include "core/review/save_range.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/ulid.hpp"
#include "core/tests/engine/engine_test_support.hpp"
#include "core/tests/review/trim_fixtures.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::AppError;
using kivo::Engine;
using kivo::LibraryItem;
using kivo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Displays = std::optional<std::vector<std::string>>;

namespace {

// Left open on purpose: each test appends the "separate" and "tiles" members and the closing
// brace.
constexpr const char* kTwoRegions = R"({"displays":[{"id":"r1","name":"Region 1"},{"id":"r2","name":"Region 2"}],)";

// Snapshots made at test time in an engine's review folder: a 6 s video with two video streams
// (a test picture, then plain blue) and a tone, and a 6 s video with one 160x120 picture.
class SaveRange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sources_ = new TempDir("kivo-range-sources");
        kivo::testing::SourceSpec two_streams{6.0, 160, 120, 10, {true}};
        two_streams.video_streams = 2;
        // make_source returns an error text, so an empty string means the video was made.
        ASSERT_EQ(kivo::testing::make_source(*sources_ / "separate.mp4", two_streams), "");
        ASSERT_EQ(kivo::testing::make_source(*sources_ / "combined.mp4", {6.0, 160, 120, 10, {true}}), "");
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    void SetUp() override {
        engine_ = Engine::create(kivo::testing::engine_config(dir_.path(), events_, kivo::Settings{}));
        engine_->library().set_tools(kivo::testing::real_tools());
        // copy_file does not create missing parent folders, so the review folder must exist before
        // snapshot() is called.
        fs::create_directories(engine_->review_dir());
    }

    // A snapshot from one of the sources, with the layout text when one is given.
    std::string snapshot(const std::string& source, std::optional<std::string> layout) {
        // The id is the only link between the two files: the video is id.mp4 and its layout
        // id.layout, both in the review folder.
        const std::string id = kivo::new_ulid_string();
        fs::copy_file(*sources_ / source, engine_->review_dir() / (id + ".mp4"));
        if (layout) dir_.write("cache/review/" + id + ".layout", *layout);
        return id;
    }

    // Passing nullopt for displays means no choice was made, which differs in type from an empty
    // list but is expected to save the same picture.
    kivo::Result<LibraryItem> save(const std::string& id, Displays displays, double start, double end,
                                   bool precise = false) {
        return kivo::save_range(*engine_, id, precise, displays, start, end, std::nullopt, std::nullopt, {}, {});
    }

    // Copies the items out while the index is locked. An index that cannot be loaded reads as an
    // empty list.
    std::vector<LibraryItem> library_items() {
        auto index = engine_->library().lock_loaded();
        return index.ok() ? (*index)->items : std::vector<LibraryItem>{};
    }

    static TempDir* sources_;
    TempDir dir_{"kivo-range"};
    kivo::testing::Events events_;
    // Declared last so that this reference is released first, while the folder and the event
    // recorder still exist.
    std::shared_ptr<Engine> engine_;
};
TempDir* SaveRange::sources_ = nullptr;

const std::string kTitle = "Clip [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(SaveRange, SeparateDisplaysGiveOneClipEach) {
    const std::string id = snapshot("separate.mp4", std::string(kTwoRegions) + R"("separate":true,"tiles":[]})");
    auto first = save(id, std::nullopt, 1.0, 3.0);
    ASSERT_TRUE(first.ok()) << first.error();

    const std::vector<LibraryItem> saved = events_.saved();
    ASSERT_EQ(saved.size(), 2u);
    // With several outputs the call returns only the first clip, in the layout's display order;
    // the others are seen through events and the library.
    EXPECT_EQ(saved[0], *first);
    EXPECT_THAT(saved[0].title, MatchesRegex(kTitle + " — Region 1"));
    EXPECT_THAT(saved[1].title, MatchesRegex(kTitle + " — Region 2"));
    // The first 24 characters are "Clip " (5), the date (10), a space and the time (8), so both
    // clips must carry the same timestamp even if the cuts finish in different seconds.
    EXPECT_EQ(saved[0].title.substr(0, 24), saved[1].title.substr(0, 24));
    // Each clip shows its own stream: the second one is the blue picture.
    EXPECT_EQ(kivo::testing::dominant_colour(saved[1].path), "0,0,255");
    // The tone goes into the second clip too, and only one of the two video streams does.
    EXPECT_THAT(kivo::testing::stream_list(saved[1].path), ElementsAre("video:h264", "audio:aac"));
    EXPECT_EQ(library_items().size(), 2u);
    // The snapshot stays.
    EXPECT_TRUE(fs::exists(engine_->review_dir() / (id + ".mp4")));
}

TEST_F(SaveRange, CombinedPictureIsCroppedOnlyForSomeDisplays) {
    // Tiles pair with displays by position: r2 is the right half of the 160x120 picture, starting
    // at x = 80 and 80 wide.
    const std::string id = snapshot(
        "combined.mp4", std::string(kTwoRegions) + R"("separate":false,"tiles":[[0,0,80,120],[80,0,80,120]]})");
    auto one = save(id, std::vector<std::string>{"r2"}, 1.0, 3.0);
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_THAT(one->title, MatchesRegex(kTitle + " — Region 2"));
    EXPECT_EQ(one->width, 80u);

    // Naming all displays, in whatever order, equals choosing none: no crop, full width and no
    // region name in the title. Two displays in a combined picture still make one clip, hence two
    // events after two saves.
    auto both = save(id, std::vector<std::string>{"r2", "r1"}, 1.0, 3.0);
    ASSERT_TRUE(both.ok()) << both.error();
    EXPECT_THAT(both->title, MatchesRegex(kTitle));
    EXPECT_EQ(both->width, 160u);
    EXPECT_EQ(events_.saved().size(), 2u);
}

TEST_F(SaveRange, WithoutALayoutTheWholePictureIsSaved) {
    // A missing layout file and a layout without displays must behave alike.
    for (const std::optional<std::string>& layout : {std::optional<std::string>(), std::optional<std::string>("{}")}) {
        const std::string id = snapshot("combined.mp4", layout);
        // A range of exactly 0.5 s is long enough; an end within 0.05 s past the snapshot is cut at its end.
        auto shortest = save(id, std::nullopt, 0.0, 0.5, true);
        ASSERT_TRUE(shortest.ok()) << shortest.error();
        EXPECT_THAT(shortest->title, MatchesRegex(kTitle));
        EXPECT_NEAR(shortest->duration_seconds, 0.5, 0.15);
        // The end is 0.04 s past the 6 s video, so the range becomes 5.0 to 6.0 and lasts 1 s. The
        // empty display list counts as no choice.
        auto tail = save(id, Displays(std::vector<std::string>{}), 5.0, 6.04);
        ASSERT_TRUE(tail.ok()) << tail.error();
        EXPECT_NEAR(tail->duration_seconds, 1.0, 0.15);

        // With no layout there is nothing to match r1 against, so naming it is an error instead of
        // a fallback to the whole picture.
        auto display = save(id, std::vector<std::string>{"r1"}, 1.0, 3.0);
        ASSERT_FALSE(display.ok());
        EXPECT_EQ(display.error(), AppError::invalid("Display r1 is not being captured, so it cannot be saved. "
                                                     "Choose among the displays being captured."));
    }
}

TEST_F(SaveRange, RefusedSnapshotsAndRanges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string id = snapshot("combined.mp4", std::nullopt);
    const std::string gone = kivo::new_ulid_string();
    // A layout alone does not make a snapshot; the video has to be there.
    dir_.write("cache/review/" + gone + ".layout", "{}");
    struct Case {
        std::string id;
        double start, end;
        std::string message;
    };
    // The first id would lead back to the existing video as a path, so it is refused for its form,
    // as are an id one character too long and an empty one. A well-formed id without a video gets
    // the "gone" message instead. NaN compares false with everything, so a plain "shorter than
    // 0.5" test would let it through; infinity is long enough yet must also be refused. The end at
    // 6.1 exceeds the 0.05 s leeway.
    const Case cases[] = {
        {"../review/" + id, 1.0, 2.0, "Unknown Zuradi snapshot."},
        {id + "0", 1.0, 2.0, "Unknown Zuradi snapshot."},
        {"", 1.0, 2.0, "Unknown Zuradi snapshot."},
        {gone, 1.0, 2.0, std::string(kivo::kSnapshotGone)},
        {id, 0.0, 0.49, std::string(kivo::kRangeTooShort)},
        {id, -0.1, 2.0, std::string(kivo::kRangeTooShort)},
        {id, nan, 2.0, std::string(kivo::kRangeTooShort)},
        {id, 1.0, nan, std::string(kivo::kRangeTooShort)},
        {id, 1.0, std::numeric_limits<double>::infinity(), std::string(kivo::kRangeTooShort)},
        {id, 1.0, 6.1, "The range ends at 6.1 s but the snapshot is only 6.0 s long."},
    };
    for (const Case& c : cases) {
        auto refused = save(c.id, std::nullopt, c.start, c.end);
        ASSERT_FALSE(refused.ok()) << c.id << " " << c.start << "-" << c.end;
        EXPECT_EQ(refused.error(), AppError::invalid(c.message)) << c.id << " " << c.start << "-" << c.end;
    }
    // A snapshot folder entry that is not a file.
    const std::string folder = kivo::new_ulid_string();
    fs::create_directory(engine_->review_dir() / (folder + ".mp4"));
    auto not_file = save(folder, std::nullopt, 1.0, 2.0);
    ASSERT_FALSE(not_file.ok());
    EXPECT_EQ(not_file.error(), AppError::invalid(std::string(kivo::kSnapshotGone)));

    // Snapshot and range are valid here, leaving the absent ffprobe as the sole reason to refuse.
    // This comes last because the engine keeps the changed tools.
    kivo::LibraryTools tools = kivo::testing::real_tools();
    tools.ffprobe.reset();
    engine_->library().set_tools(tools);
    auto no_probe = save(id, std::nullopt, 1.0, 2.0);
    ASSERT_FALSE(no_probe.ok());
    EXPECT_EQ(no_probe.error(), AppError::ffmpeg_missing());

    // Covers every refusal above: none may leave a clip or an event behind.
    EXPECT_TRUE(events_.saved().empty());
    EXPECT_TRUE(library_items().empty());
}

TEST_F(SaveRange, AFailedOutputSendsNoEvents) {
    const std::string id = snapshot("separate.mp4", std::string(kTwoRegions) + R"("separate":true,"tiles":[]})");
    // The second output's cut fails: an FFmpeg that works once.
    const fs::path marker = dir_ / "ran-once";
    // The first run creates the marker and hands its arguments to the real ffmpeg; later runs find
    // the marker, print to stderr and exit with 1. The stderr text is what the returned error must
    // carry.
    const fs::path once = kivo::testing::write_script(
        dir_, "ffmpeg",
        fmt::format("if [ -e '{0}' ]; then echo 'No space left' >&2; exit 1; fi\ntouch '{0}'\nexec ffmpeg \"$@\"\n",
                    marker.string()));
    kivo::LibraryTools tools = kivo::testing::real_tools();
    tools.ffmpeg = once.string();
    engine_->library().set_tools(tools);
    auto failed = save(id, std::nullopt, 1.0, 3.0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), AppError::ffmpeg("No space left"));
    // The first clip stays in the library; nothing was announced.
    EXPECT_EQ(library_items().size(), 1u);
    EXPECT_TRUE(events_.saved().empty());
}

}  // namespace
