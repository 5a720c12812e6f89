// Readers' pins on the buffer: what pin_segments chooses for a clip and for a snapshot, and that a
// pin keeps its segments through the buffer's pruning exactly as long as it lives.
#include "core/buffer/segment_pin.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/save_outputs.hpp"
#include "core/buffer/segments.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::AppError;
using kivo::PinnedSegments;
using kivo::SegmentRequest;

namespace {

using Cover = SegmentRequest::Cover;

// A session kept on disk in `dir` whose list holds one-second segments 0..count-1 (segment i
// from i to i + 1 s, its file `i + 1` bytes long), read in with the given buffer length.
struct Session {
    kivo::testing::TempDir dir{"kivo-segment-pin"};
    std::shared_ptr<std::atomic<std::uint32_t>> length;
    std::shared_ptr<kivo::PipelineShared> shared;

    Session(std::uint32_t buffer_seconds, std::uint64_t count)
        : length(std::make_shared<std::atomic<std::uint32_t>>(buffer_seconds)),
          shared(std::make_shared<kivo::PipelineShared>(dir.path(), "ffmpeg", std::nullopt, length,
                                                        std::make_shared<std::atomic<std::uint32_t>>(1800))) {
        for (std::uint64_t i = 0; i < count; ++i) add(i, static_cast<double>(i), static_cast<double>(i + 1));
        kivo::refresh_segments(*shared);
    }

    static std::string name(std::uint64_t index) { return fmt::format("seg_{:08}.ts", index); }

    // Lists one more segment (the caller refreshes).
    void add(std::uint64_t index, double start, double end) {
        dir.write(name(index), std::string(static_cast<std::size_t>(index + 1), 'x'));
        std::ofstream(dir / "segments.csv", std::ios::app)
            << fmt::format("{},{:.6f},{:.6f}\n", name(index), start, end);
    }

    kivo::Result<PinnedSegments> pin(Cover cover, double seconds, double min_seconds = 0.0) {
        SegmentRequest request;
        request.cover = cover;
        request.seconds = seconds;
        request.min_seconds = min_seconds;
        request.folder = dir.path();
        request.label = "this test";
        return kivo::pin_segments(*shared, request);
    }

    std::vector<std::uint64_t> pinned() { return kivo::pinned_indices(*shared); }
};

std::vector<std::uint64_t> indices(const std::vector<kivo::SegmentEntry>& segments) {
    std::vector<std::uint64_t> out;
    for (const auto& segment : segments) out.push_back(segment.index);
    return out;
}

std::vector<std::uint64_t> chosen(const kivo::Result<PinnedSegments>& result) {
    if (!result) return {};
    return indices(result->segments);
}

}  // namespace

