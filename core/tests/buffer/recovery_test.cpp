/*
 * Checks crash recovery of capture sessions: leftover session folders are found, each gets a plan,
 * and the footage worth keeping is joined into library videos. The early tests call the listing,
 * planning, output, text and retry functions one at a time on small fake files. The later ones run
 * recover_sessions end to end, first against FakeServices, which records the calls, then against
 * real FFmpeg and a real library. Each test that touches the disk builds its own temporary folder
 * with a "sessions" directory inside. The rule behind most checks is that a folder goes away once
 * its recording is in the library or when it holds nothing to recover, and otherwise stays for a
 * later run.
 */
#include "core/buffer/recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/recording.hpp"
#include "core/buffer/recording_internal.hpp"
#include "core/buffer/recovery_internal.hpp"
#include "core/buffer/segments.hpp"
#include "core/buffer/segments_internal.hpp"
#include "core/library/library.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::Recording;
using kivo::RecoveryOutput;
using kivo::RecoveryPlan;
using kivo::testing::TempDir;
using Action = RecoveryPlan::Action;

// Pads the index to eight digits, so 10 becomes "seg_00000010.ts" and sorts after
// "seg_00000005.ts" by name as well as by number.
std::string name_of(std::uint64_t index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "seg_%08llu.ts", static_cast<unsigned long long>(index));
    return buf;
}

// Each call gets a new id, while the start time is fixed, because the tests compare titles built
// from it. next_index is the first segment not yet covered by a part: with 5, segments 3 and 4
// count as already stored in parts.
Recording recording_of(std::uint64_t next_index, std::vector<std::string> parts,
                       std::vector<std::string> displays = {}) {
    Recording r;
    r.id = kivo::new_ulid_string();
    r.started_at = "2024-05-01T10:20:30Z";
    r.next_index = next_index;
    r.parts = std::move(parts);
    r.separate_displays = std::move(displays);
    return r;
}

// A session folder with a recording.json, the named files (content "x") and nothing else.
fs::path session_folder(const TempDir& root, std::string_view name, const Recording* recording,
                        const std::vector<std::string>& files) {
    // A null recording leaves recording.json out, which gives a leftover folder or lets the test
    // write its own broken JSON afterwards. File names may contain "parts/", so they are relative
    // to the session folder.
    const fs::path folder = root / "sessions" / name;
    fs::create_directories(folder);
    if (recording) {
        EXPECT_TRUE(kivo::write_recording_json(folder, recording).ok());
    }
    for (const auto& file : files) root.write((fs::path("sessions") / name / file).string(), "x");
    return folder;
}

// Four entries must be left out, each for its own reason: the spared folder, a directory without
// the "session-" prefix, a plain file that has the prefix, and the folder outside sessions. A link
// to a directory does count as a session folder.
TEST(RecoveryScan, ListsSessionFoldersButTheSparedOne) {
    TempDir root("kivo-recovery-list");
    const fs::path sessions = root / "sessions";
    fs::create_directories(sessions / "session-a");
    fs::create_directories(sessions / "session-spared");
    fs::create_directories(sessions / "other");
    fs::create_directories(root / "elsewhere");
    root.write("sessions/session-file", "x");
    fs::create_directory_symlink(root / "elsewhere", sessions / "session-link");

    auto found = kivo::list_session_folders(sessions, sessions / "session-spared");
    // Directory iteration has no defined order, so the result is sorted before it is compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{sessions / "session-a", sessions / "session-link"}));
    EXPECT_TRUE(kivo::list_session_folders(root / "no-such-folder", std::nullopt).empty());
}

