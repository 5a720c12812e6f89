// Snapshot files: the id check that guards every id from outside, the folder listing, pruning to
// the two newest snapshots, and the local time stamp.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/ulid.hpp"
#include "core/review/snapshot.hpp"
#include "core/review/snapshot_internal.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using kivo::testing::names_in;

namespace {

// The files a full snapshot leaves.
void write_snapshot(const kivo::testing::TempDir& dir, const std::string& id) {
    // Seven files for one id. The counts of 7 and 15 in the pruning test rest on this list, so a
    // new suffix here changes both.
    for (const char* suffix :
         {".mp4", ".layout", "-view-0.mp4", "-audio-0.m4a", "-wave-0.png", "-film-01.jpg", "-audio-0-nr2.m4a"})
        dir.write(id + suffix, "x");
}

}  // namespace

TEST(SnapshotFiles, IdCheck) {
    const std::string good = "01JABCDEFGHJKMNPQRSTVWXYZ0";
    // Any 26 ASCII letters or digits pass, lower case included, so the check is wider than the
    // ULID alphabet.
    for (const std::string& id :
         {good, std::string("abcdefghijklmnopqrstuvwxyz"), std::string(26, 'Z'), new_ulid_string()})
        EXPECT_TRUE(check_snapshot_id(id)) << id;
    // Apart from the 25, 27 and 0 character ids, every entry is exactly 26 bytes long, so length
    // alone cannot refuse it. The last one is 24 characters plus a two-byte letter, which also
    // shows that the check looks at bytes.
    for (const std::string& id :
         {good.substr(0, 25), good + "1", std::string("../") + good.substr(3), good.substr(0, 25) + "/",
          good.substr(0, 25) + ".", good.substr(0, 25) + "-", std::string(""), good.substr(0, 25) + "\xC3",
          std::string("01JABCDEFGHJKMNPQRSTVWXY") + "\xC3\xA9"}) {
        auto refused = check_snapshot_id(id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().kind(), AppError::Kind::Invalid);
        EXPECT_EQ(refused.error().message(), "Unknown Zuradi snapshot.");
    }
}

TEST(SnapshotFiles, ListsOnlySnapshotVideos) {
    kivo::testing::TempDir dir("kivo-snapfiles");
    EXPECT_TRUE(list_snapshots(dir / "missing").empty());
    const std::string a = new_ulid_string(), b = new_ulid_string();
    write_snapshot(dir, a);
    dir.write(b + ".mp4", "x");
    dir.write("short.mp4", "x");
    dir.write(a.substr(0, 25) + "-.mp4", "x");
    // The id b is already listed through its lower-case file, so accepting this extension too
    // would give b twice.
    dir.write(b + ".MP4", "x");
    dir.write("notes.txt", "x");
    auto ids = list_snapshots(dir.path());
    // Directory order is unspecified. The expected order after sorting needs a, made first, to
    // sort before b.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{a, b}));
}

TEST(SnapshotFiles, PruningKeepsTheTwoNewestAndASparedOne) {
    kivo::testing::TempDir dir("kivo-snapprune");
    prune_snapshots(dir / "missing");  // nothing to do, no failure

    std::vector<std::string> ids;
    // The ids are made oldest first, so ids[2] and ids[3] are the two that must survive.
    for (int i = 0; i < 4; ++i) ids.push_back(new_ulid_string());
    for (const auto& id : ids) write_snapshot(dir, id);
    dir.write("other.txt", "x");

    // The spared id comes on top of the two newest, so of the four snapshots only ids[1] goes.
    prune_snapshots(dir.path(), ids[0]);
    auto names = names_in(dir.path());
    for (const auto& name : names) EXPECT_TRUE(name == "other.txt" || name.rfind(ids[1], 0) != 0) << name;
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(ids[0], 0) == 0; }),
              7);

    // Without a spared id the oldest snapshot goes as well.
    prune_snapshots(dir.path());
    names = names_in(dir.path());
    EXPECT_EQ(names.size(), 15u);  // two snapshots of 7 files, and the stranger
    for (const auto& name : names)
        EXPECT_TRUE(name == "other.txt" || name.rfind(ids[2], 0) == 0 || name.rfind(ids[3], 0) == 0) << name;
}

TEST(SnapshotFiles, TimestampHasANumericOffset) {
    const std::string stamp = snapshot_timestamp();
    // The whole string must match, so a trailing Z or fractions of a second would fail.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << stamp;
}
