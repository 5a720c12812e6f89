/*
 * Follows a buffer segment from its file name through FFmpeg's list, the in-memory index and
 * pruning to the removal of its data. Name and line parsing are tested as plain functions, and
 * prune_segments on a hand-made SegmentState, so the refresh tests can concentrate on what
 * refresh_segments adds: the read offset, sizes, the clock origin, waking waiters and deleting
 * what pruning hands back. Disk and in-memory sessions share PipelineShared, but only the
 * in-memory one waits for listed segments that are not stored yet and applies a memory cap. Tests
 * read the shared state under segment_lock and let go of it before the next refresh. The last test
 * covers the folder scan that finds a recording's remaining files.
 */
#include "core/buffer/segments.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer/memstore.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/segment_pin.hpp"
#include "core/buffer/segments_internal.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::PipelineShared;
using kivo::SegmentEntry;

TEST(SegmentIndex, AcceptsOnlySegmentNames) {
    // The digits may have any length and one leading plus, but must fit 64 bits:
    // 18446744073709551615 is accepted and the next number is refused, not wrapped to 0. Prefix
    // and extension are case-sensitive, and nothing may follow the extension.
    const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
        {"seg_00000042.ts", 42},
        {"seg_0.ts", 0},
        {"seg_+5.ts", 5},
        {"seg_123456789.ts", 123456789},
        {"seg_18446744073709551615.ts", UINT64_MAX},
        {"seg_18446744073709551616.ts", std::nullopt},
        {"seg_.ts", std::nullopt},
        {"seg_+.ts", std::nullopt},
        {"seg_-5.ts", std::nullopt},
        {"seg_++5.ts", std::nullopt},
        {"seg_5.TS", std::nullopt},
        {"SEG_5.ts", std::nullopt},
        {"clip_5.ts", std::nullopt},
        {"seg_5a.ts", std::nullopt},
        {"seg_ 5.ts", std::nullopt},
        {"seg_5.ts.tmp", std::nullopt},
        {"seg.ts", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, index] : cases) EXPECT_EQ(kivo::segment_index(name), index) << name;
}

TEST(SegmentLines, ParsesWhatFfmpegWritesAndRefusesTheRest) {
    // The size is 0 because a list line carries none; a refresh fills it in from the stored
    // segment.
    const SegmentEntry seven{"seg_00000007.ts", 7, 7.0, 8.0, 0};
    // Spaces, tabs, a trailing carriage return and even doubled quotes around the name are
    // stripped. A surplus comma makes the line unusable: with a start written as "7,0" there are
    // four fields, and no reading of them leaves a valid name and two times.
    const std::vector<std::pair<const char*, std::optional<SegmentEntry>>> cases = {
        {"seg_00000007.ts,7.000000,8.000000", seven},
        {"\"seg_00000007.ts\",7.000000,8.000000", seven},
        {"  seg_00000007.ts , 7.000000 ,\t8.000000 \r", seven},
        {"\"\"seg_00000007.ts\"\",7,8", seven},
        {"seg_00000001.ts,-0.5,+0.5", SegmentEntry{"seg_00000001.ts", 1, -0.5, 0.5, 0}},
        {"seg_00000001.ts,1e1,1.1e1", SegmentEntry{"seg_00000001.ts", 1, 10.0, 11.0, 0}},
        {"a,seg_00000007.ts,7.0,8.0", std::nullopt},  // the name keeps its comma
        {"seg_00000007.ts,7.0", std::nullopt},
        {"seg_00000007.ts,7.0,", std::nullopt},
        {"seg_00000007.ts,seven,8.0", std::nullopt},
        {"seg_00000007.ts,7,0,8.0", std::nullopt},
        {",7.0,8.0", std::nullopt},
        {"\"\",7.0,8.0", std::nullopt},
        {"clip.ts,7.0,8.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, entry] : cases) EXPECT_EQ(kivo::parse_segment_line(line), entry) << line;
}

TEST(SegmentLines, ListTakesOnlyCompleteLines) {
    // This text would parse as a line, but without its newline the writer may not be done with it,
    // so it is left alone.
    EXPECT_TRUE(kivo::parse_segment_list("seg_00000000.ts,0.000000,1.000000").empty());
    // A broken or blank line is skipped without ending the walk, so segment 1 after them is still
    // found. The tail for segment 2 has no newline and is left out.
    const auto entries = kivo::parse_segment_list(
        "seg_00000000.ts,0.000000,1.000000\r\nbroken line\n\nseg_00000001.ts,1.000000,2.000000\nseg_00000002.ts,2.0");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].index, 0u);
    EXPECT_EQ(entries[1].index, 1u);
    EXPECT_EQ(entries[1].end, 2.0);
}