// A folder is worth recovering when its recording.json is valid and at least one listed part or
// one segment from next_index on exists. Inputs must come out as parts in recorded order, then
// segments by number, whatever order the files were created in.
TEST(RecoveryPlanTest, DecidesPerFolder) {
    TempDir root("kivo-recovery-plan");
    const Recording two_parts = recording_of(5, {"parts/part_0001.ts", "parts/part_0002.ts", "parts/part_0003.ts"});
    // Parts 1 and 2 exist (3 does not), segments 3 and 4 are already in parts, 5, 6 and 10 follow.
    const fs::path full = session_folder(root, "session-full", &two_parts,
                                         {"parts/part_0002.ts", "parts/part_0001.ts", name_of(10), name_of(3),
                                          name_of(6), name_of(4), name_of(5), "segments.csv"});
    // next_index 2 drops segment 1 although no part is listed, so only segment 2 is left as input.
    const Recording only_segments = recording_of(2, {});
    const fs::path segments = session_folder(root, "session-segments", &only_segments, {name_of(1), name_of(2)});
    // Shares the recording with next_index 5, but holds only segment 4 and none of the listed
    // parts. Nothing is left to join, so the plan is to delete.
    const fs::path empty = session_folder(root, "session-empty", &two_parts, {name_of(4)});
    const fs::path leftover = session_folder(root, "session-leftover", nullptr, {name_of(1)});
    const fs::path no_parts = session_folder(root, "session-no-parts", nullptr, {name_of(7)});
    // Written by hand because the "parts" field has to be absent. The text is 70 characters long:
    // 8 before the id, 26 for the ULID and 36 after it, which is where the column in the expected
    // reason comes from. Any change to this string moves that column.
    root.write("sessions/session-no-parts/recording.json",
               R"({"id": ")" + kivo::new_ulid_string() + R"(", "startedAt": "s", "nextIndex": 0})");
    const fs::path escaping = session_folder(root, "session-escaping", nullptr, {name_of(7)});
    // All the fields are present and segment 7 would qualify, so the id is the only ground for
    // refusing. An id also becomes the stem of the output file name, so one that holds path steps
    // must not be accepted.
    root.write("sessions/session-escaping/recording.json",
               R"({"id": "../../x", "startedAt": "s", "nextIndex": 0, "parts": []})");

    struct Case {
        fs::path folder;
        Action action;
        std::vector<std::string> inputs;
    };
    const std::vector<Case> cases = {
        {full, Action::Recover, {"parts/part_0001.ts", "parts/part_0002.ts", name_of(5), name_of(6), name_of(10)}},
        {segments, Action::Recover, {name_of(2)}},
        {empty, Action::Delete, {}},
        {leftover, Action::Delete, {}},
        {no_parts, Action::Delete, {}},
        {escaping, Action::Delete, {}},
    };
    for (const auto& c : cases) {
        const RecoveryPlan plan = kivo::plan_recovery(c.folder);
        EXPECT_EQ(plan.action, c.action) << c.folder << ": " << plan.reason;
        EXPECT_EQ(plan.inputs, c.inputs) << c.folder;
        // A plan carries the parsed recording only when there is something to recover; callers
        // must not expect one with the other actions.
        EXPECT_EQ(plan.recording.has_value(), c.action == Action::Recover) << c.folder;
    }
    EXPECT_EQ(kivo::plan_recovery(no_parts).reason,
              "recording.json is not a recording: missing field `parts` at line 1 column 70");
}

