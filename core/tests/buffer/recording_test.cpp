/*
 * Checks how a recording is described in recording.json, where it begins in the segment stream,
 * and how closed segments are turned into part files. Most writer tests follow the same path: fill
 * a PipelineShared with segments on disk or in the memory store, set a recording in the state
 * behind segment_lock, then either call refresh_segments and wait, or call prepare_part_write and
 * hand its job to part_writer. They then compare three things that must agree: the in-memory
 * Recording, recording.json and the bytes of the part files. The tests also break the folder on
 * purpose to show that a failed write leaves the recorded state as it was. The last groups cover
 * warnings, the memory cap and keeping a recording for recovery.
 */
#include "core/buffer/recording.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/timefmt.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/buffer/pipeline_internal.hpp"
#include "core/buffer/recording_internal.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::PipelineShared;
using kivo::Recording;
using kivo::RecordingFile;
using kivo::SegmentEntry;
using kivo::testing::slurp;
using kivo::testing::TempDir;

// The id has 26 characters, and the column numbers expected from the parser tests below are
// counted with that length. A replacement of another length would shift them.
constexpr std::string_view kId = "01HZY3K7Q8W5N2M4R6T8V0X2Z4";

// Gives each of the five stored fields a value other than its default, so a field lost on the way
// to disk and back shows up. The quotes inside the second display name force the writer to escape.
Recording sample_recording() {
    Recording r;
    r.id = std::string(kId);
    r.started_at = "2024-05-01T10:20:30Z";
    r.next_index = 120;
    r.parts = {"parts/part_0001.ts", "parts/part_0002.ts"};
    r.separate_displays = {"DP-1", "HDMI \"2\""};
    return r;
}

// Compares just the five fields that the JSON text holds. Fields such as part_open and
// open_part_bytes are left out because they exist only in memory, so a Recording read from disk
// would differ in them from the live one.
bool same_file_fields(const Recording& a, const Recording& b) {
    return a.id == b.id && a.started_at == b.started_at && a.next_index == b.next_index && a.parts == b.parts &&
           a.separate_displays == b.separate_displays;
}

// Builds the name for an index padded to at least eight digits, so 4 becomes seg_00000004.ts. Even
// a 20-digit index fits the buffer: 4 + 20 + 3 characters and the terminator make 28 of 32 bytes.
// The cast makes the argument match %llu where uint64_t is another integer type.
std::string name_of(std::uint64_t index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "seg_%08llu.ts", static_cast<unsigned long long>(index));
    return buf;
}

// Makes a list entry without any file or stored bytes behind it. The size of 100 is a filler, and
// tests that measure memory overwrite it.
SegmentEntry entry(std::uint64_t index, double start, double end) {
    return SegmentEntry{name_of(index), index, start, end, 100};
}

// ---- recording.json --------------------------------------------------------------------------

TEST(RecordingJson, WritesTheFixedPrettyFormAndReadsItBack) {
    const Recording r = sample_recording();
    const std::string text = kivo::serialize_recording(r);
    // Compares the exact text, so indentation, key order and the absence of a final newline are
    // all fixed. A change to any of them fails here even if the result still parses.
    EXPECT_EQ(text,
              "{\n"
              "  \"id\": \"01HZY3K7Q8W5N2M4R6T8V0X2Z4\",\n"
              "  \"startedAt\": \"2024-05-01T10:20:30Z\",\n"
              "  \"nextIndex\": 120,\n"
              "  \"parts\": [\n"
              "    \"parts/part_0001.ts\",\n"
              "    \"parts/part_0002.ts\"\n"
              "  ],\n"
              "  \"separateDisplays\": [\n"
              "    \"DP-1\",\n"
              "    \"HDMI \\\"2\\\"\"\n"
              "  ]\n"
              "}");
    auto back = kivo::parse_recording(text);
    ASSERT_TRUE(back.ok()) << back.error().describe();
    EXPECT_TRUE(same_file_fields(*back, r));

    Recording empty;
    empty.id = std::string(kId);
    empty.started_at = "2024-05-01T10:20:30Z";
    // Empty lists stay on one line as [] and are still written, rather than leaving their keys
    // out.
    EXPECT_EQ(kivo::serialize_recording(empty),
              "{\n  \"id\": \"01HZY3K7Q8W5N2M4R6T8V0X2Z4\",\n  \"startedAt\": \"2024-05-01T10:20:30Z\",\n"
              "  \"nextIndex\": 0,\n  \"parts\": [],\n  \"separateDisplays\": []\n}");

    // A display name that is not UTF-8 cannot stop the file from being written.
    empty.separate_displays = {"bad\xff"};
    auto lossy = kivo::parse_recording(kivo::serialize_recording(empty));
    ASSERT_TRUE(lossy.ok());
    // The byte FF cannot occur in UTF-8, so it comes back as EF BF BD, the encoding of the
    // replacement character U+FFFD. The change is one-way: the original byte is lost.
    EXPECT_EQ(lossy->separate_displays, (std::vector<std::string>{"bad\xEF\xBF\xBD"}));
}

// Shows what the reader tolerates beyond the form that serialize_recording writes. Keys may come
// in another order, unknown ones are skipped with their nested values, and a missing
// separateDisplays reads as an empty list. A plain array is taken by position: id, startedAt,
// nextIndex, parts and the optional displays.
TEST(RecordingJson, AcceptsTheOtherFormsOfTheSameRecord) {
    const std::string id(kId);
    struct Case {
        std::string label;
        std::string text;
        std::vector<std::string> displays;
    };
    const std::vector<Case> cases = {
        {"no separateDisplays, unknown key, byte-order mark, white space",
         "\xEF\xBB\xBF  {\"extra\": [1, {\"a\": null}], \"parts\": [], \"nextIndex\": 7, \"startedAt\": \"s\", \"id\": "
         "\"" +
             id + "\"}  \n",
         {}},
        {"array form", "[\"" + id + "\", \"s\", 7, [], [\"A\", \"B\"]]", {"A", "B"}},
        {"array form without the optional last value", "[\"" + id + "\", \"s\", 7, []]", {}},
        {"lower-case id",
         "{\"id\": \"" + kivo::ascii_lower(id) + "\", \"startedAt\": \"s\", \"nextIndex\": 7, \"parts\": []}",
         {}},
    };
    // The cases share startedAt "s" and nextIndex 7 so that one set of checks fits them all; the
    // displays are what varies.
    for (const auto& c : cases) {
        auto r = kivo::parse_recording(c.text);
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().describe();
        EXPECT_EQ(r->next_index, 7u) << c.label;
        EXPECT_EQ(r->started_at, "s") << c.label;
        EXPECT_EQ(r->separate_displays, c.displays) << c.label;
    }
}