// --- pruning --------------------------------------------------------------------------------

SegmentEntry seg(std::uint64_t index, double end, std::uint64_t size = 100) {
    // Pruning goes by the end time, so the cases give only that and the start is set one second
    // earlier.
    return SegmentEntry{"seg_" + std::to_string(index) + ".ts", index, end - 1.0, end, size};
}

std::vector<std::uint64_t> indices(const std::vector<SegmentEntry>& segments) {
    std::vector<std::uint64_t> out;
    for (const auto& s : segments) out.push_back(s.index);
    return out;
}

// One starting state with its limits, and what must remain after a single pruning pass.
struct PruneCase {
    const char* label;
    std::vector<SegmentEntry> segments;
    std::uint32_t buffer_seconds;
    // Counts only when in_memory is true; one case sets a tiny cap with it false and loses
    // nothing.
    std::uint64_t memory_cap;
    bool in_memory;
    // Indices in any order, repeats allowed; the smallest decides what is protected.
    std::vector<std::uint64_t> pins;
    // Unset means no recording is running. Otherwise segments from this index on must survive both
    // the time and the memory pass.
    std::optional<std::uint64_t> recording_next;
    std::vector<std::uint64_t> kept;
    // Tells whether a segment was dropped for memory, not whether the list is over the cap: two
    // segments above a cap of 10 stay and leave it false.
    bool memory_limit_hit;
};

