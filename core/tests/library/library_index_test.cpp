// The library's index kept fast: library.json written byte for byte as before, its copy a file of its
// own after every save, adoption of oddly spelled and named files, and the list's kept text and order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"
#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"
#include "core/library/media.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::ItemKind;
using kivo::Library;
using kivo::LibraryItem;
using kivo::testing::slurp;
using kivo::testing::TempDir;

namespace {

// ULIDs that sort as their last character does.
std::string ulid(char last) { return std::string("01HZX3K6W9Q0PNDYRV5TSB7AE") + last; }

// The title is cut from the 26th character of the id, so ulid('A') gives "Clip A"; an id of fewer
// than 25 characters would make substr throw. The path is only named here, and no file is made: a
// test that needs the file has to write it.
LibraryItem item_at(const fs::path& root, const std::string& id, const std::string& created_at) {
    LibraryItem item;
    item.id = id;
    item.title = "Clip " + id.substr(25);
    item.path = root / "clips" / (id + ".mp4");
    item.created_at = created_at;
    item.duration_seconds = 2.0;
    return item;
}

// The form library.json has always had: what the JSON library writes for the ordered members.
// library.json as the program's one JSON writer lays out any file (json_writer.hpp): the index's
// own fast writer must come out byte for byte the same.
std::string reference_form(const std::vector<LibraryItem>& items) {
    std::string out;
    kivo::JsonWriter w(out, kivo::JsonWriter::Style::Pretty);
    // The order of the calls is the order of the keys in the file, and the comparison is byte for
    // byte, so a new member must take the same place here as in the index's writer.
    w.begin_object().key("version").unsigned_integer(1).key("items").begin_array();
    for (const LibraryItem& item : items) {
        w.begin_object();
        w.key("id").string(item.id).key("kind").string(kivo::item_kind_name(item.kind));
        w.key("title").string(item.title).key("path").string(item.path.native());
        w.key("createdAt").string(item.created_at).key("durationSeconds").floating(item.duration_seconds);
        w.key("sizeBytes").unsigned_integer(item.size_bytes).key("width").unsigned_integer(item.width);
        w.key("height").unsigned_integer(item.height).key("hasAudio").boolean(item.has_audio);
        w.key("thumbnail");
        // A missing thumbnail is written as null, while a missing remoteId further down leaves its
        // key out altogether.
        if (item.thumbnail)
            w.string(item.thumbnail->native());
        else
            w.null();
        w.key("uploads").begin_array();
        for (const auto& upload : item.uploads) {
            w.begin_object().key("target").string(upload.target).key("url").string(upload.url);
            w.key("uploadedAt").string(upload.uploaded_at);
            if (upload.remote_id) w.key("remoteId").string(*upload.remote_id);
            w.end_object();
        }
        w.end_array().end_object();
    }
    w.end_array().end_object();
    return out;
}

// The answer has two layers: the outer result fails when the library cannot be loaded, the inner
// one when the list cannot be put into text. EXPECT is used because ASSERT cannot return from a
// function that gives back a value; the empty list then makes the caller's comparison fail too.
std::vector<std::string> listed_ids(Library& library) {
    auto text = library.list_text();
    EXPECT_TRUE(text.ok());
    if (!text.ok() || !(*text)->ok()) return {};
    std::vector<std::string> ids;
    for (const auto& item : nlohmann::json::parse((*text)->value())) ids.push_back(item["id"]);
    return ids;
}

std::vector<std::string> listed_titles(Library& library) {
    auto text = library.list_text();
    EXPECT_TRUE(text.ok());
    std::vector<std::string> titles;
    if (text.ok() && (*text)->ok())
        for (const auto& item : nlohmann::json::parse((*text)->value())) titles.push_back(item["title"]);
    return titles;
}

// Writes library.json with the items and a one-byte file for each.
void seed(const TempDir& dir, const fs::path& root, const std::vector<LibraryItem>& items) {
    // An ASSERT that fails in here ends this helper only, and the calling test goes on.
    // TempDir::write takes names relative to its folder, hence fs::relative: with the root at
    // dir/lib the index becomes "lib/library.json".
    kivo::IndexFile file;
    file.items = items;
    auto bytes = kivo::serialize_index_file(file);
    ASSERT_TRUE(bytes.ok());
    dir.write(fs::relative(root / "library.json", dir.path()).native(), *bytes);
    for (const LibraryItem& item : items) dir.write(fs::relative(item.path, dir.path()).native(), "x");
}

TEST(IndexFormTest, WritesEveryValueAsEveryFileIsWritten) {
    std::vector<LibraryItem> items;
    // These reach the corners of number output: the signed zero, values on both sides of the
    // change to exponent form, the smallest double above zero (5e-324), and sums such as 0.1 +
    // 0.2, which needs 17 digits (0.30000000000000004) to be read back unchanged.
    const double durations[] = {0.0,  -0.0,    30.0,   12.345,  1e-5,          1e-6, 0.0001,    1e15,
                                1e16, 1.5e300, 5e-324, 1.0 / 3, 123456789.125, -2.5, 0.1 + 0.2, 86400.0};
    const char* titles[] = {
        "plain", "quote \" and \\ backslash", "a/b", "tab\tnew\nline\r", "\x01\x1f\x7f end", "Ünïcödé ✂ 🎮", "", "\b\f"};
    // Sixteen items, each with its own id from the sixteen characters. The seconds use i % 10 to
    // stay one digit, so item 12 gets "02"; the eight titles go round twice.
    for (std::size_t i = 0; i < std::size(durations); ++i) {
        LibraryItem item =
            item_at("/lib", ulid("0123456789ABCDEF"[i]), "2025-03-02T08:05:0" + std::to_string(i % 10) + "Z");
        item.duration_seconds = durations[i];
        item.title = titles[i % std::size(titles)];
        // Item 3 has the size 18446744073709551615, which a signed 64-bit number cannot hold; item
        // 0 has the size 0.
        item.size_bytes = i == 3 ? std::numeric_limits<std::uint64_t>::max() : i * 1000;
        item.width = i == 4 ? std::numeric_limits<std::uint32_t>::max() : 1920;
        item.has_audio = i % 2 == 0;
        if (i % 3 == 0) item.thumbnail = "/lib/thumbs/" + item.id + ".jpg";
        // The remainders of 4 share out the upload cases: 1 has an upload without remoteId, 2 has
        // one with it, and 0 and 3 keep an empty array.
        if (i % 4 == 1) item.uploads.push_back({"s3", "https://x/\"y\"", "2025-03-02T09:00:00Z", std::nullopt});
        if (i % 4 == 2) item.uploads.push_back({"srv", "https://s/q", "2025-03-02T09:00:01Z", "id\u00e9"});
        items.push_back(item);
    }
    // A large index is written in parts: they join as one.
    std::vector<LibraryItem> many;
    // The sixteen items repeat, so the running number is added to the title to tell them apart:
    // items 0 and 16 become "plain0" and "plain16". Parts joined in the wrong order would
    // therefore show in the comparison.
    for (std::size_t i = 0; i < 9001; ++i) {
        LibraryItem item = items[i % items.size()];
        item.title += std::to_string(i);
        many.push_back(std::move(item));
    }
    // The empty list and the single item check the brackets and commas at the edges, where a list
    // has no separator to write.
    for (const auto& list : {std::vector<LibraryItem>{}, std::vector<LibraryItem>{items.front()}, items, many}) {
        kivo::IndexFile file;
        file.items = list;
        auto written = kivo::serialize_index_file(file);
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(*written, reference_form(list));
    }

    // A text that is not UTF-8 fails the save with the words it always had; a path with its own.
    kivo::IndexFile bad;
    bad.items = {items[0], items[1]};
    // \xC3 announces a two-byte character, but "(" cannot be its second byte. The expected words
    // are taken from the exception the JSON library throws for the same title, so they need not be
    // spelled out here.
    bad.items[1].title = "ok\xC3(";
    std::string expected;
    try {
        (void)nlohmann::json(bad.items[1].title).dump();
    } catch (const nlohmann::json::exception& error) {
        expected = kivo::json_error_to_app_error(error).message();
    }
    auto refused = kivo::serialize_index_file(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), expected);
    // Both entries are bad now, the first by its path and the second still by its title; the error
    // expected is the path's.
    bad.items[0].path = "/lib/clips/\xFF.mp4";
    refused = kivo::serialize_index_file(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Invalid JSON: path contains invalid UTF-8 characters");
}

TEST(SaveCopyTest, EverySaveLeavesACopyOfItsOwnWithTheSameBytes) {
    TempDir dir("kivo-lib-copy");
    const fs::path root = dir / "lib";
    Library library(root);
    for (int round = 0; round < 4; ++round) {
        {
            // The inner block ends the lock before the files are compared. The item is pushed
            // straight into the index and reaches the disk only through save_index, which is
            // handed the held lock.
            auto index = library.lock_loaded();
            ASSERT_TRUE(index.ok());
            (*index)->items.push_back(item_at(root, ulid("ABCD"[round]), "2025-03-02T08:05:03Z"));
            ASSERT_TRUE(library.save_index(*index).ok());
        }
        const std::string saved = slurp(root / "library.json");
        // Equal bytes alone would also hold if neither file had been written in this round, so the
        // new id is looked for first.
        EXPECT_NE(saved.find(ulid("ABCD"[round])), std::string::npos);
        EXPECT_EQ(slurp(root / "library.json.bak"), saved) << round;
        struct stat file {
        }, copy{};
        ASSERT_EQ(::stat((root / "library.json").c_str(), &file), 0);
        ASSERT_EQ(::stat((root / "library.json.bak").c_str(), &copy), 0);
        // A hard link would have the same bytes too, but also the same inode, and damage to one
        // name would then be damage to both. The link count of 1 rules out any further name for
        // the copy.
        EXPECT_NE(file.st_ino, copy.st_ino) << "the copy must be a file of its own";
        EXPECT_EQ(copy.st_nlink, 1u);
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename());
    // The full set of names also shows that saving leaves no temporary file behind.
    EXPECT_EQ(names,
              (std::set<std::string>{"clips", "imports", "library.json", "library.json.bak", "recordings", "thumbs"}));

    // library.json spoilt in place: the copy is untouched and the next opening restores it.
    const std::string good = slurp(root / "library.json");
    // Opened without O_TRUNC, the file keeps its inode and its length, and only the first five
    // bytes are overwritten. A copy sharing the inode would be spoilt by this as well.
    const int fd = ::open((root / "library.json").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{oops", 5), 5);
    ::close(fd);
    EXPECT_EQ(slurp(root / "library.json.bak"), good);
    // Up to now the items only named their clips; the files are written before the library is
    // opened again.
    for (int round = 0; round < 4; ++round) dir.write("lib/clips/" + ulid("ABCD"[round]) + ".mp4", "x");
    // A second Library has to read the disk, whereas the first one already holds its index in
    // memory. All four items share one time, so the list falls back to the greater id first: D, C,
    // B, A.
    Library reopened(root);
    ASSERT_TRUE(reopened.lock_loaded().ok());
    EXPECT_EQ(listed_ids(reopened), (std::vector<std::string>{ulid('D'), ulid('C'), ulid('B'), ulid('A')}));
    EXPECT_EQ(slurp(root / "library.json"), good);
}

TEST(LibraryListTest, NewestFirstThenGreaterIdAndAlikeItemsInIndexOrder) {
    TempDir dir("kivo-lib-order");
    const fs::path root = dir / "lib";
    // A is one second newer than B, C, D and F, which are alike in time and so sort by id, and E
    // is from the day before. The index order is deliberately a different one.
    std::vector<LibraryItem> items = {
        item_at(root, ulid('B'), "2025-03-02T08:05:03Z"), item_at(root, ulid('D'), "2025-03-02T08:05:03Z"),
        item_at(root, ulid('A'), "2025-03-02T08:05:04Z"), item_at(root, ulid('C'), "2025-03-02T08:05:03Z"),
        item_at(root, ulid('E'), "2025-03-01T23:59:59Z"), item_at(root, ulid('F'), "2025-03-02T08:05:03Z"),
    };
    // Two entries alike in time and id (a hand-edited file): they keep their order in the index.
    LibraryItem twin = items[1];
    twin.title = "second twin";
    // The twin shares id, time and path with D and differs in its title alone. The index now reads
    // B, D, A, twin, C, E, F, so the twin must follow D in the list, which an unstable sort would
    // not guarantee.
    items.insert(items.begin() + 3, twin);
    seed(dir, root, items);
    Library library(root);
    EXPECT_EQ(listed_ids(library),
              (std::vector<std::string>{ulid('A'), ulid('F'), ulid('D'), ulid('D'), ulid('C'), ulid('B'), ulid('E')}));
    EXPECT_EQ(listed_titles(library)[2], "Clip D");
    EXPECT_EQ(listed_titles(library)[3], "second twin");

    // Changes keep it in order, whichever way they come.
    {
        // Nothing is saved in this block: the list has to notice changes made through the lock
        // alone. G goes in at the end though it is the newest, and H at the front though it
        // belongs after A.
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        (*index)->items.push_back(item_at(root, ulid('G'), "2025-03-03T00:00:00Z"));
        (*index)->items.insert((*index)->items.begin(), item_at(root, ulid('H'), "2025-03-02T08:05:03Z"));
        // Taking out the twin removes an entry from the middle, so the positions of those behind
        // it shift.
        std::erase_if((*index)->items, [](const LibraryItem& i) { return i.title == "second twin"; });
    }
    EXPECT_EQ(listed_ids(library), (std::vector<std::string>{ulid('G'), ulid('A'), ulid('H'), ulid('F'), ulid('D'),
                                                             ulid('C'), ulid('B'), ulid('E')}));
    {
        // The first entry is H since the insert above. Only its time is changed, to the oldest of
        // all, and that has to move it from third place to the last.
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        (*index)->items[0].created_at = "2024-01-01T00:00:00Z";
    }
    EXPECT_EQ(listed_ids(library).back(), ulid('H'));
}

TEST(LibraryListTest, TheKeptTextFollowsEveryChange) {
    TempDir dir("kivo-lib-kept");
    const fs::path root = dir / "lib";
    seed(dir, root,
         {item_at(root, ulid('A'), "2025-03-02T08:05:01Z"), item_at(root, ulid('B'), "2025-03-02T08:05:02Z"),
          item_at(root, ulid('C'), "2025-03-02T08:05:03Z")});
    Library library(root);
    auto first = library.list_text();
    auto again = library.list_text();
    ASSERT_TRUE(first.ok() && again.ok());
    // The addresses are compared, not the words: the second call must hand out the very same
    // object and not build an equal text again.
    EXPECT_EQ(first->get(), again->get()) << "an unchanged index answers the kept text";

    // A rename (the commands change items through the lock and save).
    {
        // Entry 1 of the index is B, as seeded; in the list, which runs newest first, it is the
        // middle one of the three.
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        (*index)->items[1].title = "Renamed";
        ASSERT_TRUE(library.save_index(*index).ok());
    }
    EXPECT_EQ(listed_titles(library), (std::vector<std::string>{"Clip C", "Renamed", "Clip A"}));
    // Reading an item changes nothing.
    auto kept = library.list_text();
    ASSERT_TRUE(library.get_item(ulid('A')).ok());
    EXPECT_EQ(library.list_text()->get(), kept->get());

    // A deletion.
    ASSERT_TRUE(library.delete_item(ulid('C')).ok());
    EXPECT_EQ(listed_ids(library), (std::vector<std::string>{ulid('B'), ulid('A')}));

    // An added item (with its probe and thumbnail).
    kivo::LibraryTools tools;
    // Bare program names, so the machine that runs the test must have ffmpeg and ffprobe where
    // programs are looked up. They are set before add_item, which needs them.
    tools.ffmpeg = "ffmpeg";
    tools.ffprobe = "ffprobe";
    library.set_tools(tools);
    // The library names the place first, the clip is then made there, and only then is it added.
    // No time is passed in, yet the item is expected at the head of the list, so its own time has
    // to sort ahead of the seeded ones.
    auto path = library.media_path(ItemKind::Clip, ulid('Z'), "mp4");
    ASSERT_TRUE(path.ok());
    ASSERT_TRUE(kivo::testing::make_clip(*path, 1.0));
    ASSERT_TRUE(library.add_item(ItemKind::Clip, ulid('Z'), *path, std::string("Added")).ok());
    EXPECT_EQ(listed_titles(library), (std::vector<std::string>{"Added", "Renamed", "Clip A"}));

    // A change whose save fails stays in the index, and so in the list.
    fs::remove(root / "library.json");
    // A folder standing where the file should go makes the save fail without any change of
    // permissions, which would not stop a test run as root.
    fs::create_directory(root / "library.json");
    {
        // C is gone, so the front entry is A, the oldest, and "Unsaved" is expected at the end of
        // the list.
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        (*index)->items.front().title = "Unsaved";
        EXPECT_FALSE(library.save_index(*index).ok());
    }
    EXPECT_EQ(listed_titles(library), (std::vector<std::string>{"Added", "Renamed", "Unsaved"}));

    // Another folder is another index.
    const fs::path other = dir / "other";
    // The second folder is filled before the switch; afterwards Q alone is expected, with nothing
    // left over from the first root's index or its kept text.
    seed(dir, other, {item_at(other, ulid('Q'), "2025-03-02T08:05:01Z")});
    library.set_root(other);
    EXPECT_EQ(listed_ids(library), std::vector<std::string>{ulid('Q')});
}

// This is the counterpart of the failed save above: a change made through the lock stays in the
// index, but add_items has to take back everything it did.
TEST(LibraryListTest, AnAddWhoseSaveFailsLeavesTheIndexAsItWas) {
    TempDir dir("kivo-lib-undo");
    const fs::path root = dir / "lib";
    std::vector<LibraryItem> items = {item_at(root, ulid('A'), "2025-03-02T08:05:01Z"),
                                      item_at(root, ulid('B'), "2025-03-02T08:05:02Z"),
                                      item_at(root, ulid('C'), "2025-03-02T08:05:03Z")};
    // A title unlike the helper's "Clip B" shows whether the old entry itself came back after the
    // failed replacement.
    items[1].title = "the old B";
    seed(dir, root, items);
    Library library(root);
    kivo::LibraryTools tools;
    tools.ffmpeg = "ffmpeg";
    tools.ffprobe = "ffprobe";
    library.set_tools(tools);
    const auto before = listed_titles(library);
    {
        // The loaded index must equal the seeded items, otherwise they could not serve as the
        // measure after the failure.
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        EXPECT_EQ(index->view().items, items);
    }

    // One new file and one that replaces B, while library.json cannot be written.
    std::vector<Library::NewItem> files;
    // For B this removes the seeded one-byte file before a real clip takes its place; for N there
    // is nothing to remove, which fs::remove does not treat as an error.
    for (const char last : {'B', 'N'}) {
        auto path = library.media_path(ItemKind::Clip, ulid(last), "mp4");
        ASSERT_TRUE(path.ok());
        fs::remove(*path);
        ASSERT_TRUE(kivo::testing::make_clip(*path, 1.0, false));
        files.push_back({ulid(last), *path, std::string("new ") + last, false});
    }
    fs::remove(root / "library.json");
    fs::create_directory(root / "library.json");
    EXPECT_FALSE(library.add_items(ItemKind::Clip, files).ok());
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    // The whole vector is compared, so N has to be gone and B has to be back in its old position
    // with its old title, not merely present.
    EXPECT_EQ(index->view().items, items);
    // The lock is not in a block of its own here, so it is let go by hand before the list is asked
    // for.
    index->unlock();
    EXPECT_EQ(listed_titles(library), before);
}

TEST(LibraryListTest, APathThatIsNotUtf8IsTheWritersErrorAndTheLoadErrorIsTheLibrarys) {
    TempDir dir("kivo-lib-bad");
    const fs::path root = dir / "lib";
    Library library(root);
    {
        // The item is put into the index without a save, because saving refuses a path that is not
        // UTF-8 and the list would not be what is tested.
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        LibraryItem item = item_at(root, ulid('A'), "2025-03-02T08:05:01Z");
        item.path = root / "clips" / "\xFF.mp4";
        (*index)->items.push_back(item);
    }
    auto text = library.list_text();
    // The outer result is fine, as the library did load; the failure sits in the inner one. Its
    // message lacks the "Invalid JSON: " that the same fault carries when an index is saved.
    ASSERT_TRUE(text.ok());
    ASSERT_FALSE((*text)->ok());
    EXPECT_EQ((*text)->error().message, "path contains invalid UTF-8 characters");

    // The parent of this root is a regular file, so the folder cannot be made, and here the outer
    // result fails.
    Library blocked(dir.write("file", "x") / "lib");
    EXPECT_FALSE(blocked.list_text().ok());
}

TEST(OpenLibraryTest, OddlySpelledEntriesAndOddlyNamedFilesAreAdoptedOnce) {
    TempDir dir("kivo-lib-odd");
    const fs::path root = dir / "lib";
    // Entries whose paths are spelled with doubled separators and "." elements name the files in
    // the clips folder: those files are theirs, not strays.
    LibraryItem doubled = item_at(root, ulid('A'), "2025-03-02T08:05:01Z");
    LibraryItem dotted = item_at(root, ulid('B'), "2025-03-02T08:05:02Z");
    // Seeding with the plain spelling puts the two files on disk; library.json is then overwritten
    // below with the odd spellings of the same paths.
    seed(dir, root, {doubled, dotted});
    // The path is put together as one string, which fs::path keeps as it stands, doubled
    // separators included.
    doubled.path = fs::path(root.native() + "//clips///" + ulid('A') + ".mp4");
    dotted.path = fs::path(root.native() + "/./clips/./" + ulid('B') + ".mp4");
    kivo::IndexFile file;
    file.items = {doubled, dotted};
    dir.write("lib/library.json", *kivo::serialize_index_file(file));

    // All seven must be adopted, so the case of the extension does not matter, and neither do
    // spaces, line breaks or further dots in the name.
    const std::vector<std::string> strays = {
        "name with spaces.mp4",        "Ünïcödé ✂.MOV",   "two.dots.mkv", "line\nbreak.webm",
        "lower " + ulid('c') + ".m4v", ulid('A') + ".ts", "UPPER.TS"};
    for (const std::string& name : strays) dir.write("lib/clips/" + name, "x");
    // A stem that is the id of an entry, spelled in lower case, is its own id (ids compare exactly).
    std::string lower_a = ulid('A');
    // The character is taken as unsigned char because tolower is undefined for negative values.
    std::transform(lower_a.begin(), lower_a.end(), lower_a.begin(), [](unsigned char c) { return std::tolower(c); });
    dir.write("lib/recordings/" + lower_a + ".mp4", "x");
    // By the rules of fs::path ".mp4" is a name without an extension, and "half.mp4.tmp" ends in
    // .tmp. "x.part.mp4" does end in .mp4 and has to be passed over all the same.
    for (const char* skipped : {".mp4", "notes.txt", "half.mp4.tmp", "x.part.mp4"})
        dir.write(std::string("lib/clips/") + skipped, "x");

    Library library(root);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    const auto& items = index->view().items;
    // Two entries, seven strays and the one recording make ten; the four skipped names must add
    // nothing.
    ASSERT_EQ(items.size(), 2 + strays.size() + 1);
    std::set<std::string> ids, paths;
    // The paths are normalised before they are gathered, so "clips///" and "./clips/./" fall
    // together with the plain spelling. A file listed under two spellings would leave the set
    // smaller than the index.
    for (const LibraryItem& item : items) {
        ids.insert(item.id);
        paths.insert(fs::path(item.path).lexically_normal());
    }
    EXPECT_EQ(ids.size(), items.size()) << "ids are never reused";
    EXPECT_EQ(paths.size(), items.size()) << "no file is listed twice";
    // The existing entries keep their places at the front and their paths as written; they are not
    // tidied on loading.
    EXPECT_EQ(items[0].path, doubled.path);
    EXPECT_EQ(items[1].path, dotted.path);
    EXPECT_TRUE(ids.contains(lower_a));
    for (const std::string& name : strays) EXPECT_TRUE(paths.contains(root / "clips" / name)) << name;
    // This one is looked up by file name, since its new id cannot be known beforehand.
    const auto ts = std::find_if(items.begin(), items.end(),
                                 [&](const LibraryItem& i) { return i.path.filename() == ulid('A') + ".ts"; });
    ASSERT_NE(ts, items.end());
    EXPECT_NE(ts->id, ulid('A')) << "a stem that is an entry's id gets a new id";
    index->unlock();

    // Opened again, nothing more is adopted.
    Library again(root);
    auto reopened = again.lock_loaded();
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->view().items.size(), items.size());
}

TEST(OpenLibraryTest, AdoptedFilesHoldWhatFfprobeSays) {
    TempDir dir("kivo-lib-adopt-probe");
    const fs::path root = dir / "lib";
    // There is no library yet to make these folders, and no library.json either: every entry has
    // to come from adoption.
    fs::create_directories(root / "clips");
    fs::create_directories(root / "imports");
    // FFmpeg's MP4 files (their header is read), the same without the writer's name, another
    // container, a file that is no video: all at once.
    std::vector<fs::path> files;
    // Six clips of 1.0 to 3.0 seconds in steps of 0.4, so an answer credited to the wrong file
    // shows up as a wrong duration.
    for (int i = 0; i < 6; ++i) {
        files.push_back(root / "clips" / ("clip " + std::to_string(i) + ".mp4"));
        ASSERT_TRUE(kivo::testing::make_clip(files.back(), 1.0 + 0.4 * i, i % 2 == 0));
    }
    files.push_back(root / "imports" / "anonymous.mp4");
    // "-c copy" takes the streams over unchanged, and "+bitexact" keeps the writer's name out of
    // the new file.
    ASSERT_TRUE(kivo::run_to_completion(
                    kivo::Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-i", files[0].native(), "-c",
                                             "copy", "-fflags", "+bitexact", files.back().native()}))
                    .ok());
    files.push_back(root / "imports" / "other.mkv");
    ASSERT_TRUE(
        kivo::run_to_completion(kivo::Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-i",
                                                         files[1].native(), "-c", "copy", files.back().native()}))
            .ok());
    files.push_back(dir.write("lib/imports/junk.mp4", "not a video"));

    Library library(root);
    kivo::LibraryTools tools;
    tools.ffprobe = "ffprobe";
    // The tools must be in place before the first lock_loaded, as that is when the files are
    // adopted and their values filled in.
    library.set_tools(tools);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    ASSERT_EQ(index->view().items.size(), files.size());
    for (const LibraryItem& item : index->view().items) {
        SCOPED_TRACE(item.path.native());
        // The measure is what ffprobe says about the same file, not the length asked for, and the
        // entry is matched by its path, so the order of adoption does not matter.
        const auto probed = kivo::probe_media("ffprobe", item.path);
        // A file that cannot be probed is expected with the values of an empty MediaProbe instead
        // of being left out. Its size still comes from the file itself: 11 bytes for "not a
        // video".
        const kivo::MediaProbe expected = probed.ok() ? *probed : kivo::MediaProbe{};
        EXPECT_EQ(item.duration_seconds, expected.duration_seconds);
        EXPECT_EQ(item.width, expected.width);
        EXPECT_EQ(item.height, expected.height);
        EXPECT_EQ(item.has_audio, expected.has_audio);
        EXPECT_EQ(item.size_bytes, fs::file_size(item.path));
    }
}

}  // namespace