// Parts are paths that are later read and deleted under the session folder, so the parser accepts
// nothing but a ULID as id and the exact part pattern as path. The later cases cover the shape of
// the record: a missing or repeated field, a short array, a wrong type, trailing text and empty
// input.
TEST(RecordingJson, RefusesIdsAndPartsThatAreNoOwnNames) {
    const std::string id(kId);
    // Puts raw JSON fragments into a record without spaces, which makes the error columns
    // countable. The id value starts after 6 characters, so "../x" with its quotes ends at column
    // 12. With the full id, the parts value starts after 73, so the bracket is column 74 and the
    // 13 characters of "/etc/passwd" end at 87.
    const auto with = [&](std::string_view id_json, std::string_view parts_json) {
        return "{\"id\":" + std::string(id_json) +
               ",\"startedAt\":\"s\",\"nextIndex\":1,\"parts\":" + std::string(parts_json) + "}";
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // The expected column is where the parser stood when it gave up. For a bad string that is its
    // closing quote, for a missing field the closing brace at 65, and for trailing text the first
    // extra character at 78.
    const std::vector<Case> cases = {
        {with("\"../x\"", "[]"), "invalid value: string \"../x\", expected a ULID at line 1 column 12"},
        {with("\"" + id + "/..\"", "[]"),
         "invalid value: string \"" + id + "/..\", expected a ULID at line 1 column 37"},
        {with("\"\"", "[]"), "invalid value: string \"\", expected a ULID at line 1 column 8"},
        {with("7", "[]"), "invalid type: integer `7`, expected a string at line 1 column 7"},
        {with("\"" + id + "\"", "[\"/etc/passwd\"]"),
         "invalid value: string \"/etc/passwd\", expected a part file name like parts/part_0001.ts at line 1 column "
         "87"},
        {with("\"" + id + "\"", "[\"parts/part_0001.ts\",\"parts/../../x.ts\"]"),
         "invalid value: string \"parts/../../x.ts\", expected a part file name like parts/part_0001.ts at line 1 "
         "column 113"},
        {with("\"" + id + "\"", "[\"parts/part_1.ts\"]"),
         "invalid value: string \"parts/part_1.ts\", expected a part file name like parts/part_0001.ts at line 1 "
         "column 91"},
        {with("\"" + id + "\"", "[\"part_0001.ts\"]"),
         "invalid value: string \"part_0001.ts\", expected a part file name like parts/part_0001.ts at line 1 column "
         "88"},
        {with("\"" + id + "\"", "[\"parts/part_0001.ts/../../../x.ts\"]"),
         "invalid value: string \"parts/part_0001.ts/../../../x.ts\", expected a part file name like "
         "parts/part_0001.ts "
         "at line 1 column 108"},
        {"{\"id\":\"" + id + "\",\"startedAt\":\"s\",\"nextIndex\":1}", "missing field `parts` at line 1 column 65"},
        {"{\"id\":\"" + id + "\",\"id\":\"" + id + "\"}", "duplicate field `id` at line 1 column 39"},
        {"[\"" + id + "\",\"s\",1]", "invalid length 3, expected struct Recording with 5 elements at line 1 column 36"},
        {"\"x\"", "invalid type: string \"x\", expected struct Recording at line 1 column 3"},
        {with("\"" + id + "\"", "[]") + " x", "trailing characters at line 1 column 78"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = kivo::parse_recording(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().describe(), c.message) << c.text;
    }
    // The value side applies the same rules.
    Recording out;
    // This route starts from JSON that is already parsed, so the message is the same but carries
    // no line and column.
    auto status = kivo::read_recording(nlohmann::json::parse(with("\"" + id + "\"", "[\"/abs/part_0001.ts\"]")), out);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().describe(),
              "invalid value: string \"/abs/part_0001.ts\", expected a part file name like parts/part_0001.ts");
}

// Four digits are a minimum width, not a limit: part 10000 gets five digits and is_part_name must
// accept it. The refused names differ from a good one by small things such as three digits, a
// letter, a leading slash, a doubled slash or a leftover .tmp ending.
TEST(RecordingJson, PartNames) {
    EXPECT_EQ(kivo::part_name(1), "parts/part_0001.ts");
    EXPECT_EQ(kivo::part_name(9999), "parts/part_9999.ts");
    EXPECT_EQ(kivo::part_name(10000), "parts/part_10000.ts");
    for (const std::string_view good : {"parts/part_0001.ts", "parts/part_10000.ts"})
        EXPECT_TRUE(kivo::is_part_name(good)) << good;
    for (const std::string_view bad :
         {"parts/part_001.ts", "parts/part_00a1.ts", "/parts/part_0001.ts", "parts/part_0001.ts.tmp",
          "parts//part_0001.ts", "./parts/part_0001.ts", "parts/part_.ts", "parts/part_0001", ""})
        EXPECT_FALSE(kivo::is_part_name(bad)) << bad;
}

// The three failure states must stay distinct, because a missing file means there is no recording,
// while an invalid or unreadable one means that something is there which could not be used.
TEST(RecordingFileTest, TellsMissingInvalidAndUnreadableApart) {
    TempDir dir("kivo-recording-file");
    // Missing: no file, and no folder at all.
    EXPECT_EQ(kivo::read_recording_file(dir.path()).state, RecordingFile::State::Missing);
    EXPECT_EQ(kivo::read_recording_file(dir / "none").state, RecordingFile::State::Missing);

    // Written and read back; removed again without a recording.
    const Recording r = sample_recording();
    ASSERT_TRUE(kivo::write_recording_json(dir.path(), &r).ok());
    // The .tmp name must be gone after a successful write, or later looks into the folder would
    // find a leftover.
    EXPECT_FALSE(fs::exists(dir / "recording.json.tmp"));
    auto found = kivo::read_recording_file(dir.path());
    ASSERT_EQ(found.state, RecordingFile::State::Found) << found.detail;
    EXPECT_TRUE(same_file_fields(*found.recording, r));
    // A null recording means removal. Repeating it on a folder without the file still succeeds, so
    // callers need not check first.
    ASSERT_TRUE(kivo::write_recording_json(dir.path(), nullptr).ok());
    EXPECT_FALSE(fs::exists(dir / "recording.json"));
    EXPECT_TRUE(kivo::write_recording_json(dir.path(), nullptr).ok());

    // Invalid: bad content, a folder, a named pipe (which must not block the reader).
    dir.write("bad/recording.json", "{\"id\": \"../x\"}");
    auto bad = kivo::read_recording_file(dir / "bad");
    EXPECT_EQ(bad.state, RecordingFile::State::Invalid);
    // The column is 13 here and not 12 as in the parser cases, because this text has a space after
    // the colon.
    EXPECT_EQ(bad.detail, "invalid value: string \"../x\", expected a ULID at line 1 column 13");
    fs::create_directories(dir / "folder" / "recording.json");
    EXPECT_EQ(kivo::read_recording_file(dir / "folder").state, RecordingFile::State::Invalid);
    fs::create_directories(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo" / "recording.json").c_str(), 0600), 0);
    EXPECT_EQ(kivo::read_recording_file(dir / "fifo").state, RecordingFile::State::Invalid);

    // Unreadable: a file another user may not read.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    dir.write("locked/recording.json", kivo::serialize_recording(r));
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "locked" / "recording.json").c_str(), 0600), 0);
    const fs::path locked = dir / "locked";
    kivo::testing::SandboxOptions nobody;
    nobody.as_nobody = true;
    // The reading runs under the nobody user, since the test's own user may be the owner or root,
    // whom mode 0600 does not stop. The callback's answer comes back as text, so the state travels
    // as its number next to the detail.
    auto result = kivo::testing::run_sandboxed(nobody, [&] {
        const auto file = kivo::read_recording_file(locked);
        return std::to_string(static_cast<int>(file.state)) + "|" + file.detail;
    });
    // Skipping leaves the test at this point, after the checks above have already run. Where the
    // sandbox is not available, just the permission case is lost.
    if (!result.ran) GTEST_SKIP() << result.skip_reason;
    EXPECT_EQ(result.output,
              std::to_string(static_cast<int>(RecordingFile::State::Unreadable)) + "|Permission denied (os error 13)");
}