// A file that is denied is not the same as a file that is absent. Treating the two alike would
// turn a passing permission problem into the loss of a recording, so both folders must get a plan
// that neither recovers nor deletes, and the run must stay silent about them.
TEST(RecoveryPlanTest, KeepsWhatCannotBeReadForNow) {
    TempDir root("kivo-recovery-keep");
    const Recording recording = recording_of(0, {"parts/part_0001.ts"});
    const fs::path sessions = root / "sessions";
    const fs::path unreadable = session_folder(root, "session-unreadable", &recording, {name_of(0)});
    const fs::path hidden_parts = session_folder(root, "session-hidden-parts", &recording, {"parts/part_0001.ts"});
    // Another user could delete both folders, but may read neither the file nor the parts folder.
    for (const fs::path& p : {root.path(), sessions, unreadable, hidden_parts}) ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    // Only the owner can read this file, so opening it as another user fails with error 13, the
    // number in the expected reason.
    ASSERT_EQ(::chmod((unreadable / "recording.json").c_str(), 0600), 0);
    // Here recording.json stays readable, so planning gets as far as the parts. The closed parts
    // folder then hides whether part_0001.ts exists. The session has no segments either, so taking
    // "cannot tell" for "missing" would make it look empty and have it deleted.
    ASSERT_EQ(::chmod((hidden_parts / "recording.json").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((hidden_parts / "parts").c_str(), 0700), 0);

    kivo::testing::SandboxOptions nobody;
    nobody.as_nobody = true;
    auto result = kivo::testing::run_sandboxed(nobody, [&] {
        // Everything to be checked is packed into one string, which is compared after the
        // sandboxed run. The action is written as its number, so reordering the enumerators of
        // Action would change the expected text.
        std::string out;
        for (const fs::path& folder : {unreadable, hidden_parts}) {
            const RecoveryPlan plan = kivo::plan_recovery(folder);
            out += std::to_string(static_cast<int>(plan.action)) + ":" + plan.reason + "\n";
        }
        int warnings = 0;
        // Only warn is set, since neither folder should get as far as looking for FFmpeg or
        // joining.
        kivo::RecoveryServices services;
        services.warn = [&](const std::string&) { ++warnings; };
        kivo::recover_sessions(sessions, std::nullopt, services);
        out += "warnings " + std::to_string(warnings);
        return out;
    });
    // Where the sandbox cannot run, nothing was tested, so the test is skipped instead of failed.
    if (!result.ran) GTEST_SKIP() << result.skip_reason;
    EXPECT_EQ(result.output,
              "1:recording.json could not be read: Permission denied (os error 13)\n"
              "1:the recording's files could not be checked\n"
              "warnings 0");
    // Nothing was deleted: a later run, with the rights back, recovers both.
    EXPECT_TRUE(fs::exists(unreadable / "recording.json"));
    EXPECT_TRUE(fs::exists(hidden_parts / "parts/part_0001.ts"));
    // The modes set above still let the owner in, so no rights need restoring. The first folder
    // recovers from segment 0, as its listed part was never created; the second recovers from its
    // part alone.
    EXPECT_EQ(kivo::plan_recovery(unreadable).action, Action::Recover);
    EXPECT_EQ(kivo::plan_recovery(hidden_parts).action, Action::Recover);
}

// A list with one display still means a single combined output. From two displays on there is one
// output per display, with index giving its position in the display list.
TEST(RecoveryOutputs, OnePerRecordingOrPerSeparateDisplay) {
    const auto paths = [](std::string_view stem) -> kivo::Result<fs::path> {
        return fs::path("/lib/recordings") / (std::string(stem) + ".mp4");
    };
    const Recording single = recording_of(0, {}, {"DP-1"});
    auto one = kivo::recovery_outputs(single, paths);
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_FALSE((*one)[0].separate);
    EXPECT_EQ((*one)[0].id, single.id);
    EXPECT_EQ((*one)[0].path, fs::path("/lib/recordings") / (single.id + ".mp4"));

    const Recording two = recording_of(0, {}, {"DP-1", "HDMI-1"});
    auto both = kivo::recovery_outputs(two, paths);
    ASSERT_TRUE(both.ok());
    ASSERT_EQ(both->size(), 2u);
    EXPECT_TRUE((*both)[0].separate && (*both)[1].separate);
    EXPECT_EQ((*both)[0].index, 0u);
    EXPECT_EQ((*both)[1].index, 1u);
    EXPECT_EQ((*both)[0].id, two.id);
    // Library ids must differ, so only the first output can take over the recording's id; the
    // second gets a new ULID.
    EXPECT_TRUE(kivo::is_ulid((*both)[1].id));
    EXPECT_NE((*both)[1].id, two.id);

    // An error from the path function has to come back unchanged, because the user's warning is
    // built from it.
    auto failed = kivo::recovery_outputs(
        single, [](std::string_view) -> kivo::Result<fs::path> { return kivo::AppError::io_errno(EACCES); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), kivo::AppError::io_errno(EACCES));
}

TEST(RecoveryTexts, TitleAndWarning) {
    EXPECT_EQ(kivo::recovered_title("2024-05-01T10:20:30Z"), "Recovered recording 2024-05-01 10:20:30");
    // All trailing Z characters are removed, not just one, and the T becomes a space. An empty
    // start time leaves only the fixed text with its final space.
    EXPECT_EQ(kivo::recovered_title("2024-05-01T10:20:30ZZ"), "Recovered recording 2024-05-01 10:20:30");
    EXPECT_EQ(kivo::recovered_title(""), "Recovered recording ");
    EXPECT_EQ(kivo::recovery_warning(kivo::AppError::ffmpeg_missing()),
              "Could not recover a previous recording: " + kivo::error_message(kivo::AppError::ffmpeg_missing()));
}

// The last input is the newest one and may have been cut off by a crash, so a failed join is tried
// once more without it. The rows also fix the limits: a single input is not retried, since nothing
// would remain, an empty list is still passed to the join once, and after two failures the second
// error is the one returned.
TEST(RecoveryJoin, DropsTheLastInputOnceAfterAFailure) {
    using Inputs = std::vector<std::string>;
    struct Case {
        std::string label;
        Inputs inputs;
        int failures;  // the first so many joins fail
        std::vector<Inputs> tried;
        bool ok;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"first try", {"a", "b"}, 0, {{"a", "b"}}, true, ""},
        {"second try", {"a", "b"}, 1, {{"a", "b"}, {"a"}}, true, ""},
        {"both fail", {"a", "b"}, 2, {{"a", "b"}, {"a"}}, false, "fail 2"},
        {"one input", {"a"}, 1, {{"a"}}, false, "fail 1"},
        {"no input", {}, 1, {{}}, false, "fail 1"},
    };
    for (const auto& c : cases) {
        std::vector<Inputs> tried;
        const kivo::Status status = kivo::join_with_retry(c.inputs, [&](const Inputs& inputs) -> kivo::Status {
            tried.push_back(inputs);
            // The current call is already counted here. With failures = 1, the first call sees
            // size 1 and fails, and the second sees size 2 and succeeds.
            if (static_cast<int>(tried.size()) <= c.failures)
                return kivo::AppError::ffmpeg("fail " + std::to_string(tried.size()));
            return {};
        });
        EXPECT_EQ(tried, c.tried) << c.label;
        EXPECT_EQ(status.ok(), c.ok) << c.label;
        if (!status.ok()) {
            EXPECT_EQ(status.error().text(), c.error) << c.label;
        }
    }
}