TEST(SegmentPrune, ReplayLengthPinsRecordingAndMemoryCap) {
    const std::uint64_t none = kivo::kNoMemoryCap;
    // The time cutoff is the newest end minus the buffer length minus 5 s: 100 - 60 - 5 = 35, so
    // an end of 34.999 goes and 35.0 stays. The memory pass then drops from the oldest: 400 bytes
    // over a cap of 250 become 300, then 200, and it stops. It also stops at two segments or at
    // the first protected index, even if the list is still too big. In the "time first" case the
    // cutoff 55 removes segment 1, then memory removes segment 2.
    const std::vector<PruneCase> cases = {
        {"replay boundary: below the cutoff goes, at it stays",
         {seg(1, 34.999), seg(2, 35.0), seg(3, 100.0)},
         60,
         none,
         false,
         {},
         {},
         {2, 3},
         false},
        {"margin of five seconds beyond the buffer",
         {seg(1, 4.9), seg(2, 5.0), seg(3, 10.0)},
         0,
         none,
         false,
         {},
         {},
         {2, 3},
         false},
        {"newest end is the largest end, not the last",
         {seg(1, 50.0), seg(2, 100.0), seg(3, 90.0)},
         10,
         none,
         false,
         {},
         {},
         {2, 3},
         false},
        {"not-a-number ends are kept and ignored",
         {seg(1, 10.0), seg(2, std::nan("")), seg(3, 100.0)},
         10,
         none,
         false,
         {},
         {},
         {2, 3},
         false},
        {"a pin keeps its segment and every later one",
         {seg(1, 10.0), seg(2, 20.0), seg(3, 30.0), seg(4, 100.0)},
         10,
         none,
         false,
         {2},
         {},
         {2, 3, 4},
         false},
        {"the smallest of several pins counts",
         {seg(1, 10.0), seg(2, 20.0), seg(3, 30.0), seg(4, 100.0)},
         10,
         none,
         false,
         {3, 2, 3},
         {},
         {2, 3, 4},
         false},
        {"a pin past the old segments protects nothing old",
         {seg(1, 10.0), seg(2, 20.0), seg(3, 100.0)},
         10,
         none,
         false,
         {3},
         {},
         {3},
         false},
        {"recording from index 40 on is never pruned by time",
         {seg(38, 10.0), seg(39, 11.0), seg(40, 12.0), seg(41, 13.0), seg(42, 100.0)},
         10,
         none,
         false,
         {},
         40,
         {40, 41, 42},
         false},
        {"pin and recording: the smaller wins",
         {seg(1, 10.0), seg(2, 20.0), seg(3, 30.0), seg(4, 100.0)},
         10,
         none,
         false,
         {3},
         2,
         {2, 3, 4},
         false},
        {"memory cap drops the oldest until it fits",
         {seg(1, 1.0, 100), seg(2, 2.0, 100), seg(3, 3.0, 100), seg(4, 4.0, 100)},
         60,
         250,
         true,
         {},
         {},
         {3, 4},
         true},
        {"memory cap exactly met removes nothing",
         {seg(1, 1.0, 100), seg(2, 2.0, 100), seg(3, 3.0, 100)},
         60,
         300,
         true,
         {},
         {},
         {1, 2, 3},
         false},
        {"memory cap never takes the list below two",
         {seg(1, 1.0, 100), seg(2, 2.0, 100), seg(3, 3.0, 100), seg(4, 4.0, 100)},
         60,
         10,
         true,
         {},
         {},
         {3, 4},
         true},
        {"over the cap with only two segments nothing goes",
         {seg(1, 1.0, 100), seg(2, 2.0, 100)},
         60,
         10,
         true,
         {},
         {},
         {1, 2},
         false},
        {"memory cap stops at the recording's next index",
         {seg(38, 1.0), seg(39, 2.0), seg(40, 3.0), seg(41, 4.0), seg(42, 5.0)},
         60,
         10,
         true,
         {},
         40,
         {40, 41, 42},
         true},
        {"memory cap stops at a pin",
         {seg(1, 1.0), seg(2, 2.0), seg(3, 3.0), seg(4, 4.0)},
         60,
         10,
         true,
         {1},
         {},
         {1, 2, 3, 4},
         false},
        {"memory cap is only for in-memory storage",
         {seg(1, 1.0, 100), seg(2, 2.0, 100), seg(3, 3.0, 100)},
         60,
         10,
         false,
         {},
         {},
         {1, 2, 3},
         false},
        {"time first, then memory",
         {seg(1, 1.0, 100), seg(2, 56.0, 100), seg(3, 60.0, 100), seg(4, 70.0, 100)},
         10,
         150,
         true,
         {},
         {},
         {3, 4},
         true},
        {"the real cap keeps a full buffer of big segments",
         {seg(1, 1.0, 1u << 30), seg(2, 2.0, 1u << 30), seg(3, 3.0, 1u << 30), seg(4, 4.0, 1u << 30)},
         60,
         kivo::kMemoryBufferCap,
         true,
         {},
         {},
         {1, 2, 3, 4},
         false},
        {"one byte over the real cap drops the oldest",
         {seg(1, 1.0, 1), seg(2, 2.0, 1u << 30), seg(3, 3.0, 1u << 30), seg(4, 4.0, 1u << 30), seg(5, 5.0, 1u << 30)},
         60,
         kivo::kMemoryBufferCap,
         true,
         {},
         {},
         {2, 3, 4, 5},
         true},
        {"empty list", {}, 60, 0, true, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, since pruning changes the list in place.
        kivo::SegmentState state;
        state.segments = c.segments;
        state.pins = c.pins;
        // The recording is created only when the case names an index, because its mere presence
        // would protect segments.
        if (c.recording_next) state.recording = kivo::Recording{};
        if (c.recording_next) state.recording->next_index = *c.recording_next;
        const auto result = kivo::prune_segments(state, c.buffer_seconds, c.memory_cap, c.in_memory);
        EXPECT_EQ(indices(state.segments), c.kept) << c.label;
        EXPECT_EQ(result.memory_limit_hit, c.memory_limit_hit) << c.label;
        // Every removed segment's name is handed back for deletion.
        std::vector<std::string> expected_removed;
        // Whatever is not in kept must have been handed back, so a segment that vanished from the
        // list without its name being returned would fail here; its data would otherwise be left
        // behind.
        for (const auto& s : c.segments)
            if (std::find(c.kept.begin(), c.kept.end(), s.index) == c.kept.end()) expected_removed.push_back(s.name);
        auto removed = result.removed;
        // Both lists are sorted because the order of the removed names is not part of what is
        // checked.
        std::sort(removed.begin(), removed.end());
        std::sort(expected_removed.begin(), expected_removed.end());
        EXPECT_EQ(removed, expected_removed) << c.label;
    }
}

// --- refresh on disk --------------------------------------------------------------------------

std::shared_ptr<PipelineShared> disk_session(const fs::path& dir, std::uint32_t buffer_seconds,
                                             std::shared_ptr<std::atomic<std::uint32_t>>* cell_out = nullptr) {
    // The session reads the buffer length through this shared cell, so a test that takes it by
    // cell_out can change the length of a live session.
    auto cell = std::make_shared<std::atomic<std::uint32_t>>(buffer_seconds);
    if (cell_out) *cell_out = cell;
    // The nullopt stands where an in-memory session passes its storage, which makes this one work
    // on the folder.
    return std::make_shared<PipelineShared>(dir, "ffmpeg", std::nullopt, cell,
                                            std::make_shared<std::atomic<std::uint32_t>>(1800));
}

void append(const fs::path& file, std::string_view text) {
    // The stream closes on return, so the text is in the file before the next refresh reads it.
    // Binary mode keeps bytes as written, which the comparison of csv_offset with string sizes
    // relies on.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

std::string line(std::uint64_t index, double start, double end) {
    char buf[96];
    // Six decimals and a closing newline, as in the lines FFmpeg writes; without the newline a
    // refresh would treat the line as unfinished.
    std::snprintf(buf, sizeof buf, "seg_%08llu.ts,%.6f,%.6f\n", static_cast<unsigned long long>(index), start, end);
    return buf;
}

std::string name_of(std::uint64_t index) {
    char buf[32];
    // Must match the name format in line(), or the listed segments would not find their files.
    std::snprintf(buf, sizeof buf, "seg_%08llu.ts", static_cast<unsigned long long>(index));
    return buf;
}

TEST(SegmentRefreshDisk, ReadsNewLinesSizesAndPrunesFiles) {
    kivo::testing::TempDir dir("kivo-segments");
    std::shared_ptr<std::atomic<std::uint32_t>> cell;
    // With 2 s of buffer and the 5 s margin, the cutoff is below zero while the newest end is 4 s
    // or less, so nothing is pruned until the jump to 20 s further down.
    auto shared = disk_session(dir.path(), 2, &cell);
    const auto csv = dir / "segments.csv";

    EXPECT_FALSE(kivo::refresh_segments(*shared));  // no list yet

    // Each file has its own length, 10, 11 and 12 bytes, so a size taken from the wrong file would
    // show.
    for (int i = 0; i < 3; ++i) dir.write(name_of(i), std::string(10 + i, 'x'));
    // The unfinished line already reads as a valid end of 3.0; only the lacking newline holds it
    // back.
    append(csv, line(0, 0, 1) + line(1, 1, 2) + "seg_00000002.ts,2.000000,3.0");  // last line unfinished
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    {
        // The braces limit how long the lock is held, so that it is free again for the next
        // refresh.
        auto state = shared->segment_lock.lock();
        ASSERT_EQ(indices(state->segments), (std::vector<std::uint64_t>{0, 1}));
        EXPECT_EQ(state->segments[0].size, 10u);
        EXPECT_EQ(state->segments[1].size, 11u);
        EXPECT_EQ(state->last_index, 1u);
        // The offset stops behind the last complete line, so the partial one is read again from
        // its start once the rest arrives.
        EXPECT_EQ(state->csv_offset, (line(0, 0, 1) + line(1, 1, 2)).size());
    }
    EXPECT_FALSE(kivo::refresh_segments(*shared));  // the partial line waits

    // The line completes; a repeated line and a listed but missing file come along.
    append(csv, "00000\n" + line(1, 1, 2) + line(3, 3, 4));
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    {
        auto state = shared->segment_lock.lock();
        // The repeated line for segment 1 adds no second entry, and segment 2 appears now that its
        // line is whole.
        ASSERT_EQ(indices(state->segments), (std::vector<std::uint64_t>{0, 1, 2, 3}));
        EXPECT_EQ(state->segments[2].size, 12u);
        EXPECT_EQ(state->segments[3].size, 0u);  // missing file: accepted with size 0
    }

    // A pin holds segment 1 and later; newest end 20 with a 2 s buffer cuts below 13.
    kivo::SegmentPin pin(*shared, *shared->segment_lock.lock(), 1);
    for (int i = 4; i < 6; ++i) dir.write(name_of(i), "y");
    // The newest end of 20 moves the cutoff to 13. Segments 1 to 4 all end before that and survive
    // only through the pin at 1; segment 0 lies below the pin and goes.
    append(csv, line(4, 4, 5) + line(5, 19, 20));
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    EXPECT_EQ(indices(shared->segment_lock.lock()->segments), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(fs::exists(dir / name_of(0)));
    EXPECT_TRUE(fs::exists(dir / name_of(1)));

    // Removing the pin lets the next refresh prune, even without new lines; a longer buffer
    // set meanwhile takes effect at that refresh (12 + 5 s behind 20: segment 1 ends at 2 and
    // goes, segment 2 ends at 3 and stays).
    pin.release();
    cell->store(12);
    // The result reports new segments, not pruning: it is false although this call removes segment
    // 1 and its file.
    EXPECT_FALSE(kivo::refresh_segments(*shared));
    EXPECT_EQ(indices(shared->segment_lock.lock()->segments), (std::vector<std::uint64_t>{2, 3, 4, 5}));
    EXPECT_FALSE(fs::exists(dir / name_of(1)));
    EXPECT_TRUE(fs::exists(dir / name_of(2)));
    EXPECT_FALSE(shared->memory_limit_hit.load());  // disk storage has no memory cap
}

TEST(SegmentRefreshDisk, RecordsProgressClockOriginAndWakesWaiters) {
    kivo::testing::TempDir dir("kivo-segments");
    auto shared = disk_session(dir.path(), 60);
    // Taken before any segment is listed, as the upper bound for the later estimate.
    const auto made = *shared->clock_origin.lock();
    const auto progress_before = *shared->last_progress.lock();

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        auto state = shared->segment_lock.lock();
        // Waiting gives up the lock so the refresh can take it. The predicate also covers a
        // refresh that finishes before this thread starts to wait: the list is then no longer
        // empty and it goes straight on.
        shared->segments_changed.wait(state.unique_lock(), [&] { return !state->segments.empty(); });
        woke = true;
    });
    // Gives the waiter time to be asleep already, so that the wake-up itself is exercised; the
    // outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    append(dir / "segments.csv", line(0, 0, 1) + line(1, 1, 3.5));
    // The refresh reads its clock somewhere between before and after, so the origin must lie
    // between those two moments, each moved back by 3.5 s.
    const auto before = kivo::MonotonicClock::now();
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    const auto after = kivo::MonotonicClock::now();
    // The join would hang if the refresh added segments without notifying segments_changed.
    waiter.join();
    EXPECT_TRUE(woke.load());

    // The newest end is 3.5 s, so time 0 lies 3.5 s before the refresh.
    const auto origin = *shared->clock_origin.lock();
    EXPECT_LE(origin, made);
    EXPECT_GE(origin, before - std::chrono::milliseconds(3500));
    EXPECT_LE(origin, after - std::chrono::milliseconds(3500));
    EXPECT_GE(*shared->last_progress.lock(), progress_before);
    EXPECT_GE(*shared->last_progress.lock(), before);

    // A later, smaller estimate never moves the origin forward.
    append(dir / "segments.csv", line(2, 0.5, 1.0));
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    // Exact equality, because the earliest estimate is kept as it was and not worked out anew.
    EXPECT_EQ(*shared->clock_origin.lock(), origin);
}

TEST(SegmentRefreshDisk, RecordingStepRunsUnderTheLockAndItsJobAfterIt) {
    kivo::testing::TempDir dir("kivo-segments");
    auto shared = disk_session(dir.path(), 60);
    std::vector<std::uint64_t> seen;
    bool job_ran_unlocked = false;
    // The hook gets the state that the refresh has already locked, so it must use that reference
    // and not lock again. Work that needs the lock, or should not hold it up, belongs in the
    // returned job.
    shared->recording_step = [&](PipelineShared& s, kivo::SegmentState& state) -> std::function<void()> {
        seen = indices(state.segments);
        return [&] {
            // The segment lock must be free when the job starts.
            job_ran_unlocked = s.segment_lock.try_lock().has_value();
        };
    };
    append(dir / "segments.csv", line(0, 0, 1));
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    // The step already sees the segment added by this same refresh.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(job_ran_unlocked);
}

// --- refresh on in-memory storage -------------------------------------------------------------

void store_segment(kivo::MemStore& store, const std::string& name, std::size_t size) {
    (*store.segments.lock())[name] = std::make_shared<const kivo::SegmentBuffer>(std::string(size, 'z'));
}

TEST(SegmentRefreshMemory, WaitsForUploadsAndRemovesPrunedSegmentsFromTheStore) {
    // Everything here runs on the in-memory store; the folder given to the session does not exist,
    // so nothing can come from disk.
    auto storage = kivo::memstore_start();
    ASSERT_TRUE(storage) << storage.error().message();
    // A handle of the test's own, taken before storage is moved into the session. Through it the
    // store can be filled, and still be examined after the session is gone.
    auto store = storage->store;
    auto shared = std::make_shared<PipelineShared>(fs::path("/nonexistent"), "ffmpeg", std::move(*storage),
                                                   std::make_shared<std::atomic<std::uint32_t>>(60),
                                                   std::make_shared<std::atomic<std::uint32_t>>(1800), 250);
    // Appends raw text, so a line can arrive in pieces, as it might from a writer still at work.
    const auto list = [&](std::string_view text) { store->segment_list.lock()->append(text); };

    store_segment(*store, name_of(0), 100);
    store_segment(*store, name_of(2), 100);
    // The last piece is just "seg_0" without a newline; the rest of that line follows near the end
    // of the test.
    list(line(0, 0, 1) + "garbage\n" + line(1, 1, 2) + line(2, 2, 3) + line(3, 3, 4).substr(0, 5));
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    // Segment 1 is listed but not stored yet: the walk stops there, even though 2 is stored.
    EXPECT_EQ(indices(shared->segment_lock.lock()->segments), (std::vector<std::uint64_t>{0}));
    // The garbage line is passed for good, but the offset stays in front of segment 1's line so
    // that a later refresh tries it again.
    EXPECT_EQ(shared->segment_lock.lock()->csv_offset, (line(0, 0, 1) + "garbage\n").size());
    // Nothing has changed, so waiting for the same upload counts as no new segment.
    EXPECT_FALSE(kivo::refresh_segments(*shared));

    store_segment(*store, name_of(1), 100);
    // Once segment 1 is stored, the walk continues over 2 as well without either being listed
    // again.
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    {
        auto state = shared->segment_lock.lock();
        // 300 bytes over a 250-byte cap: the oldest goes, from the store too.
        EXPECT_EQ(indices(state->segments), (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(state->segments[0].size, 100u);
    }
    EXPECT_TRUE(shared->memory_limit_hit.load());
    // Pruning has to free the stored bytes too; dropping only the list entry would leave the
    // memory in use.
    EXPECT_FALSE(kivo::memstore_get(*store, name_of(0)));
    EXPECT_TRUE(kivo::memstore_get(*store, name_of(1)));

    // A repeated line of a segment that was pruned does not hold back the lines after it.
    store_segment(*store, name_of(3), 10);
    list(line(3, 3, 4).substr(5) + line(0, 0, 1) + line(4, 4, 5));
    store_segment(*store, name_of(4), 10);
    // Segment 0 is listed again but no longer stored. Taken for a pending upload it would block
    // the walk, and segment 4 behind it would not be reached.
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    // The sizes add up to 100 + 100 + 10 + 10 = 220 bytes, under the cap of 250, so nothing is
    // dropped this time.
    EXPECT_EQ(indices(shared->segment_lock.lock()->segments), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // Dropping the shared state shuts the store down.
    shared.reset();
    // The test's own handle keeps the store object alive, so its stop flag and emptied map can
    // still be read.
    EXPECT_TRUE(store->stop.load());
    EXPECT_TRUE(store->segments.lock()->empty());
}

// --- scan ------------------------------------------------------------------------------------

TEST(SegmentScan, ListsTheFilesARecordingStillNeeds) {
    // The folder mixes two files that qualify with one counterexample for each reason to skip an
    // entry. Indices 8 and 9 have valid names in range, so only their being a folder and a link
    // rules them out.
    kivo::testing::TempDir dir("kivo-scan");
    dir.write(name_of(3), "a");
    dir.write(name_of(5), "b");
    dir.write(name_of(6), "");              // empty: skipped
    dir.write(name_of(2), "c");             // before nextIndex
    dir.write("seg_00000007.ts.tmp", "d");  // not a segment name
    dir.write("recording.json", "{}");
    fs::create_directory(dir / name_of(8));                  // a folder
    fs::create_symlink(dir / name_of(5), dir / name_of(9));  // a link is not the folder's own file
    kivo::Recording recording;
    // The bound is inclusive: segment 3 itself is still needed, segment 2 is not.
    recording.next_index = 3;
    std::vector<std::pair<std::string, std::uint64_t>> found;
    for (const auto& item : kivo::scan_segments(dir.path(), recording)) found.push_back(item);
    // A directory is read in no fixed order, so the results are sorted by index before comparing.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::uint64_t>>{{name_of(3), 3}, {name_of(5), 5}}));

    // A folder that does not exist gives a scan that ends at once, so callers need no check of
    // their own beforehand.
    auto missing = kivo::scan_segments(dir / "nothing-here", recording);
    EXPECT_FALSE(missing.next());
}

}  // namespace