// Deletion goes by the recording's list and not by what lies in the folder, and it filters that
// list by the part pattern. The second entry would resolve to outside.ts beside the session
// folder, and it must survive.
TEST(RecordingFileTest, DeletesTheFileAndOnlyOwnPartNames) {
    TempDir dir("kivo-recording-delete");
    const fs::path session = dir / "session";
    Recording r = sample_recording();
    r.parts = {"parts/part_0001.ts", "../outside.ts"};
    // The session folder does not exist before this call, so its success also shows that the
    // writer creates the folder it needs.
    ASSERT_TRUE(kivo::write_recording_json(session, &r).ok());
    dir.write("session/parts/part_0001.ts", "x");
    dir.write("session/parts/part_0002.ts", "y");  // not in the recording
    dir.write("outside.ts", "z");
    kivo::delete_recording_files(session, r);
    EXPECT_FALSE(fs::exists(session / "recording.json"));
    EXPECT_FALSE(fs::exists(session / "parts/part_0001.ts"));
    EXPECT_TRUE(fs::exists(session / "parts/part_0002.ts"));
    EXPECT_TRUE(fs::exists(dir / "outside.ts"));
}

// ---- Starting a recording --------------------------------------------------------------------

TEST(RecordingStart, FirstSegmentOfANewRecording) {
    struct Case {
        std::string label;
        std::vector<SegmentEntry> segments;
        std::optional<std::uint64_t> last_index;
        double clock;
        std::uint64_t expected;
    };
    // With clock 100.3 the limit is 100.05: segment 8 ending at 100 is too old and 9 is taken, but
    // an end of 100.06 still counts. With clock 12.85 the limit is 12.6, which is 2.6 s after the
    // end at 10, so the result is 3 + 1 + 2 = 6. With 10.9 the gap is 0.65 s, no whole second, and
    // the result is 4. Without a last index the answer is 0, and sums too large stop at UINT64_MAX
    // instead of wrapping.
    const std::vector<Case> cases = {
        {"first segment ending after the tolerance",
         {entry(7, 98, 99), entry(8, 99, 100), entry(9, 100, 101)},
         9,
         100.3,
         9},
        {"just inside the tolerance", {entry(7, 98, 99), entry(8, 99, 100.06)}, 8, 100.3, 8},
        {"newest ended 2.6 s before clock - 0.25", {entry(3, 9, 10)}, 3, 12.85, 6},
        {"newest ended less than a second before", {entry(3, 9, 10)}, 3, 10.9, 4},
        {"empty list with a last index", {}, 41, 5000.0, 42},
        {"empty list, nothing ever listed", {}, std::nullopt, 5000.0, 0},
        {"segments but no last index", {entry(3, 9, 10)}, std::nullopt, 50.0, 0},
        {"saturates", {entry(3, 9, 10)}, 3, 1e30, UINT64_MAX},
        {"last index at the top", {}, UINT64_MAX, 1.0, UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivo::recording_start_index(c.segments, c.last_index, c.clock), c.expected) << c.label;
}

// ---- The recording step ----------------------------------------------------------------------

using Cell = std::shared_ptr<std::atomic<std::uint32_t>>;

// PipelineShared takes its settings as shared atomics, so a value can change while a session runs.
// The tests give each setting a cell of its own.
Cell cell(std::uint32_t value) { return std::make_shared<std::atomic<std::uint32_t>>(value); }

// Builds a session without a memory store, which is what the nullopt says, so segments are read
// from files in dir. The last cell is the part length in seconds.
std::shared_ptr<PipelineShared> disk_session(const fs::path& dir, std::uint32_t part_seconds) {
    auto shared = std::make_shared<PipelineShared>(dir, "ffmpeg", std::nullopt, cell(3600), cell(part_seconds));
    // The step is not among the constructor arguments here. Tests that rely on refresh_segments to
    // start part writes set it before their first refresh.
    shared->recording_step = kivo::recording_step;
    return shared;
}

// Draws a new id on each call. That matters because a part job carries the id of its recording,
// and a job from an older recording must not be counted towards a newer one.
Recording new_recording(std::uint64_t next_index) {
    Recording r;
    r.id = kivo::new_ulid_string();
    r.started_at = kivo::utc_timestamp();
    r.next_index = next_index;
    return r;
}

TEST(RecordingStep, PreparesAPartOnlyWhenAPartLengthWaits) {
    // One fixed time is used for all calls, so the retry checks below do not depend on how fast
    // the test runs.
    const auto now = kivo::MonotonicClock::now();
    // The folder does not exist, which is fine because prepare_part_write decides from the state
    // alone and leaves the disk to the writer.
    auto disk = disk_session("/nonexistent", 3);
    auto storage = kivo::memstore_start();
    ASSERT_TRUE(storage.ok()) << storage.error().message();
    // A day-long part setting: in memory every closed segment goes to disk all the same.
    auto memory =
        std::make_shared<PipelineShared>("/nonexistent", "ffmpeg", std::move(*storage), cell(3600), cell(1440 * 60));

    kivo::SegmentState state;
    for (std::uint64_t i = 0; i < 40; ++i) state.segments.push_back(entry(i, double(i), double(i + 1)));
    EXPECT_FALSE(kivo::prepare_part_write(*disk, state, now)) << "no recording";

    state.recording = new_recording(36);
    state.recording->parts = {"parts/part_0001.ts"};
    // Segments 36 to 39 wait, which is 4 s against the 3 s needed. The job takes everything that
    // waits, not just the first 3 s. The recording has one part already, so this one is numbered
    // 2.
    auto job = kivo::prepare_part_write(*disk, state, now);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->part, "parts/part_0002.ts");
    EXPECT_EQ(job->recording_id, state.recording->id);
    EXPECT_EQ(job->segments, (std::vector<SegmentEntry>{state.segments.begin() + 36, state.segments.end()}));
    EXPECT_EQ(job->shared, disk);

    state.recording->next_index = 38;  // 2 s waiting, 3 s needed
    EXPECT_FALSE(kivo::prepare_part_write(*disk, state, now));
    // Negative spans count as nothing.
    state.segments.push_back(entry(40, 40, 39));
    EXPECT_FALSE(kivo::prepare_part_write(*disk, state, now));
    state.segments.push_back(entry(41, 41, 42));
    EXPECT_TRUE(kivo::prepare_part_write(*disk, state, now));

    // A single write may run at a time. A second job made now would take the same segments and the
    // same part name.
    state.part_in_flight = true;
    EXPECT_FALSE(kivo::prepare_part_write(*disk, state, now));
    state.part_in_flight = false;
    state.part_retry_at = now + std::chrono::seconds(1);
    EXPECT_FALSE(kivo::prepare_part_write(*disk, state, now));
    // The retry time is inclusive: a write is allowed from that very moment on.
    state.part_retry_at = now;
    EXPECT_TRUE(kivo::prepare_part_write(*disk, state, now));

    // In memory one closed segment is enough: it begins a part written in place, then goes onto
    // the end of the open part, until a closed part makes the next one begin a new part.
    state.recording->next_index = 41;
    auto first = kivo::prepare_part_write(*memory, state, now);
    ASSERT_TRUE(first) << "1 s in memory";
    EXPECT_EQ(first->part, "parts/part_0002.ts");
    EXPECT_EQ(first->append_at, std::optional<std::uint64_t>(0));
    EXPECT_EQ(first->segments, (std::vector<SegmentEntry>{state.segments.back()}));
    // These three lines do by hand what a finished write does to the recording. The next index
    // stays at 41, so the same segment is offered again and just the target of the write changes.
    state.recording->parts.push_back("parts/part_0002.ts");
    state.recording->part_open = true;
    state.recording->open_part_bytes = 1234;
    auto more = kivo::prepare_part_write(*memory, state, now);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->part, "parts/part_0002.ts");
    EXPECT_EQ(more->append_at, std::optional<std::uint64_t>(1234));
    // Closing the part makes the count of parts decide the name again: two are listed, so the next
    // is part 3, starting at byte 0.
    state.recording->part_open = false;
    auto next = kivo::prepare_part_write(*memory, state, now);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->part, "parts/part_0003.ts");
    EXPECT_EQ(next->append_at, std::optional<std::uint64_t>(0));
    state.recording->next_index = 42;
    EXPECT_FALSE(kivo::prepare_part_write(*memory, state, now)) << "nothing waits";
    // On disk a part is always whole and new.
    EXPECT_FALSE(job->append_at);

    // The step itself marks the write in flight and hands out its start.
    kivo::SegmentState stepped;
    // The recording starts at 50 while no segment is listed, so the step has nothing to hand out
    // and must leave the in-flight flag alone. A flag set without a writer would never be cleared
    // and would block later parts.
    stepped.recording = new_recording(50);
    EXPECT_FALSE(kivo::recording_step(*disk, stepped));
    EXPECT_FALSE(stepped.part_in_flight);
}