// Services that write each output file and remember what they were asked.
struct FakeServices {
    std::optional<fs::path> ffmpeg = fs::path("/usr/bin/ffmpeg");
    fs::path library;
    bool add_fails = false;
    std::vector<std::vector<std::string>> joins;
    std::vector<std::pair<std::string, std::vector<std::string>>> added;  // title, display names
    std::vector<std::string> warnings;

    // The returned callbacks hold a pointer to this object, so it must outlive them and stay where
    // it is. They read its fields when called, not when they are created.
    kivo::RecoveryServices services() {
        kivo::RecoveryServices s;
        s.ffmpeg = [this] { return ffmpeg; };
        s.media_path = [this](std::string_view stem) -> kivo::Result<fs::path> {
            return library / (std::string(stem) + ".mp4");
        };
        s.join = [this](const fs::path&, const fs::path& dir, const std::vector<std::string>& inputs,
                        const std::vector<RecoveryOutput>& outputs) -> kivo::Status {
            // Recorded before the inputs are checked, so joins that fail are counted too.
            joins.push_back(inputs);
            for (const auto& input : inputs)
                if (!fs::exists(dir / input)) return kivo::AppError::ffmpeg("missing input");
            for (const auto& output : outputs) EXPECT_TRUE(kivo::write_atomic(output.path, "video").ok());
            return {};
        };
        s.add_to_library = [this](const std::vector<RecoveryOutput>& outputs, const std::string& title,
                                  const std::vector<std::string>& names) -> kivo::Status {
            // Removes the videos the join has just written, so a failed add leaves no file behind.
            // The last test checks the same outcome with the real library.
            if (add_fails) {
                for (const auto& output : outputs) fs::remove(output.path);
                return kivo::AppError::io_errno(ENOSPC);
            }
            added.emplace_back(title, names);
            return {};
        };
        s.warn = [this](const std::string& message) { warnings.push_back(message); };
        return s;
    }
};

