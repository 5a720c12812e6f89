/*
 * Checks kivo's file helpers against a real file system: atomic writes, free space, prefix
 * deletion, UTF-8 repair and path comparison. Tests that touch files work in their own TempDir and
 * read the disk back, so a write is judged by what it leaves behind as well as by its status.
 * Failures needing another user, a read-only mount or a full disk run in a sandbox callback, which
 * returns its findings as one string; those tests are skipped where the setup is unavailable.
 */
#include "core/base/fsutil.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::testing::TempDir;

namespace {

// Stops at the first entry in the tree whose last suffix is .tmp. Folders count too, so a test
// that plants such a folder cannot use this helper.
bool has_tmp_files(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().extension() == ".tmp") return true;
    return false;
}

TEST(WriteAtomicTest, CreatesMissingFoldersAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "a/b/c/settings.json";
    ASSERT_TRUE(kivo::write_atomic(target, "{\"x\":1}").ok());
    EXPECT_EQ(kivo::testing::slurp(target), "{\"x\":1}");
    EXPECT_FALSE(has_tmp_files(dir.path()));
    ASSERT_TRUE(kivo::write_atomic(target, "new").ok());
    EXPECT_EQ(kivo::testing::slurp(target), "new");
}

TEST(WriteAtomicTest, BareFileNameNeedsNoFolder) {
    TempDir dir;
    // The working folder belongs to the whole process. The write is checked with EXPECT, which
    // carries on after a failure, so the old folder is still restored.
    const auto old = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_TRUE(kivo::write_atomic("plain.json", "1").ok());
    fs::current_path(old);
    EXPECT_EQ(kivo::testing::slurp(dir / "plain.json"), "1");
}

TEST(WriteAtomicTest, FailedRenameKeepsTheOldTargetAndNoTemporary) {
    TempDir dir;
    // A non-empty folder at the target makes the rename fail after a complete write.
    fs::create_directories(dir / "target/inner");
    const auto status = kivo::write_atomic(dir / "target", "content");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), kivo::AppError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(dir / "target/inner"));
    EXPECT_FALSE(has_tmp_files(dir.path()));
}

TEST(WriteAtomicTest, ConcurrentWritersOfOneFileNeverSpoilEachOther) {
    TempDir dir;
    const fs::path target = dir / "settings.json";
    // A leftover of an older program in the way of a fixed temporary name does not matter.
    fs::create_directories(dir / "settings.json.tmp/blocker");
    constexpr int kWriters = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::string> contents;
    // Writer w gets 1000 + 3000w copies of its own letter, from 1000 a's to 10000 d's. A cut write
    // or a mixture of two therefore equals none of the four entries.
    for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(1000 + w * 3000, static_cast<char>('a' + w)));
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it. The rest is shared by
        // reference: contents is not modified once the threads start, and failures is atomic.
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round)
                if (!kivo::write_atomic(target, contents[static_cast<std::size_t>(w)]).ok()) ++failures;
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final_content = kivo::testing::slurp(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end())
        << "a torn file of " << final_content.size() << " bytes";
    int leftovers = 0;
    // Counts regular files at the top level, because the planted settings.json.tmp folder also
    // ends in .tmp and is meant to stay.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.is_regular_file() && entry.path().extension() == ".tmp") ++leftovers;
    EXPECT_EQ(leftovers, 0);
}

TEST(WriteAtomicTest, MustExistNeverCreatesAFolder) {
    TempDir dir;
    const auto status = kivo::write_atomic(dir / "gone/list.txt", "x", kivo::Parents::MustExist);
    ASSERT_FALSE(status.ok());
    ASSERT_TRUE(status.error().io_error().has_value());
    EXPECT_EQ(status.error().io_error()->os_code, ENOENT);
    EXPECT_FALSE(fs::exists(dir / "gone"));
    fs::create_directories(dir / "there");
    EXPECT_TRUE(kivo::write_atomic(dir / "there/list.txt", "x", kivo::Parents::MustExist).ok());
    EXPECT_EQ(kivo::testing::slurp(dir / "there/list.txt"), "x");
}

TEST(WriteAtomicTest, RefusedWriteGetsPermissionHint) {
    TempDir dir;
    fs::create_directories(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0555);
    kivo::testing::SandboxOptions options;
    // Root ignores the 0555 mode of the locked folder, so the write must run as an unprivileged
    // user. Mode 0755 on the temporary folder lets that user pass through to reach it.
    options.as_nobody = true;
    ::chmod(dir.path().c_str(), 0755);
    const auto result = kivo::testing::run_sandboxed(options, [&] {
        const auto status = kivo::write_atomic(dir / "locked/settings.json", "x");
        return status.ok() ? std::string("ok") : status.error().message();
    });
    if (!result.ran) GTEST_SKIP() << "cannot run as another user here: " << result.skip_reason;
    EXPECT_EQ(result.output, "Permission denied (os error 13) " + std::string(kivo::kHintRefusedWrite));
    EXPECT_FALSE(fs::exists(dir / "locked/settings.json.tmp"));
}