// ---- The part writer over real segments ------------------------------------------------------

// Four one-second MPEG-TS segments and their list, as a capture session writes them.
void make_segments(const fs::path& dir) { ASSERT_EQ(kivo::testing::make_segment_files(dir), ""); }

// Asks ffprobe for the container's duration in seconds. The output options leave a bare number,
// and the line end is trimmed before parsing. A failed run or unreadable number gives -1, which is
// far from any expected length, so the caller's comparison fails.
double probe_duration(const fs::path& file) {
    kivo::Command probe("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                    "default=noprint_wrappers=1:nokey=1", file.string()});
    auto run = kivo::run_to_completion(probe, std::chrono::seconds(30));
    if (!run.ok()) return -1.0;
    return kivo::parse_double(kivo::trim_unicode(run->out)).value_or(-1.0);
}

// Waits until no part write is in flight.
void wait_for_part_writer(PipelineShared& shared) {
    auto state = shared.segment_lock.lock();
    const bool done = shared.segments_changed.wait_for(state.unique_lock(), std::chrono::seconds(30),
                                                       [&] { return !state->part_in_flight; });
    ASSERT_TRUE(done) << "the part writer did not finish";
}

// Adds up the lengths by the list's own start and end times, to be compared with what ffprobe
// measures in the part.
double summed_duration(const std::vector<SegmentEntry>& segments) {
    double total = 0;
    for (const auto& s : segments) total += s.end - s.start;
    return total;
}

// Checks the outcome of one finished write for both storage kinds, given the recording as it was
// before. It holds segment_lock to its end, so it must run after wait_for_part_writer and must not
// call anything that takes the lock again.
void expect_written_part(PipelineShared& shared, const Recording& before) {
    auto state = shared.segment_lock.lock();
    ASSERT_TRUE(state->recording);
    const Recording& r = *state->recording;
    EXPECT_EQ(r.parts, (std::vector<std::string>{"parts/part_0001.ts"}));
    ASSERT_TRUE(state->last_index);
    // The recording must have moved past the newest listed segment, which means that none of them
    // was left waiting.
    EXPECT_EQ(r.next_index, *state->last_index + 1);
    EXPECT_FALSE(state->part_retry_at);
    // recording.json follows every part.
    auto file = kivo::read_recording_file(shared.session_dir);
    ASSERT_EQ(file.state, RecordingFile::State::Found) << file.detail;
    EXPECT_TRUE(same_file_fields(*file.recording, r));
    EXPECT_EQ(r.id, before.id);
    EXPECT_FALSE(fs::exists(shared.session_dir / "parts/part_0001.ts.tmp"));

    std::vector<SegmentEntry> in_part;
    for (const auto& s : state->segments)
        if (s.index >= before.next_index) in_part.push_back(s);
    // Three is the smaller of the two callers' counts: one starts at segment 0 and takes four, the
    // other starts at segment 1.
    ASSERT_GE(in_part.size(), 3u);
    // The part is the plain concatenation of its segments.
    std::string joined;
    for (const auto& s : in_part) {
        if (shared.storage) {
            // The object returned by memstore_get lives until the end of the statement, so the
            // view into it is still valid while std::string copies it.
            joined += std::string(kivo::memstore_get(*shared.storage->store, s.name)->view());
        } else {
            joined += slurp(shared.session_dir / s.name);
        }
    }
    const fs::path part = shared.session_dir / "parts/part_0001.ts";
    EXPECT_EQ(slurp(part), joined);
    EXPECT_NEAR(probe_duration(part), summed_duration(in_part), 0.3);
}

TEST(PartWriter, AppendsDiskSegmentsIntoAPartAndRecordsIt) {
    TempDir dir("kivo-part-disk");
    make_segments(dir.path());
    auto shared = disk_session(dir.path(), 2);
    const Recording recording = new_recording(0);
    // The guard returned by lock() is a temporary that is released at the end of the statement.
    // Many lines below rely on this to change one field without blocking the calls that follow.
    shared->segment_lock.lock()->recording = recording;
    ASSERT_TRUE(kivo::write_recording_json(dir.path(), &recording).ok());

    // All four segments appear in this one refresh. Together they hold twice the part length of 2
    // s, but they still go into one part, because a job takes all that waits.
    EXPECT_TRUE(kivo::refresh_segments(*shared));
    wait_for_part_writer(*shared);
    expect_written_part(*shared, recording);
    // Nothing more waits: the next refresh starts no write.
    EXPECT_FALSE(kivo::refresh_segments(*shared));
    EXPECT_FALSE(shared->segment_lock.lock()->part_in_flight);
}

TEST(PartWriter, TakesSegmentsFromTheMemoryStore) {
    TempDir source("kivo-part-source");
    make_segments(source.path());
    auto storage = kivo::memstore_start();
    ASSERT_TRUE(storage.ok()) << storage.error().message();
    // The store pointer is copied out first, because *storage is moved into the session below and
    // may not be used afterwards.
    auto store = storage->store;
    // The session folder holds no segment files: every byte must come from the store.
    TempDir dir("kivo-part-memory");
    auto shared = std::make_shared<PipelineShared>(dir.path(), "ffmpeg", std::move(*storage), cell(3600), cell(2));
    shared->recording_step = kivo::recording_step;
    // The source folder also holds segments.csv. Files whose name gives no segment index are
    // passed over.
    for (const auto& item : fs::directory_iterator(source.path())) {
        const std::string name = item.path().filename().string();
        if (kivo::segment_index(name))
            (*store->segments.lock())[name] = std::make_shared<const kivo::SegmentBuffer>(slurp(item.path()));
    }
    // The list is filled after the segment bytes, so a name that the refresh finds in the list
    // already has its bytes in the store.
    store->segment_list.lock()->append(slurp(source / "segments.csv"));
    const Recording recording = new_recording(1);  // starts at the second segment
    shared->segment_lock.lock()->recording = recording;

    EXPECT_TRUE(kivo::refresh_segments(*shared));
    wait_for_part_writer(*shared);
    expect_written_part(*shared, recording);
}

// A session over the memory store whose list lines arrive one by one, as FFmpeg closes segments.
struct MemorySession {
    // Both folders are declared before the session, and members are destroyed in reverse order, so
    // the folders outlive it.
    TempDir source{"kivo-part-source"};
    TempDir dir{"kivo-part-open"};
    std::shared_ptr<PipelineShared> shared;
    std::vector<std::string> lines;  // segments.csv, line by line
    std::vector<std::string> bytes;  // the segments' bytes, by index

    // Puts the bytes of all segments into the store at once but holds back their list lines. A
    // segment counts as closed when its line arrives, so close_segment alone sets the pace.
    explicit MemorySession(std::uint32_t part_seconds) {
        make_segments(source.path());
        auto storage = kivo::memstore_start();
        // A constructor cannot use ASSERT_TRUE, which returns from the function it stands in, so
        // this check records a failure without stopping.
        EXPECT_TRUE(storage.ok()) << storage.error().message();
        auto store = storage->store;
        shared =
            std::make_shared<PipelineShared>(dir.path(), "ffmpeg", std::move(*storage), cell(3600), cell(part_seconds));
        shared->recording_step = kivo::recording_step;
        std::istringstream csv(slurp(source / "segments.csv"));
        for (std::string line; std::getline(csv, line);) {
            lines.push_back(line + "\n");
            // The number of segments read so far is the index of the next one, which ties line i
            // of the list to bytes[i].
            const std::string name = name_of(bytes.size());
            bytes.push_back(slurp(source / name));
            (*store->segments.lock())[name] = std::make_shared<const kivo::SegmentBuffer>(bytes.back());
        }
    }
    // FFmpeg closes the next segment; the refresh hands it to the part writer.
    void close_segment(std::size_t index) {
        shared->storage->store->segment_list.lock()->append(lines.at(index));
        kivo::refresh_segments(*shared);
        wait_for_part_writer(*shared);
    }
    // Joins the bytes from first to last, both included, so (2, 1) gives segments 1 and 2.
    std::string segments_through(std::size_t last, std::size_t first = 0) const {
        std::string joined;
        for (std::size_t i = first; i <= last; ++i) joined += bytes[i];
        return joined;
    }
};

// With the buffer in memory each segment reaches the disk as it closes: appended to the open part,
// which recording.json names from its first segment on, until it holds a part length.
TEST(PartWriter, InMemoryEachClosedSegmentGoesOntoTheOpenPart) {
    // With one-second segments and a part length of 2 s, segments 0 and 1 must fill the first part
    // and 2 and 3 the second.
    MemorySession session(2);
    ASSERT_EQ(session.lines.size(), 4u);
    PipelineShared& shared = *session.shared;
    const fs::path dir = session.dir.path();
    const Recording recording = new_recording(0);
    shared.segment_lock.lock()->recording = recording;

    // After each closed segment the disk must already hold the full recording: the named parts
    // joined together equal the segments so far, with none missing or repeated. The lambda takes
    // segment_lock itself, so it must be called without it.
    const auto expect_on_disk = [&](std::size_t last, std::vector<std::string> parts) {
        SCOPED_TRACE("after segment " + std::to_string(last));
        auto file = kivo::read_recording_file(dir);
        ASSERT_EQ(file.state, RecordingFile::State::Found) << file.detail;
        EXPECT_EQ(file.recording->parts, parts);
        EXPECT_EQ(file.recording->next_index, last + 1);
        EXPECT_TRUE(same_file_fields(*file.recording, *shared.segment_lock.lock()->recording));
        std::string joined;
        for (const auto& part : parts) joined += slurp(dir / part);
        EXPECT_EQ(joined, session.segments_through(last)) << "every closed segment once, in order";
        // Zero here means that no segment still depends on memory alone, so nothing counts towards
        // the cap.
        EXPECT_EQ(kivo::recording_memory_bytes(shared, *shared.segment_lock.lock()), 0u);
    };

    session.close_segment(0);
    expect_on_disk(0, {"parts/part_0001.ts"});
    EXPECT_TRUE(shared.segment_lock.lock()->recording->part_open);
    // Bytes a failed earlier try left past the recorded end are cut before the next append.
    std::ofstream(dir / "parts/part_0001.ts", std::ios::app) << "torn";
    session.close_segment(1);
    expect_on_disk(1, {"parts/part_0001.ts"});
    EXPECT_FALSE(shared.segment_lock.lock()->recording->part_open) << "two seconds make a part";
    session.close_segment(2);
    expect_on_disk(2, {"parts/part_0001.ts", "parts/part_0002.ts"});
    EXPECT_EQ(slurp(dir / "parts/part_0002.ts"), session.segments_through(2, 2));
    session.close_segment(3);
    expect_on_disk(3, {"parts/part_0001.ts", "parts/part_0002.ts"});
    EXPECT_NEAR(probe_duration(dir / "parts/part_0001.ts"), 2.0, 0.3);
    EXPECT_NEAR(probe_duration(dir / "parts/part_0002.ts"), 2.0, 0.3);
    EXPECT_FALSE(shared.part_trouble.lock()->failing);
}

// A failed append leaves the part as recording.json describes it, and the segments are written
// again later into a new part.
TEST(PartWriter, AFailedAppendLeavesThePartAsRecordedAndBeginsANewOne) {
    // A half-hour part length keeps a part open through all four segments. A new part in this test
    // is therefore caused by a failure and not by a full part.
    MemorySession session(1800);
    PipelineShared& shared = *session.shared;
    const fs::path dir = session.dir.path();
    shared.segment_lock.lock()->recording = new_recording(0);
    session.close_segment(0);
    const std::string first = session.segments_through(0);
    ASSERT_EQ(slurp(dir / "parts/part_0001.ts"), first);

    // recording.json cannot be replaced: the appended bytes are taken back off.
    const std::string recorded = slurp(dir / "recording.json");
    fs::remove(dir / "recording.json");
    fs::create_directories(dir / "recording.json/blocker");
    session.close_segment(1);
    EXPECT_EQ(slurp(dir / "parts/part_0001.ts"), first);
    {
        auto state = shared.segment_lock.lock();
        EXPECT_TRUE(state->part_retry_at);
        // The index still points at segment 1, although its bytes had been appended before
        // recording.json failed. That keeps the segment waiting, and its memory is counted again
        // below.
        EXPECT_EQ(state->recording->next_index, 1u);
        EXPECT_EQ(state->recording->parts, (std::vector<std::string>{"parts/part_0001.ts"}));
        EXPECT_GT(kivo::recording_memory_bytes(shared, *state), 0u);
    }
    EXPECT_TRUE(shared.part_trouble.lock()->failing);

    // Once it can be written, the waiting segments begin a new part.
    fs::remove_all(dir / "recording.json");
    std::ofstream(dir / "recording.json") << recorded;
    // Clears the delay so that the next refresh may write at once, instead of the test waiting for
    // it to pass.
    shared.segment_lock.lock()->part_retry_at.reset();
    session.close_segment(2);
    EXPECT_EQ(slurp(dir / "parts/part_0001.ts"), first);
    // Segment 1 from the failed try and the newly closed segment 2 go together into the second
    // part, so nothing is lost or doubled.
    EXPECT_EQ(slurp(dir / "parts/part_0002.ts"), session.segments_through(2, 1));
    auto file = kivo::read_recording_file(dir);
    ASSERT_EQ(file.state, RecordingFile::State::Found) << file.detail;
    EXPECT_EQ(file.recording->parts, (std::vector<std::string>{"parts/part_0001.ts", "parts/part_0002.ts"}));
    EXPECT_EQ(file.recording->next_index, 3u);
    EXPECT_FALSE(shared.part_trouble.lock()->failing);

    // A part that lost bytes is not built on: the next segment begins another part.
    fs::resize_file(dir / "parts/part_0002.ts", 10);
    ASSERT_TRUE(shared.segment_lock.lock()->recording->part_open);
    session.close_segment(3);
    EXPECT_EQ(fs::file_size(dir / "parts/part_0002.ts"), 10u) << "never padded";
    EXPECT_TRUE(shared.segment_lock.lock()->part_retry_at);
    shared.segment_lock.lock()->part_retry_at.reset();
    // No list line is added this time. Segment 3 is already listed and still waiting, so a refresh
    // alone is enough to write it.
    kivo::refresh_segments(shared);
    wait_for_part_writer(shared);
    EXPECT_EQ(slurp(dir / "parts/part_0003.ts"), session.segments_through(3, 3));
}

TEST(PartWriter, AFailedWriteChangesNothingAndIsRetriedLater) {
    TempDir dir("kivo-part-fail");
    auto shared = disk_session(dir.path(), 2);
    Recording recording = new_recording(0);
    recording.parts = {"parts/part_0001.ts"};
    {
        auto state = shared->segment_lock.lock();
        state->recording = recording;
        state->segments = {entry(0, 0, 1), entry(1, 1, 2)};
        state->last_index = 1;
    }
    dir.write(name_of(0), "zero");  // segment 1 is missing on disk

    // The lock guard lasts until the end of this statement, which covers the whole call. It is
    // gone again before part_writer runs.
    auto job = kivo::prepare_part_write(*shared, *shared->segment_lock.lock(), kivo::MonotonicClock::now());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->part, "parts/part_0002.ts");
    // Calling part_writer directly bypasses the step that normally sets this flag, so the test
    // sets it to see that the writer clears it even on failure.
    shared->segment_lock.lock()->part_in_flight = true;
    // Taken before the write, so the retry time must lie at least one full delay after it, however
    // long the write takes.
    const auto before = kivo::MonotonicClock::now();
    kivo::part_writer(std::move(*job));
    {
        auto state = shared->segment_lock.lock();
        EXPECT_FALSE(state->part_in_flight);
        ASSERT_TRUE(state->part_retry_at);
        EXPECT_GE(*state->part_retry_at, before + kivo::kPartRetryDelay);
        EXPECT_TRUE(same_file_fields(*state->recording, recording));
        // The next attempt still names the part by the count of parts + 1, once the delay passed.
        EXPECT_FALSE(kivo::prepare_part_write(*shared, *state, kivo::MonotonicClock::now()));
        // Passing the retry time itself as the current time checks the attempt after the delay
        // without sleeping.
        auto again = kivo::prepare_part_write(*shared, *state, *state->part_retry_at);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->part, "parts/part_0002.ts");
    }
    EXPECT_FALSE(fs::exists(dir / "parts/part_0002.ts"));
    EXPECT_FALSE(fs::exists(dir / "parts/part_0002.ts.tmp"));
    EXPECT_FALSE(fs::exists(dir / "recording.json"));

    // A "parts" file in the way of the folder fails the same way.
    dir.write(name_of(1), "one");
    // Clears away a parts folder that the first attempt may have left, so that a plain file can
    // take its name. It also succeeds when there is none.
    fs::remove_all(dir / "parts");
    dir.write("parts", "not a folder");
    // Segment 1 now exists and the delay is cleared, so the blocked folder is the one thing left
    // that can fail.
    shared->segment_lock.lock()->part_retry_at.reset();
    auto blocked = kivo::prepare_part_write(*shared, *shared->segment_lock.lock(), kivo::MonotonicClock::now());
    ASSERT_TRUE(blocked);
    // Calls the file-writing step on its own, so just its result is checked and the in-flight flag
    // plays no part.
    EXPECT_FALSE(kivo::write_part_file(*blocked).ok());
}