TEST(RecoverSessions, RecoversDeletesLeftoversAndSparesTheRunningSession) {
    TempDir root("kivo-recover");
    const fs::path sessions = root / "sessions";
    const Recording two = recording_of(3, {"parts/part_0001.ts", "parts/part_0002.ts"}, {"DP-1", "HDMI-1"});
    const fs::path recorded =
        session_folder(root, "session-recorded", &two, {"parts/part_0001.ts", "parts/part_0002.ts", name_of(3)});
    const fs::path leftover = session_folder(root, "session-leftover", nullptr, {name_of(0)});
    // With next_index 0 and segment 0 present, this folder would be recovered if it were not
    // spared, so its survival shows that the spared path is honoured.
    const Recording running = recording_of(0, {});
    const fs::path spared = session_folder(root, "session-running", &running, {name_of(0)});
    fs::create_directories(root / "library");

    FakeServices fake;
    fake.library = root / "library";
    kivo::recover_sessions(sessions, spared, fake.services());
    // There are two displays but just one join: a single call receives both outputs. Its inputs
    // are the two parts followed by segment 3, the first one not in a part.
    EXPECT_EQ(fake.joins,
              (std::vector<std::vector<std::string>>{{"parts/part_0001.ts", "parts/part_0002.ts", name_of(3)}}));
    ASSERT_EQ(fake.added.size(), 1u);
    EXPECT_EQ(fake.added[0].first, "Recovered recording 2024-05-01 10:20:30");
    EXPECT_EQ(fake.added[0].second, two.separate_displays);
    EXPECT_TRUE(fake.warnings.empty());
    EXPECT_TRUE(fs::exists(root / "library" / (two.id + ".mp4")));
    EXPECT_FALSE(fs::exists(recorded));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(spared / "recording.json"));
}

// Either cause, a missing program or a full disk, would most likely hit the next folder too, so
// the run ends at the first failure. Both sessions must keep their files for a later run.
TEST(RecoverSessions, AFailureKeepsTheRecordingAndStopsTheRun) {
    struct Case {
        std::string label;
        bool ffmpeg;
        bool add_fails;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"no FFmpeg", false, false, kivo::recovery_warning(kivo::AppError::ffmpeg_missing())},
        {"the library cannot take it", true, true, kivo::recovery_warning(kivo::AppError::io_errno(ENOSPC))},
    };
    for (const auto& c : cases) {
        TempDir root("kivo-recover-fail");
        const fs::path sessions = root / "sessions";
        // The two sessions differ only in their ids, so the checks hold whichever folder is
        // visited first.
        const Recording a = recording_of(0, {"parts/part_0001.ts"});
        const Recording b = recording_of(0, {"parts/part_0001.ts"});
        const fs::path first = session_folder(root, "session-a", &a, {"parts/part_0001.ts"});
        const fs::path second = session_folder(root, "session-b", &b, {"parts/part_0001.ts"});
        fs::create_directories(root / "library");

        FakeServices fake;
        fake.library = root / "library";
        if (!c.ffmpeg) fake.ffmpeg.reset();
        fake.add_fails = c.add_fails;
        kivo::recover_sessions(sessions, std::nullopt, fake.services());
        // One warning, for the first folder looked at; the other is not looked at in this run.
        EXPECT_EQ(fake.warnings, (std::vector<std::string>{c.warning})) << c.label;
        // An upper bound serves both rows: the library failure comes after one join, while without
        // FFmpeg no join is needed to reach the warning.
        EXPECT_LE(fake.joins.size(), 1u) << c.label;
        EXPECT_TRUE(fake.added.empty()) << c.label;
        for (const fs::path& folder : {first, second}) {
            EXPECT_TRUE(fs::exists(folder / "recording.json")) << c.label;
            EXPECT_TRUE(fs::exists(folder / "parts/part_0001.ts")) << c.label;
        }
    }
}

// ---- Over real FFmpeg and a real library -----------------------------------------------------

// Four one-second MPEG-TS segments and their list, as a capture session writes them.
void make_segments(const fs::path& dir) { ASSERT_EQ(kivo::testing::make_segment_files(dir), ""); }