TEST(SegmentPin, KeepsItsSegmentsThroughPruningUntilItGoes) {
    Session session(2, 4);  // segments 0..3, ending at 1..4 s
    std::optional<PinnedSegments> clip;
    {
        auto pinned = session.pin(Cover::Exactly, 2.0);
        ASSERT_TRUE(pinned) << pinned.error();
        clip.emplace(std::move(*pinned));
    }
    EXPECT_EQ(indices(clip->segments), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(clip->segments.front().size, 3u);
    EXPECT_EQ(clip->pin.index(), 2u);
    EXPECT_EQ(session.pinned(), std::vector<std::uint64_t>{2});

    // The newest end jumps to 20 s: with a 2 s buffer everything before 13 s falls out of the window,
    // except what the pin holds.
    session.add(4, 19.0, 20.0);
    ASSERT_TRUE(kivo::refresh_segments(*session.shared));
    EXPECT_FALSE(fs::exists(session.dir / Session::name(1)));
    EXPECT_TRUE(fs::exists(session.dir / Session::name(2)));
    EXPECT_TRUE(fs::exists(session.dir / Session::name(3)));
    {
        auto held = session.pin(Cover::AtMost, 600.0);  // sees only the window, not what the pin keeps
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(indices(held->segments), std::vector<std::uint64_t>{4});
        EXPECT_EQ(session.pinned(), (std::vector<std::uint64_t>{2, 4}));
    }
    EXPECT_EQ(session.pinned(), std::vector<std::uint64_t>{2});

    // Once the pin goes, the next refresh prunes them, even without new lines.
    clip.reset();
    EXPECT_TRUE(session.pinned().empty());
    EXPECT_FALSE(kivo::refresh_segments(*session.shared));
    EXPECT_FALSE(fs::exists(session.dir / Session::name(2)));
    EXPECT_FALSE(fs::exists(session.dir / Session::name(3)));
    EXPECT_TRUE(fs::exists(session.dir / Session::name(4)));
}

TEST(SegmentPin, MovesWithoutUnpinningAndUnpinsOnlyItsOwnOccurrence) {
    Session session(30, 6);
    auto first = session.pin(Cover::Exactly, 2.0);
    auto second = session.pin(Cover::Exactly, 2.0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(session.pinned(), (std::vector<std::uint64_t>{4, 4}));

    kivo::SegmentPin moved = std::move(first->pin);
    EXPECT_FALSE(first->pin.index());
    first->pin.release();  // a moved-from pin pins nothing
    EXPECT_EQ(session.pinned(), (std::vector<std::uint64_t>{4, 4}));

    moved.release();
    EXPECT_FALSE(moved.index());
    EXPECT_EQ(session.pinned(), std::vector<std::uint64_t>{4});
    moved.release();  // twice is once
    EXPECT_EQ(session.pinned(), std::vector<std::uint64_t>{4});

    // Assigning over a live pin lets the old one go.
    auto wider = session.pin(Cover::Exactly, 5.0);
    ASSERT_TRUE(wider);
    EXPECT_EQ(session.pinned(), (std::vector<std::uint64_t>{4, 1}));
    second->pin = std::move(wider->pin);
    EXPECT_EQ(second->pin.index(), 1u);
    EXPECT_EQ(session.pinned(), std::vector<std::uint64_t>{1});
}

// A clip wants its whole length, at most the buffer length in force; a snapshot takes what the
// buffer window holds, cut to its limit only when there is more. Refusals pin nothing.
TEST(SegmentRequest, AClipWantsItsWholeLengthASnapshotTakesWhatThereIs) {
    Session session(4, 6);  // segments 0..5, ending at 1..6 s; the window takes those ending after 1.5 s

    EXPECT_EQ(chosen(session.pin(Cover::Exactly, 3.0)), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(chosen(session.pin(Cover::AtMost, 3.0)), (std::vector<std::uint64_t>{3, 4, 5}));
    // Longer than the buffer: a clip is cut to the buffer length, a snapshot keeps the margin's segment.
    EXPECT_EQ(chosen(session.pin(Cover::Exactly, 10.0)), (std::vector<std::uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(chosen(session.pin(Cover::AtMost, 10.0, 2.0)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

    // A buffer shorter than the wanted length: the clip is refused with what there is.
    session.length->store(30);
    auto short_clip = session.pin(Cover::Exactly, 10.0);
    ASSERT_FALSE(short_clip);
    EXPECT_EQ(short_clip.error(), AppError::buffer_too_short(6.0));
    EXPECT_EQ(chosen(session.pin(Cover::Exactly, 6.4)), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(chosen(session.pin(Cover::AtMost, 10.0, 2.0)), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));

    // A buffer length of 0 leaves the newest segment in the window: nothing for a clip, too little
    // for a snapshot that needs 2 s.
    session.length->store(0);
    auto no_clip = session.pin(Cover::Exactly, 3.0);
    ASSERT_FALSE(no_clip);
    EXPECT_EQ(no_clip.error(), AppError::invalid(std::string(kivo::kNothingToSave)));
    auto no_snapshot = session.pin(Cover::AtMost, 600.0, 2.0);
    ASSERT_FALSE(no_snapshot);
    EXPECT_EQ(no_snapshot.error(), AppError::buffer_too_short(1.0));
    EXPECT_EQ(chosen(session.pin(Cover::AtMost, 600.0, 1.0)), std::vector<std::uint64_t>{5});

    EXPECT_TRUE(session.pinned().empty());
}

// Before a clip waits for the segment of its moment, a buffer that cannot hold it even then is
// refused at once with what it holds; anything the wait could still bring is left to the wait.
TEST(SegmentRequest, AClipTheBufferCannotReachIsRefusedBeforeTheWait) {
    Session session(30, 3);  // 3 s listed, the newest ending at 3 s
    struct Case {
        double seconds;
        double clock;
        bool refused;
    } cases[] = {
        {30.0, 3.2, true},    // the first save: 30 s asked with 3 s held
        {6.0, 3.2, true},     // 3 s + 0.2 s + one segment's reach is still short of 6 s
        {5.0, 3.2, false},    // the segment of the moment may bring it within reach
        {30.0, 40.0, false},  // FFmpeg is behind: what it has not listed yet may well be there
    };
    for (const Case& c : cases) {
        const kivo::Status verdict = kivo::precheck_clip_length(*session.shared, c.seconds, c.clock);
        EXPECT_EQ(!verdict.ok(), c.refused) << c.seconds << " s at " << c.clock;
        if (c.refused && !verdict.ok()) {
            EXPECT_EQ(verdict.error(), AppError::buffer_too_short(3.0));
        }
    }
    // A buffer length shorter than the clip: the clip is cut to it, as the save does.
    session.length->store(4);
    EXPECT_TRUE(kivo::precheck_clip_length(*session.shared, 30.0, 3.2).ok());
    EXPECT_TRUE(session.pinned().empty());
}