TEST(PartWriter, APartCountsOnlyOnceRecordingJsonNamesIt) {
    TempDir dir("kivo-part-unrecorded");
    auto shared = disk_session(dir.path(), 1);
    dir.write(name_of(0), "zero");
    dir.write(name_of(1), "one");
    const Recording recording = new_recording(0);
    {
        auto state = shared->segment_lock.lock();
        state->recording = recording;
        state->segments = {entry(0, 0, 1), entry(1, 1, 2)};
        state->last_index = 1;
    }
    // recording.json cannot be replaced while a folder with content stands in its place.
    fs::create_directories(dir / "recording.json/blocker");
    auto job = kivo::prepare_part_write(*shared, *shared->segment_lock.lock(), kivo::MonotonicClock::now());
    ASSERT_TRUE(job);
    // Both segments can be read here and the part itself can be written. The failure comes in the
    // step after that, when recording.json is to name the part.
    shared->segment_lock.lock()->part_in_flight = true;
    kivo::part_writer(std::move(*job));
    {
        auto state = shared->segment_lock.lock();
        EXPECT_FALSE(state->part_in_flight);
        EXPECT_TRUE(state->part_retry_at);
        // A crash now finds the segments still protected and no part the file does not name.
        EXPECT_TRUE(same_file_fields(*state->recording, recording));
    }
    // The part file must be taken away again, or the folder would hold a part that the record does
    // not know.
    EXPECT_FALSE(fs::exists(dir / "parts/part_0001.ts"));
    EXPECT_EQ(shared->part_trouble.lock()->failing, "Is a directory (os error 21)");

    // Once the file can be written, the same part lands and is recorded.
    fs::remove_all(dir / "recording.json");
    shared->segment_lock.lock()->part_retry_at.reset();
    auto again = kivo::prepare_part_write(*shared, *shared->segment_lock.lock(), kivo::MonotonicClock::now());
    ASSERT_TRUE(again);
    // The failed part was never added to the list, so its number is free and is used again.
    EXPECT_EQ(again->part, "parts/part_0001.ts");
    shared->segment_lock.lock()->part_in_flight = true;
    kivo::part_writer(std::move(*again));
    EXPECT_EQ(slurp(dir / "parts/part_0001.ts"), "zeroone");
    auto file = kivo::read_recording_file(dir.path());
    ASSERT_EQ(file.state, RecordingFile::State::Found) << file.detail;
    EXPECT_EQ(file.recording->parts, (std::vector<std::string>{"parts/part_0001.ts"}));
    EXPECT_EQ(file.recording->next_index, 2u);
    EXPECT_EQ(shared->segment_lock.lock()->recording->next_index, 2u);
    EXPECT_FALSE(shared->part_trouble.lock()->failing);
}