TEST(WriteAtomicTest, ReadOnlyDriveGetsReadOnlyHint) {
    if (auto why = kivo::testing::mount_namespace_unavailable()) GTEST_SKIP() << "no private mounts here: " << *why;
    TempDir dir;
    const auto result = kivo::testing::run_on_read_only_folder(dir.path(), [&] {
        const auto status = kivo::write_atomic(dir / "settings.json", "x");
        return status.ok() ? std::string("ok") : status.error().message();
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    EXPECT_EQ(result.output, "Read-only file system (os error 30) " + std::string(kivo::kHintReadOnly));
}

TEST(WriteAtomicTest, FullDiskLeavesOldContentAndNoTemporary) {
    if (auto why = kivo::testing::mount_namespace_unavailable()) GTEST_SKIP() << "no private mounts here: " << *why;
    TempDir dir;
    kivo::testing::SandboxOptions options;
    options.tmpfs_at = dir.path();
    // The drive holds 64 KiB. The first write of 3 bytes fits, while the second is 1 << 20 bytes,
    // sixteen times the whole drive, and must fail.
    options.tmpfs_bytes = 64 * 1024;
    const auto result = kivo::testing::run_sandboxed(options, [&] {
        const fs::path target = dir / "library.json";
        if (!kivo::write_atomic(target, "old").ok()) return std::string("first write failed");
        const auto status = kivo::write_atomic(target, std::string(1 << 20, 'x'));
        std::string answer = status.ok() ? "ok" : status.error().message();
        // Target and folder are inspected inside the callback, while the small drive is mounted
        // there. Bars separate the error text, the surviving content and the leftover check.
        answer += "|" + kivo::testing::slurp(target);
        answer += has_tmp_files(dir.path()) ? "|tmp left" : "|no tmp";
        return answer;
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    EXPECT_EQ(result.output,
              "No space left on device (os error 28) " + std::string(kivo::kHintDiskFull) + "|old|no tmp");
}

TEST(FreeSpaceTest, MeasuresNearestExistingAncestor) {
    TempDir dir;
    const auto here = kivo::free_space(dir.path());
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(*here, 0u);
    const auto missing = kivo::free_space(dir / "not/yet/there.mp4");
    ASSERT_TRUE(missing.has_value());
    // Same file system, measured moments apart.
    const auto diff = *here > *missing ? *here - *missing : *missing - *here;
    // Other processes may use the disk between the two calls, so a change below 64 MiB is
    // tolerated.
    EXPECT_LT(diff, 64ull << 20);
    // A relative path whose first component does not exist gives no result, rather than the space
    // of the working folder.
    EXPECT_FALSE(kivo::free_space("no-such-component-kivo/and/below").has_value());
    // The explicit length of 8 keeps the null byte in the string. Without it the path would end at
    // /tmp/a, which could be measured through /tmp.
    EXPECT_FALSE(kivo::free_space(std::string("/tmp/a\0b", 8)).has_value());
}

TEST(RemoveFilesWithPrefixTest, DeletesMatchingFilesOnly) {
    TempDir dir;
    dir.write("seg_00000001.ts", "a");
    dir.write("seg_00000002.ts", "b");
    dir.write("segments.csv", "c");
    dir.write("other.ts", "d");
    // The folder and the file inside it both match the prefix and must survive: removal neither
    // deletes folders nor descends into them. segments.csv lacks the underscore, so it does not
    // match.
    fs::create_directories(dir / "seg_folder");
    dir.write("seg_folder/seg_inner.ts", "e");
    kivo::remove_files_with_prefix(dir.path(), "seg_");
    EXPECT_FALSE(fs::exists(dir / "seg_00000001.ts"));
    EXPECT_FALSE(fs::exists(dir / "seg_00000002.ts"));
    EXPECT_TRUE(fs::exists(dir / "segments.csv"));
    EXPECT_TRUE(fs::exists(dir / "other.ts"));
    EXPECT_TRUE(fs::exists(dir / "seg_folder/seg_inner.ts"));
    kivo::remove_files_with_prefix(dir / "missing", "x");  // no folder: nothing happens
}

TEST(Utf8LossyTest, ReplacesInvalidSequences) {
    EXPECT_EQ(kivo::utf8_lossy("abc"), "abc");
    // The literal is split because a hex escape swallows every hex digit that follows: joined, the
    // b would become part of the number.
    EXPECT_EQ(kivo::utf8_lossy("a\xff"
                               "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(kivo::utf8_lossy("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(kivo::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    // ED may not be followed by A0 in UTF-8, so no two of these bytes belong together and each
    // gets its own replacement.
    EXPECT_EQ(kivo::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(SamePathTest, ComparesComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true},     {"/a//b", "/a/b", true},  {"/a/b/", "/a/b", true},
        {"/a/./b/.", "/a/b", true}, {"/./a", "/a", true},     {"./a", "a", false},  // a leading "." counts
        {"./a", "./a/.", true},     {"/a/../b", "/b", false},  // links are not resolved, so ".." counts
        {"/a/b", "/a/B", false},    {"/a/bc", "/a/b", false}, {"a/b", "/a/b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kivo::same_path(c.a, c.b), c.same) << c.a << " ~ " << c.b;
        EXPECT_EQ(kivo::same_path(c.b, c.a), c.same) << c.b << " ~ " << c.a;
    }
    EXPECT_TRUE(kivo::same_optional_path(std::nullopt, std::nullopt));
    EXPECT_FALSE(kivo::same_optional_path(fs::path("/a"), std::nullopt));
    EXPECT_TRUE(kivo::same_optional_path(fs::path("/a/"), fs::path("/a")));
}

}  // namespace