TEST(RecoverSessions, JoinsPartsAndSegmentsIntoALibraryRecording) {
    TempDir root("kivo-recover-real");
    const fs::path sessions = root / "sessions";
    const fs::path folder = sessions / "session-crashed";
    fs::create_directories(folder);
    make_segments(folder);
    const auto listed = kivo::parse_segment_list(kivo::testing::slurp(folder / "segments.csv"));
    ASSERT_EQ(listed.size(), 4u);
    double total = 0;
    // The expected length is taken from the segment list rather than assumed, as real segments
    // need not last exactly one second.
    for (const auto& s : listed) total += s.end - s.start;

    // Segments 0 and 1 went into part 1, segment 2 into part 2; 3 was not in a part yet, and the
    // newest one was cut off when the program died.
    const auto bytes = [&](std::uint64_t i) { return kivo::testing::slurp(folder / name_of(i)); };
    // MPEG-TS data can be joined by appending bytes, so a part is simply its segments in order.
    // The reads have to come before the loop below removes the originals.
    root.write("sessions/session-crashed/parts/part_0001.ts", bytes(0) + bytes(1));
    root.write("sessions/session-crashed/parts/part_0002.ts", bytes(2));
    for (std::uint64_t i = 0; i < 3; ++i) fs::remove(folder / name_of(i));
    // As the highest-numbered segment this becomes the last input, the one that is dropped when a
    // join fails. Garbage anywhere earlier would not be cured by the retry.
    root.write("sessions/session-crashed/" + name_of(4), "not a transport stream");
    const Recording recording = recording_of(3, {"parts/part_0001.ts", "parts/part_0002.ts"});
    ASSERT_TRUE(kivo::write_recording_json(folder, &recording).ok());

    kivo::Library library(root / "library");
    kivo::LibraryTools tools;
    tools.ffmpeg = "ffmpeg";
    tools.ffprobe = "ffprobe";
    // Must be set before recovery runs: adding a video needs ffprobe, and without it the add
    // fails, as the next test shows.
    library.set_tools(tools);
    std::vector<kivo::LibraryItem> announced;
    std::vector<std::string> warnings;
    kivo::recover_sessions(sessions, std::nullopt,
                           kivo::library_recovery_services(
                               library, [] { return std::optional<fs::path>("ffmpeg"); },
                               [&](const kivo::LibraryItem& item) { announced.push_back(item); },
                               [&](const std::string& message) { warnings.push_back(message); }));

    // The streamed message is evaluated only when the check fails, and then the list has an entry,
    // so front() is not called on an empty vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    ASSERT_EQ(announced.size(), 1u);
    const kivo::LibraryItem& item = announced[0];
    EXPECT_EQ(item.id, recording.id);
    EXPECT_EQ(item.kind, kivo::ItemKind::Recording);
    EXPECT_EQ(item.title, "Recovered recording 2024-05-01 10:20:30");
    EXPECT_EQ(item.path, root / "library" / "recordings" / (recording.id + ".mp4"));
    // The tolerance is well below one segment. With four segments of about a second each, losing
    // one would give about 3 instead of 4 and fail here.
    EXPECT_NEAR(item.duration_seconds, total, 0.3);
    EXPECT_TRUE(item.has_audio);
    EXPECT_FALSE(fs::exists(folder));
    // Reads the item back from the library, since the announcement alone would not show that it
    // was stored.
    auto stored = library.get_item(recording.id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->path, item.path);
}

TEST(RecoverSessions, AFailedLibraryAddLeavesNoStrayVideoAndKeepsTheRecording) {
    TempDir root("kivo-recover-noprobe");
    const fs::path folder = root / "sessions" / "session-x";
    fs::create_directories(folder);
    make_segments(folder);
    // With next_index 0 and no parts, all four segments in the folder are inputs, so the join
    // itself has good material and the failure comes from the add.
    const Recording recording = recording_of(0, {});
    ASSERT_TRUE(kivo::write_recording_json(folder, &recording).ok());

    kivo::Library library(root / "library");  // no ffprobe known: adding fails
    std::vector<std::string> warnings;
    kivo::recover_sessions(root / "sessions", std::nullopt,
                           kivo::library_recovery_services(
                               library, [] { return std::optional<fs::path>("ffmpeg"); }, {},
                               [&](const std::string& message) { warnings.push_back(message); }));
    // FFmpeg itself was supplied, so this warning stems from the library, which reports its
    // missing tools with the same error.
    EXPECT_EQ(warnings, (std::vector<std::string>{kivo::recovery_warning(kivo::AppError::ffmpeg_missing())}));
    EXPECT_FALSE(fs::exists(root / "library" / "recordings" / (recording.id + ".mp4")));
    // The plan must still be to recover, which shows that the segments and recording.json both
    // survived the failed add.
    EXPECT_EQ(kivo::plan_recovery(folder).action, Action::Recover);
}

}  // namespace