// A job can outlive its recording, because the writer works without holding the state. It must
// look at the recording again before it counts the part, and the two halves of this test cover no
// recording and another recording.
TEST(PartWriter, APartOfARecordingThatEndedMeanwhileIsDropped) {
    TempDir dir("kivo-part-ended");
    auto shared = disk_session(dir.path(), 1);
    dir.write(name_of(0), "zero");
    {
        auto state = shared->segment_lock.lock();
        state->recording = new_recording(0);
        state->segments = {entry(0, 0, 1)};
    }
    auto job = kivo::prepare_part_write(*shared, *shared->segment_lock.lock(), kivo::MonotonicClock::now());
    ASSERT_TRUE(job);
    // The first run consumes the job, so a copy is kept to replay the same old work against a
    // newer recording.
    auto second = *job;

    // Finished meanwhile: the stale recording.json goes, and so does the part.
    dir.write("recording.json", "stale");
    // Ends the recording between preparing and writing the part.
    shared->segment_lock.lock()->recording.reset();
    kivo::part_writer(std::move(*job));
    EXPECT_FALSE(fs::exists(dir / "recording.json"));
    EXPECT_FALSE(fs::exists(dir / "parts/part_0001.ts"));
    EXPECT_FALSE(shared->segment_lock.lock()->recording);

    // A new recording began meanwhile: it gets nothing of the old one, and its file stays.
    const Recording newer = new_recording(5);
    shared->segment_lock.lock()->recording = newer;
    ASSERT_TRUE(kivo::write_recording_json(dir.path(), &newer).ok());
    kivo::part_writer(std::move(second));
    EXPECT_TRUE(same_file_fields(*shared->segment_lock.lock()->recording, newer));
    auto file = kivo::read_recording_file(dir.path());
    ASSERT_EQ(file.state, RecordingFile::State::Found);
    EXPECT_TRUE(same_file_fields(*file.recording, newer));
    EXPECT_FALSE(fs::exists(dir / "parts/part_0001.ts"));
}


