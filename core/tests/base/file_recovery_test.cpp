/*
 * Exercises reading a file that has a ".bak" copy beside it, with a caller-supplied check deciding
 * whether the content is good. Each table case builds a small folder, reads through
 * read_with_recovery, then compares the returned bytes and note with what is left on disk. Damage
 * leads to the copy or to defaults and keeps the bad file as ".damaged"; a failure to read is an
 * error and must leave the files alone. The last test looks closer at a folder standing where the
 * file should be.
 */
#include "core/base/file_recovery.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "testing/descriptors.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::testing::DescriptorsExhausted;
using kivo::testing::slurp;
using kivo::testing::TempDir;

namespace {

// Good content starts with "good"; anything else is junk.
std::optional<std::string> check(std::string_view bytes) {
    if (bytes.starts_with("good")) return std::nullopt;
    // The reason given here is what turns up in brackets in the note, as in "could not be read
    // (not good)".
    return std::string("not good");
}

TEST(ReadWithRecoveryTest, OnlyContentThatFailsTheCheckIsDamage) {
    // Nothing and Defaults both answer no bytes; the note tells them apart, since a missing file
    // is normal and a damaged one must be reported.
    enum class Outcome { Content, Nothing, Restored, Defaults, Error };
    struct Case {
        const char* name;
        std::function<fs::path(const TempDir&)> prepare;  // answers the path to read
        Outcome outcome;
        std::optional<std::string> bytes;    // what the read answers
        std::optional<std::string> left;     // the file's content afterwards (none: absent)
        std::optional<std::string> damaged;  // the ".damaged" file's content (none: absent)
        bool exhaust_descriptors = false;
    };
    const std::vector<Case> cases = {
        {"good content",
         [](const TempDir& d) {
             // The copy's text differs from the file's, so the result shows which of the two was
             // read.
             d.write("f.json.bak", "good copy");
             return d.write("f.json", "good one");
         },
         Outcome::Content, "good one", "good one", std::nullopt},
        {"missing file with a good copy",
         [](const TempDir& d) {
             // A missing file does not count as damage: the good copy is neither returned nor put
             // in its place.
             d.write("f.json.bak", "good copy");
             return d / "f.json";
         },
         Outcome::Nothing, std::nullopt, std::nullopt, std::nullopt},
        {"junk with a good copy",
         [](const TempDir& d) {
             d.write("f.json.bak", "good copy");
             return d.write("f.json", "junk");
         },
         Outcome::Restored, "good copy", "good copy", "junk"},
        {"junk with a junk copy",
         [](const TempDir& d) {
             // The copy has to pass the same check before it is used; a bad one leads to defaults.
             d.write("f.json.bak", "junk copy");
             return d.write("f.json", "junk");
         },
         Outcome::Defaults, std::nullopt, std::nullopt, "junk"},
        {"junk with no copy", [](const TempDir& d) { return d.write("f.json", "junk"); }, Outcome::Defaults,
         std::nullopt, std::nullopt, "junk"},
        {"empty file with no copy", [](const TempDir& d) { return d.write("f.json", ""); }, Outcome::Defaults,
         std::nullopt, std::nullopt, ""},
        {"a folder in its place with a good copy",
         [](const TempDir& d) {
             // A folder cannot be read as a file, yet it is handled as damage and the copy takes
             // its place. No damaged content is listed because what was moved aside is a folder.
             d.write("f.json.bak", "good copy");
             fs::create_directories(d / "f.json");
             return d / "f.json";
         },
         Outcome::Restored, "good copy", "good copy", std::nullopt},
        {"unreadable: a file stands where a folder should",
         [](const TempDir& d) {
             // "parent" is a regular file, so opening anything beneath it fails. That says nothing
             // about the content of f.json, hence an error and no recovery.
             d.write("parent.bak", "good copy");
             d.write("parent", "junk");
             return d / "parent" / "f.json";
         },
         Outcome::Error, std::nullopt, std::nullopt, std::nullopt},
        {"unreadable: out of descriptors, with a good copy",
         [](const TempDir& d) {
             // The file is junk and a good copy exists, but neither can be opened. Restoring here
             // would replace a file whose content was never seen, so "junk" must still be there
             // afterwards.
             d.write("f.json.bak", "good copy");
             return d.write("f.json", "junk");
         },
         Outcome::Error, std::nullopt, "junk", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = c.prepare(dir);
        const std::string shown = path.string();
        std::optional<kivo::Result<kivo::RecoveredBytes>> read;
        {
            // The shortage lasts only for this block. It has to end before the checks below, which
            // open files themselves.
            std::optional<DescriptorsExhausted> exhausted;
            if (c.exhaust_descriptors) exhausted.emplace();
            read.emplace(kivo::read_with_recovery(path, check));
        }
        if (c.outcome == Outcome::Error) {
            ASSERT_FALSE(read->ok());
            EXPECT_EQ(read->error().kind(), kivo::AppError::Kind::Io);
        } else {
            ASSERT_TRUE(read->ok()) << read->error().message();
            EXPECT_EQ((*read)->bytes, c.bytes);
            switch (c.outcome) {
                case Outcome::Content:
                case Outcome::Nothing: EXPECT_EQ((*read)->note, std::nullopt); break;
                case Outcome::Restored:
                    ASSERT_TRUE((*read)->note);
                    // The start and end are compared separately because the reason between them
                    // varies: "not good" for junk, a system error for the folder.
                    EXPECT_TRUE((*read)->note->starts_with(shown + " could not be read ("));
                    EXPECT_TRUE((*read)->note->ends_with(
                        "); restored the last saved copy. The damaged file was kept as " + shown + ".damaged."))
                        << *(*read)->note;
                    break;
                case Outcome::Defaults:
                    ASSERT_TRUE((*read)->note);
                    EXPECT_EQ(*(*read)->note, shown +
                                                  " could not be read (not good); using defaults. The damaged file "
                                                  "was kept as " +
                                                  shown + ".damaged.");
                    break;
                case Outcome::Error: break;
            }
        }
        if (c.left) {
            EXPECT_EQ(slurp(path), *c.left);
        } else if (c.outcome != Outcome::Restored) {
            // Asks for a regular file, not mere existence, as the expectation is only that no
            // readable file stands at the path.
            EXPECT_FALSE(fs::is_regular_file(path));
        }
        const fs::path damaged = shown + ".damaged";
        if (c.damaged) {
            EXPECT_EQ(slurp(damaged), *c.damaged);
        } else if (c.outcome != Outcome::Restored) {
            EXPECT_FALSE(fs::exists(damaged));
        }
    }
}

TEST(ReadWithRecoveryTest, AFolderInPlaceIsMovedAside) {
    TempDir dir;
    fs::create_directories(dir / "f.json");
    auto read = kivo::read_with_recovery(dir / "f.json", check);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->bytes, std::nullopt);
    // The folder is renamed whole, which frees the path for a later save.
    EXPECT_TRUE(fs::is_directory(dir / "f.json.damaged"));
    EXPECT_FALSE(fs::exists(dir / "f.json"));
    ASSERT_TRUE(read->note);
    // With no copy to fall back on, the note carries the system's own reason, errno 21 on Linux,
    // in place of the check's.
    EXPECT_NE(read->note->find("(Is a directory (os error 21)); using defaults."), std::string::npos) << *read->note;
}

}  // namespace