// ---- Trouble writing parts ----------------------------------------------------------------------

TEST(PartTrouble, WarnsAtTheFirstFailureAndEndsTheRecordingPastTheMemoryCap) {
    auto storage = kivo::memstore_start();
    ASSERT_TRUE(storage.ok()) << storage.error().message();
    TempDir dir("kivo-part-trouble");
    // The cap of 1000 bytes is chosen against segment sizes of 400: two waiting segments make 800
    // and stay below it, three make 1200 and pass it.
    auto shared = std::make_shared<PipelineShared>(dir.path(), "ffmpeg", std::move(*storage), cell(3600), cell(1800),
                                                   /*memory_cap=*/1000);
    std::vector<std::string> warnings;
    int over_cap_calls = 0;
    kivo::SessionHooks hooks;
    // The hooks hold references to the local list and counter, so both must live as long as the
    // hooks are used.
    hooks.on_event = [&](std::string text) { warnings.push_back(std::move(text)); };
    hooks.on_recording_over_cap = [&] { ++over_cap_calls; };
    {
        auto state = shared->segment_lock.lock();
        // Starting at segment 1 leaves segment 0 with its 5000 bytes out of the sum. Were it
        // counted, the cap would be passed from the start.
        state->recording = new_recording(1);
        state->segments = {entry(0, 0, 1), entry(1, 1, 2), entry(2, 2, 3)};
        state->segments[0].size = 5000;  // before the recording: not the recording's memory
        state->segments[1].size = 400;
        state->segments[2].size = 400;
        EXPECT_EQ(kivo::recording_memory_bytes(*shared, *state), 800u);
    }

    // Two failures in a row: one warning with the system's text of the first.
    kivo::note_part_failure(*shared, kivo::AppError::io_errno(ENOSPC));
    kivo::note_part_failure(*shared, kivo::AppError::io_errno(EIO));
    kivo::report_part_trouble(*shared, hooks);
    // The repeated call shows that a failure already reported stays quiet.
    kivo::report_part_trouble(*shared, hooks);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], kivo::part_failure_warning("No space left on device (os error 28)", true));
    EXPECT_NE(warnings[0].find("No space left on device (os error 28)"), std::string::npos);
    EXPECT_EQ(over_cap_calls, 0);

    // Past the cap: a second warning and one call to end the recording, however often it looks.
    {
        auto state = shared->segment_lock.lock();
        state->segments.push_back(entry(3, 3, 4));
        state->segments.back().size = 400;
    }
    kivo::report_part_trouble(*shared, hooks);
    kivo::report_part_trouble(*shared, hooks);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], kivo::recording_over_cap_warning(1000));
    EXPECT_EQ(over_cap_calls, 1);

    // A part that lands clears the failure: a later one is warned about again. The recording set
    // aside frees its memory and a new recording may warn about the cap again.
    kivo::clear_part_failure(*shared);
    // The false argument asks for nothing to be kept, and the answer is false as well. The
    // recording is dropped from the state either way.
    EXPECT_FALSE(kivo::set_recording_aside(*shared, false));
    EXPECT_FALSE(shared->segment_lock.lock()->recording);
    // With no failure and no recording this pass adds nothing. The count goes from 2 to 4 in the
    // last pass alone, by one warning for the new failure and one for the cap, since the new
    // recording again has 1200 bytes waiting.
    kivo::report_part_trouble(*shared, hooks);
    kivo::note_part_failure(*shared, kivo::AppError::io_errno(EACCES));
    shared->segment_lock.lock()->recording = new_recording(1);
    kivo::report_part_trouble(*shared, hooks);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_NE(warnings[2].find("Permission denied"), std::string::npos) << warnings[2];
    EXPECT_EQ(over_cap_calls, 2);
}

TEST(PartTrouble, ARecordingSetAsideMovesToAFolderOfItsOwnForRecovery) {
    TempDir sessions("kivo-aside");
    // The session gets a folder inside a parent of its own, because the recording set aside is
    // expected next to it as a sibling.
    const fs::path session = sessions / "session-01running";
    fs::create_directories(session);
    auto shared = disk_session(session, 1800);
    Recording recording = new_recording(3);
    recording.parts = {"parts/part_0001.ts"};
    fs::create_directories(session / "parts");
    std::ofstream(session / "parts/part_0001.ts") << "first";
    ASSERT_TRUE(kivo::write_recording_json(session, &recording).ok());
    shared->segment_lock.lock()->recording = recording;

    // The true argument asks for the recording to be kept. Its record and parts then move out
    // together, so the running session can start another recording with part 1 without touching
    // them.
    EXPECT_TRUE(kivo::set_recording_aside(*shared, true));
    EXPECT_FALSE(shared->segment_lock.lock()->recording);
    EXPECT_FALSE(fs::exists(session / "recording.json"));
    EXPECT_FALSE(fs::exists(session / "parts"));
    // The name of the new folder is not fixed by the test. It is found as the one entry in the
    // parent that is not the session.
    std::vector<fs::path> others;
    for (const auto& e : fs::directory_iterator(sessions.path()))
        if (e.path() != session) others.push_back(e.path());
    ASSERT_EQ(others.size(), 1u);
    auto file = kivo::read_recording_file(others[0]);
    ASSERT_EQ(file.state, RecordingFile::State::Found) << file.detail;
    EXPECT_EQ(file.recording->id, recording.id);
    EXPECT_EQ(slurp(others[0] / "parts/part_0001.ts"), "first");
    struct stat st {};
    ASSERT_EQ(::stat(others[0].c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The folder must be open to its
    // owner alone, because it holds recorded video.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// ---- Keeping an unsaved recording for recovery --------------------------------------------------

TEST(KeepRecording, MemorySegmentsGoIntoALastPartAndTheFolderIsRecoverable) {
    auto storage = kivo::memstore_start();
    ASSERT_TRUE(storage.ok()) << storage.error().message();
    auto store = storage->store;
    TempDir dir("kivo-keep-memory");
    auto shared = std::make_shared<PipelineShared>(dir.path(), "ffmpeg", std::move(*storage), cell(3600), cell(1800));
    (*store->segments.lock())[name_of(4)] = std::make_shared<const kivo::SegmentBuffer>(std::string("four"));
    (*store->segments.lock())[name_of(5)] = std::make_shared<const kivo::SegmentBuffer>(std::string("five"));
    dir.write("parts/part_0001.ts", "first");
    Recording recording = new_recording(4);
    recording.parts = {"parts/part_0001.ts"};
    {
        auto state = shared->segment_lock.lock();
        state->recording = recording;
        // Segment 3 lies before the recording's start at 4 and has no bytes in the store, so it
        // must not be fetched or written.
        state->segments = {entry(3, 3, 4), entry(4, 4, 5), entry(5, 5, 6)};
        state->last_index = 5;
    }

    EXPECT_TRUE(kivo::keep_recording_on_disk(*shared));
    EXPECT_EQ(slurp(dir / "parts/part_0002.ts"), "fourfive");
    auto file = kivo::read_recording_file(dir.path());
    ASSERT_EQ(file.state, RecordingFile::State::Found) << file.detail;
    EXPECT_EQ(file.recording->parts, (std::vector<std::string>{"parts/part_0001.ts", "parts/part_0002.ts"}));
    // The index moves past segment 5, so a later recovery does not look for segments that the part
    // already holds.
    EXPECT_EQ(file.recording->next_index, 6u);
    EXPECT_FALSE(shared->segment_lock.lock()->part_in_flight);
}

TEST(KeepRecording, AnswersFalseWhenNothingOrNotAllOfItIsOnDisk) {
    TempDir dir("kivo-keep-disk");
    auto shared = disk_session(dir.path(), 1800);
    EXPECT_FALSE(kivo::keep_recording_on_disk(*shared)) << "no recording";

    // Disk segments are recovered from the folder itself; none there means nothing to recover.
    shared->segment_lock.lock()->recording = new_recording(0);
    // The answer is false, but the record is written all the same, as the next check shows. A
    // false answer does not mean that the folder was left untouched.
    EXPECT_FALSE(kivo::keep_recording_on_disk(*shared));
    EXPECT_TRUE(fs::exists(dir / "recording.json"));
    // The state's segment list stays empty in this half, so it is the file in the folder that
    // turns the answer to true.
    dir.write(name_of(0), "zero");
    EXPECT_TRUE(kivo::keep_recording_on_disk(*shared));

    // In memory, a last part that cannot be written leaves the recording incomplete.
    auto storage = kivo::memstore_start();
    ASSERT_TRUE(storage.ok()) << storage.error().message();
    TempDir other("kivo-keep-blocked");
    // A plain file stands where the parts folder must go, so the last part cannot be created.
    other.write("parts", "not a folder");
    auto memory = std::make_shared<PipelineShared>(other.path(), "ffmpeg", std::move(*storage), cell(3600), cell(1800));
    (*memory->storage->store->segments.lock())[name_of(0)] =
        std::make_shared<const kivo::SegmentBuffer>(std::string("zero"));
    {
        auto state = memory->segment_lock.lock();
        state->recording = new_recording(0);
        state->segments = {entry(0, 0, 1)};
    }
    EXPECT_FALSE(kivo::keep_recording_on_disk(*memory));
    // The flag must be clear after a failure too, or anything waiting for the part writer would
    // wait in vain.
    EXPECT_FALSE(memory->segment_lock.lock()->part_in_flight);
}

}  // namespace
