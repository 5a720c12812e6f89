/*
 * Drives kivo::Library and its index reader and writer against real folders in temporary
 * directories, with FFmpeg, ffprobe and the desktop trash doing real work where a case needs them.
 * Most cases write media files and a library.json first, build a Library on that root, and let the
 * first call that needs the index open it: that step reads or recovers the index, prunes and
 * adopts files, and saves if something changed. Assertions then compare the index in memory with
 * the bytes on disk. Recorder counts announcements and collects notices, so a case can also show
 * that nothing was sent. The trash folder is shared by the whole process, so cases that delete
 * call trash_home() before the first deletion.
 */
#include "core/library/library.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/fsutil.hpp"
#include "core/base/text.hpp"
#include "core/base/timefmt_internal.hpp"
#include "core/base/ulid.hpp"
#include "core/forms/item_json.hpp"
#include "core/library/library_internal.hpp"
#include "testing/descriptors.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::AppError;
using kivo::ItemKind;
using kivo::Library;
using kivo::LibraryItem;
using kivo::UploadRecord;
using kivo::testing::DescriptorsExhausted;
using kivo::testing::slurp;
using kivo::testing::TempDir;

namespace {

// Two valid upper-case ULIDs that differ in the last character alone. Cases that need further ids
// change that same character, so a mix-up between items shows up as a wrong id and not as a
// malformed one.
constexpr const char* kId1 = "01HZX3K6W9Q0PNDYRV5TSB7AEM";
constexpr const char* kId2 = "01HZX3K6W9Q0PNDYRV5TSB7AEN";

// A Library that was given no tools behaves differently: add_item fails with FfmpegMissing, and
// files adopted at opening keep zero duration and no audio flag. Cases that need probed values
// must pass this to set_tools before the index is first opened.
kivo::LibraryTools probing_tools(bool with_ffmpeg = true) {
    kivo::LibraryTools tools;
    if (with_ffmpeg) tools.ffmpeg = "ffmpeg";
    tools.ffprobe = "ffprobe";
    return tools;
}

// Builds an entry without writing a file, so a case that opens a library with it must also create
// clips/<id>.mp4 or the entry is pruned. The title and the size of 1234 serve as markers: an entry
// rebuilt from a file on disk would have a title starting with "Clip " and the real size.
LibraryItem sample_item(const fs::path& root, const std::string& id) {
    LibraryItem item;
    item.id = id;
    item.kind = ItemKind::Clip;
    item.title = "Boss fight";
    item.path = root / "clips" / (id + ".mp4");
    item.created_at = "2025-03-02T08:05:03Z";
    item.duration_seconds = 30.0;
    item.size_bytes = 1234;
    item.width = 1920;
    item.height = 1080;
    item.has_audio = true;
    return item;
}

// Uses the library's own writer, so results can be compared byte for byte with library.json. The
// writer's exact output is pinned separately by WritesTheExactPrettyForm. EXPECT is used because
// ASSERT needs a function that returns void.
std::string index_json(const std::vector<LibraryItem>& items) {
    kivo::IndexFile file;
    file.items = items;
    auto bytes = kivo::serialize_index_file(file);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : "";
}

// The trash of this test process: GLib reads XDG_DATA_HOME once, so every case of the process
// shares one folder, set before GIO is first used.
const fs::path& trash_home() {
    // Function statics are initialised once and in order, so the folder exists before its path
    // goes into the environment. It lasts until the process ends, which keeps the trash valid for
    // every later case.
    static TempDir home("kivo-trash-home");
    static const bool set = ::setenv("XDG_DATA_HOME", home.path().c_str(), 1) == 0;
    (void)set;
    return home.path();
}

// Notices and change announcements a library sent.
struct Recorder {
    // Guards notices, as the sink may be called from whichever thread is using the library. The
    // change counter is atomic and needs no lock.
    std::mutex mutex;
    std::vector<std::string> notices;
    std::atomic<int> changes{0};

    // Both callbacks keep references to this Recorder, and the listener also to the library, so
    // neither may run after its object is gone. Attach before the index is first opened, or
    // notices sent during opening are missed.
    void attach(Library& library) {
        library.set_notice_sink([this](const std::string& text) {
            std::lock_guard lock(mutex);
            notices.push_back(text);
        });
        library.set_change_listener([this, &library] {
            // The index lock is free when the listener runs: using the library here must not block.
            (void)library.root();
            (void)library.get_item("x");
            // Counted after both calls have returned, so a listener stuck on the index lock would
            // hang the test and not pass with a correct number.
            ++changes;
        });
    }
};

// ---- library.json ----------------------------------------------------------------------------

TEST(IndexFileTest, WritesTheExactPrettyForm) {
    LibraryItem item = sample_item("/lib", kId1);
    // The two records differ in the remote id: without one the "remoteId" member is left out,
    // whereas a missing thumbnail is written as null. The second URL holds quotes to show they are
    // escaped.
    item.uploads.push_back({"s3-main", "https://x/y", "2025-03-02T09:00:00Z", std::nullopt});
    item.uploads.push_back({"share", "https://s/\"q\"", "2025-03-02T09:00:01Z", "abc"});
    LibraryItem second = sample_item("/lib", kId2);
    // The kind changes while the path stays under clips, so the file form is shown to store the
    // two independently.
    second.kind = ItemKind::Import;
    second.title = "Ünïcode / slash";
    // Next to the 30.0 of the first item this covers both number forms: a whole duration keeps its
    // ".0", and a fraction is written in its shortest form.
    second.duration_seconds = 12.345;
    second.thumbnail = "/lib/thumbs/" + std::string(kId2) + ".jpg";
    const std::string expected = R"({
  "version": 1,
  "items": [
    {
      "id": "01HZX3K6W9Q0PNDYRV5TSB7AEM",
      "kind": "clip",
      "title": "Boss fight",
      "path": "/lib/clips/01HZX3K6W9Q0PNDYRV5TSB7AEM.mp4",
      "createdAt": "2025-03-02T08:05:03Z",
      "durationSeconds": 30.0,
      "sizeBytes": 1234,
      "width": 1920,
      "height": 1080,
      "hasAudio": true,
      "thumbnail": null,
      "uploads": [
        {
          "target": "s3-main",
          "url": "https://x/y",
          "uploadedAt": "2025-03-02T09:00:00Z"
        },
        {
          "target": "share",
          "url": "https://s/\"q\"",
          "uploadedAt": "2025-03-02T09:00:01Z",
          "remoteId": "abc"
        }
      ]
    },
    {
      "id": "01HZX3K6W9Q0PNDYRV5TSB7AEN",
      "kind": "import",
      "title": "Ünïcode / slash",
      "path": "/lib/clips/01HZX3K6W9Q0PNDYRV5TSB7AEN.mp4",
      "createdAt": "2025-03-02T08:05:03Z",
      "durationSeconds": 12.345,
      "sizeBytes": 1234,
      "width": 1920,
      "height": 1080,
      "hasAudio": true,
      "thumbnail": "/lib/thumbs/01HZX3K6W9Q0PNDYRV5TSB7AEN.jpg",
      "uploads": []
    }
  ]
})";
    // The whole text must match, including two-space indents, member order, unescaped slashes and
    // UTF-8 letters, and no line break after the last brace.
    EXPECT_EQ(index_json({item, second}), expected);
    // An empty list stays on one line as [], a special case of the indented form.
    EXPECT_EQ(index_json({}), "{\n  \"version\": 1,\n  \"items\": []\n}");

    // Reading the expected text, not the writer's output, shows that the reader accepts this form
    // by itself and loses no field.
    auto back = kivo::read_index_file(expected);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_EQ(back->items.size(), 2u);
    EXPECT_EQ(back->items[0], item);
    EXPECT_EQ(back->items[1], second);
}

TEST(IndexFileTest, ReadsLeniently_WhereTheFormAllows) {
    // Thumbnail and uploads are left out and an unknown nested member is added; the reader must
    // fill in the first two and skip the last. The size and the width are the largest values of 64
    // and 32 unsigned bits, so a reader going through double or a signed type would change or
    // refuse them.
    const std::string item = R"({"id":"A","kind":"recording","title":"t","path":"/p","createdAt":"c",
        "durationSeconds":-2,"sizeBytes":18446744073709551615,"width":4294967295,"height":0,"hasAudio":false,
        "extra":{"nested":[1,2]}})";
    // A UTF-8 byte order mark before the text and white space after it are both accepted. Compare
    // the "x" after the closing brace in the next test, which is an error.
    auto file = kivo::read_index_file("\xEF\xBB\xBF{\"version\":7,\"items\":[" + item + "]} \n\t");
    ASSERT_TRUE(file.ok()) << file.error().message();
    // A version other than 1 is read and reported, not refused.
    EXPECT_EQ(file->version, 7u);
    ASSERT_EQ(file->items.size(), 1u);
    const auto& read = file->items[0];
    EXPECT_EQ(read.kind, ItemKind::Recording);
    // Negative durations pass because the reader checks types and integer ranges, not whether a
    // value makes sense.
    EXPECT_EQ(read.duration_seconds, -2.0);
    EXPECT_EQ(read.size_bytes, 18446744073709551615ull);
    EXPECT_EQ(read.width, 4294967295u);
    EXPECT_FALSE(read.thumbnail.has_value());
    EXPECT_TRUE(read.uploads.empty());

    // An explicit null means the same as an absent member for thumbnail and remoteId. This does
    // not extend to uploads, where null is an error in the next test.
    auto with_null = kivo::read_index_file(R"({"version":1,"items":[{"id":"A","kind":"clip","title":"t","path":"/p",
        "createdAt":"c","durationSeconds":1.5,"sizeBytes":1,"width":1,"height":1,"hasAudio":true,"thumbnail":null,
        "uploads":[{"target":"t","url":"u","uploadedAt":"x","remoteId":null}]}]})");
    ASSERT_TRUE(with_null.ok()) << with_null.error().message();
    EXPECT_FALSE(with_null->items[0].uploads[0].remote_id.has_value());
}

TEST(IndexFileTest, AnyErrorRejectsTheWholeFile) {
    const std::string good_item = R"({"id":"A","kind":"clip","title":"t","path":"/p","createdAt":"c",
        "durationSeconds":1,"sizeBytes":1,"width":1,"height":1,"hasAudio":true})";
    // Puts an untouched item in front of the altered one. A reader that merely skipped bad entries
    // would return the good one and succeed, so this layout proves that a single bad entry rejects
    // the file. The text in from must occur in good_item, as replace throws when find returns
    // npos.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string item = good_item;
        item.replace(item.find(from), from.size(), to);
        return R"({"version":1,"items":[)" + good_item + "," + item + "]}";
    };
    // Numeric cases sit just past the limits: 4294967296 is one more than 32 unsigned bits can
    // hold, for version as well as width. Where message is null, the case checks the error's kind
    // and its agreement with JsonError, not the wording.
    const struct {
        std::string text;
        const char* message;  // the reader's message, when it is fixed
    } cases[] = {
        {"", nullptr},
        {"not json", nullptr},
        {R"({"version":1,"items":[]} x)", nullptr},
        {R"({"version":1,"items":[],"version":1})", "duplicate field `version`"},
        {R"({"items":[]})", "missing field `version`"},
        {R"({"version":1})", "missing field `items`"},
        {R"({"version":-1,"items":[]})", nullptr},
        {R"({"version":4294967296,"items":[]})", nullptr},
        {with("\"clip\"", "\"Clip\""), "unknown variant `Clip`, expected one of `clip`, `recording`, `import`"},
        {with("\"title\":\"t\",", ""), "missing field `title`"},
        {with("\"width\":1", "\"width\":-1"), nullptr},
        {with("\"width\":1", "\"width\":1.5"), nullptr},
        {with("\"width\":1", "\"width\":4294967296"), nullptr},
        {with("\"sizeBytes\":1", "\"sizeBytes\":-5"), nullptr},
        {with("\"hasAudio\":true", "\"hasAudio\":1"), nullptr},
        {with("\"durationSeconds\":1", "\"durationSeconds\":\"1\""), nullptr},
        {with("\"path\":\"/p\"", "\"path\":5"), nullptr},
        {with("\"hasAudio\":true", "\"hasAudio\":true,\"title\":\"u\""), "duplicate field `title`"},
        {with("\"hasAudio\":true", "\"hasAudio\":true,\"uploads\":[{\"target\":\"t\",\"url\":\"u\"}]"),
         "missing field `uploadedAt`"},
        {with("\"hasAudio\":true", "\"hasAudio\":true,\"uploads\":null"), nullptr},
    };
    // Each text goes through the same three checks: the read fails, the kind is Invalid, and the
    // error's message is the fixed prefix followed by the description from the JsonError argument.
    // That last check ties the two ways of reporting together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kivo::JsonError error;
        auto file = kivo::read_index_file(c.text, &error);
        ASSERT_FALSE(file.ok());
        EXPECT_EQ(file.error().kind(), AppError::Kind::Invalid);
        EXPECT_EQ(file.error().message(), "Invalid JSON: " + error.describe());
        if (c.message) {
            EXPECT_EQ(error.message, c.message);
        }
    }
}

// ---- saving ----------------------------------------------------------------------------------

TEST(SaveIndexTest, WritesTheFileAndItsCopy_AndKeepsTheLastGoodFileOnFailure) {
    TempDir dir;
    Library library(dir / "lib");
    {
        // The returned handle holds the index lock, and save_index takes the index through it. The
        // braces release it before the index is locked again further down.
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok()) << index.error().message();
        (*index)->items.push_back(sample_item(dir / "lib", kId1));
        ASSERT_TRUE(library.save_index(*index).ok());
    }
    const std::string saved = slurp(dir / "lib/library.json");
    // No clip file exists for this item. Saving writes the list as it stands; entries with missing
    // files are dropped at opening, not here.
    EXPECT_EQ(saved, index_json({sample_item(dir / "lib", kId1)}));
    EXPECT_EQ(slurp(dir / "lib/library.json.bak"), saved);

    // A path that is not UTF-8 cannot be written: every save fails, the file keeps its content.
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    LibraryItem bad = sample_item(dir / "lib", kId2);
    // The byte FF cannot occur in UTF-8, so the JSON writer refuses the path even though it is a
    // valid file name on Linux.
    bad.path = dir / "lib/clips/\xFF.mp4";
    (*index)->items.push_back(bad);
    auto saved_again = library.save_index(*index);
    ASSERT_FALSE(saved_again.ok());
    EXPECT_EQ(saved_again.error().message(), "Invalid JSON: path contains invalid UTF-8 characters");
    // Both files keep the earlier bytes because the failure comes from turning the index into
    // text. An error at that stage must not truncate or replace either file.
    EXPECT_EQ(slurp(dir / "lib/library.json"), saved);
    EXPECT_EQ(slurp(dir / "lib/library.json.bak"), saved);
}

// The copy is best effort: the result of a save depends on library.json, and a copy that cannot be
// written must not be reported as a failed save.
TEST(SaveIndexTest, AFailedCopyLeavesTheSaveSuccessful) {
    TempDir dir;
    fs::create_directories(dir / "lib/library.json.bak");  // a folder where the copy should go
    Library library(dir / "lib");
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    (*index)->items.push_back(sample_item(dir / "lib", kId1));
    EXPECT_TRUE(library.save_index(*index).ok());
    EXPECT_EQ(slurp(dir / "lib/library.json"), index_json({sample_item(dir / "lib", kId1)}));
}

TEST(LibraryRootTest, SetRootComparesComponentsAndMediaPathMakesTheFolder) {
    TempDir dir;
    const fs::path root = dir / "lib";
    Library library(root);
    const fs::path clip = root / "clips" / (std::string(kId1) + ".mp4");
    fs::create_directories(clip.parent_path());
    // One byte is enough here. Without ffprobe the file is still adopted under the id in its name,
    // which gives the index one item to look for after the root is set again.
    kivo::write_atomic(clip, "x").ok();
    {
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        ASSERT_EQ((*index)->items.size(), 1u);
    }
    // For std::filesystem::path a trailing slash adds an empty last component, so a plain == would
    // take this for another folder, while the doubled slash on the next line compares equal. Both
    // spellings must count as the root already in use.
    library.set_root(root.native() + "/");
    library.set_root(dir.path().native() + "//lib");
    EXPECT_TRUE(library.get_item(kId1).ok());
    EXPECT_EQ(library.root(), root);

    const fs::path other = dir / "other";
    library.set_root(other);
    EXPECT_EQ(library.root(), other);
    EXPECT_FALSE(fs::exists(other));  // nothing touched until used
    // This lookup opens the new root, which makes its folders. With nothing to adopt or prune
    // there is nothing to save, so no library.json appears.
    EXPECT_FALSE(library.get_item(kId1).ok());
    EXPECT_FALSE(fs::exists(other / "library.json"));

    // Opening has already made this folder. Removing it shows that media_path makes the folder
    // itself and does not rely on an earlier opening.
    fs::remove_all(other / "recordings");
    auto path = library.media_path(ItemKind::Recording, kId2, "mp4");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, other / "recordings" / (std::string(kId2) + ".mp4"));
    EXPECT_TRUE(fs::is_directory(other / "recordings"));

    // A plain file stands where the root should be, so no folder can be made below it. set_root
    // reports nothing; the error first comes from the calls that need the folder.
    dir.write("blocked", "file");
    library.set_root(dir / "blocked");
    auto failed = library.media_path(ItemKind::Clip, kId2, "mp4");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
    auto opened = library.lock_loaded();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), AppError::Kind::Io);
}

// ---- opening -----------------------------------------------------------------------------------

TEST(OpenLibraryTest, AdoptsStrayVideosWithTheirProbedValues) {
    TempDir dir;
    const fs::path root = dir / "lib";
    const fs::path clip = root / "clips" / (std::string(kId1) + ".mp4");
    fs::create_directories(root / "clips");
    fs::create_directories(root / "imports");
    ASSERT_TRUE(kivo::testing::make_clip(clip, 1.0, true));
    // The upper-case extension must be recognised too, and a stem that is not a ULID has to become
    // the title with a new id made for the file.
    ASSERT_TRUE(kivo::testing::make_clip(root / "clips/My game.MKV", 1.0, false));
    // None of the next five files may be adopted: a wrong extension, a hidden name without a stem,
    // and three names that running jobs use for unfinished output. Note that the ".part.mp4" one
    // does end in a video extension, so checking the extension alone would let it in.
    dir.write("lib/clips/notes.txt", "n");
    dir.write("lib/clips/.mp4", "hidden");
    dir.write("lib/clips/" + std::string(kId2) + ".mp4.tmp", "job");
    dir.write("lib/clips/01HZX3K6W9Q0PNDYRV5TSB7AEP.part.mp4", "job");
    dir.write("lib/imports/.export.01HZX3K6W9Q0PNDYRV5TSB7AEQ.part", "job");
    // A picture named after the id is linked to the adopted item. Its content is not a JPEG, which
    // shows that the link rests on the name.
    dir.write("lib/thumbs/" + std::string(kId1) + ".jpg", "jpeg");

    Library library(root);
    library.set_tools(probing_tools());
    Recorder recorder;
    recorder.attach(library);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok()) << index.error().message();
    for (const char* folder : {"clips", "recordings", "imports", "thumbs"})
        EXPECT_TRUE(fs::is_directory(root / folder));
    ASSERT_EQ((*index)->items.size(), 2u);
    const LibraryItem* by_ulid = nullptr;
    const LibraryItem* by_name = nullptr;
    // Picks the items by id, because the order in which a folder lists its files is not fixed. The
    // check below fails unless exactly one of the two is kId1.
    for (const auto& item : (*index)->items) (item.id == kId1 ? by_ulid : by_name) = &item;
    ASSERT_TRUE(by_ulid && by_name);

    EXPECT_EQ(by_ulid->path, clip);
    EXPECT_EQ(by_ulid->kind, ItemKind::Clip);
    // A ULID says nothing to a user, so a file named by one gets the default title of its kind,
    // while the other file keeps its stem as title.
    EXPECT_TRUE(by_ulid->title.starts_with("Clip ")) << by_ulid->title;
    EXPECT_NEAR(by_ulid->duration_seconds, 1.0, 0.1);
    EXPECT_EQ(by_ulid->width, 160u);
    EXPECT_EQ(by_ulid->height, 120u);
    EXPECT_TRUE(by_ulid->has_audio);
    EXPECT_EQ(by_ulid->size_bytes, fs::file_size(clip));
    EXPECT_EQ(by_ulid->thumbnail, root / "thumbs" / (std::string(kId1) + ".jpg"));
    EXPECT_TRUE(kivo::parse_rfc3339(by_ulid->created_at).has_value());

    EXPECT_EQ(by_name->title, "My game");
    EXPECT_TRUE(kivo::is_ulid(by_name->id));
    // New ids are written in upper case, although is_ulid also has to cope with the lower-case ids
    // other cases use.
    EXPECT_EQ(by_name->id.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << by_name->id;
    EXPECT_FALSE(by_name->has_audio);
    EXPECT_FALSE(by_name->thumbnail.has_value());

    const std::string saved = slurp(root / "library.json");
    EXPECT_NE(saved.find(kId1), std::string::npos);
    EXPECT_EQ(slurp(root / "library.json.bak"), saved);
    // Adoption is routine and sends no notice. Notices are for an index that had to be recovered.
    EXPECT_TRUE(recorder.notices.empty());
}

// A stray file stamped in the future (copied from a camera or another computer) is dated no later
// than its adoption, so the clip saved next is the newest item, as "Last saved" shows it.
TEST(OpenLibraryTest, AFileFromTheFutureIsDatedNoLaterThanItsAdoption) {
    TempDir dir;
    const fs::path root = dir / "lib";
    // The content is plain text, so ffprobe cannot read it. The file is adopted all the same, with
    // its date taken from the modification time set below.
    const fs::path stray = dir.write("lib/clips/Lobby chatter.mp4", "not probed");
    const auto in_a_day = std::chrono::system_clock::now() + std::chrono::hours(24);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(in_a_day.time_since_epoch()).count();
    // utimensat takes the access time first and the modification time second; both are set to the
    // same whole second.
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stray.c_str(), times, 0), 0);
    const fs::path past = dir.write("lib/clips/Old one.mp4", "not probed");
    // 1000000000 seconds after the Unix epoch is 2001-09-09T01:46:40Z, the exact text expected
    // below for a past date that must stay unchanged.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, past.c_str(), old_times, 0), 0);

    Library library(root);
    library.set_tools(probing_tools());
    std::string adopted, old;
    {
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok()) << index.error().message();
        ASSERT_EQ((*index)->items.size(), 2u);
        for (const auto& item : (*index)->items) (item.title == "Lobby chatter" ? adopted : old) = item.created_at;
    }
    EXPECT_EQ(old, "2001-09-09T01:46:40Z") << "a time in the past is kept";
    const auto adopted_time = kivo::parse_rfc3339(adopted);
    ASSERT_TRUE(adopted_time.has_value()) << adopted;
    // The date was a day ahead before opening, so this holds only if it was cut back to the time
    // of adoption.
    EXPECT_LE(*adopted_time, std::chrono::system_clock::now());

    auto path = library.media_path(ItemKind::Clip, kId1, "mp4");
    ASSERT_TRUE(path.ok());
    ASSERT_TRUE(kivo::testing::make_clip(*path, 1.0));
    auto saved = library.add_item(ItemKind::Clip, kId1, *path);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    // Compares text, which works because these UTC timestamps put the largest unit first at a
    // fixed width. Equality is allowed since adoption and saving can fall within the same second.
    EXPECT_GE(saved->created_at, adopted) << "the saved clip is the newest";
}

// A file found in the library's folders is marked as adopted, in library.json (so the mark outlives
// the program) and in the form the page gets; a clip the program saves never is. The page's "Last
// saved" passes over adopted files.
TEST(OpenLibraryTest, AdoptedFilesStayMarkedAcrossReopeningAndSavedClipsAreNot) {
    TempDir dir;
    const fs::path root = dir / "lib";
    dir.write("lib/clips/Lobby chatter.mp4", "not probed");
    std::string saved_id;
    {
        // The first library ends with this block, so the second one below has to take the marks
        // from library.json and cannot share memory with it.
        Library library(root);
        library.set_tools(probing_tools());
        auto path = library.media_path(ItemKind::Clip, kId1, "mp4");
        ASSERT_TRUE(path.ok());
        ASSERT_TRUE(kivo::testing::make_clip(*path, 1.0));
        auto saved = library.add_item(ItemKind::Clip, kId1, *path);
        ASSERT_TRUE(saved.ok()) << saved.error().message();
        EXPECT_FALSE(saved->adopted);
        saved_id = saved->id;
    }
    // library.json has a space after the colon; the text for the page, checked further down, has
    // none. For items that were not adopted the member is left out, as the expected text in
    // WritesTheExactPrettyForm shows.
    EXPECT_NE(slurp(root / "library.json").find("\"adopted\": true"), std::string::npos);

    Library again(root);
    auto index = again.lock_loaded();
    ASSERT_TRUE(index.ok()) << index.error().message();
    ASSERT_EQ((*index)->items.size(), 2u);
    for (const LibraryItem& item : (*index)->items) {
        // Exactly the clip that went through add_item is unmarked. It also lies in clips, so what
        // counts is how an item entered the index and not where its file is.
        EXPECT_EQ(item.adopted, item.id != saved_id) << item.title;
        auto text = kivo::library_items_text({&item});
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(text->find("\"adopted\":true") != std::string::npos, item.adopted) << *text;
    }
}

TEST(OpenLibraryTest, IdsAreNeverReusedAndUnprobedFilesStillCount) {
    TempDir dir;
    const fs::path root = dir / "lib";
    // Lower-case letters still make a valid ULID, so this stem can serve as an id as it is.
    const std::string lower = kivo::ascii_lower(kId2);
    // An item already named kId1, and stray files with the same stem in clips and recordings.
    LibraryItem listed = sample_item(root, kId1);
    // The entry's file name does not contain its id. That the id is taken can therefore be learned
    // from the index alone, not from file names.
    listed.path = root / "imports/listed.mp4";
    dir.write("lib/imports/listed.mp4", "listed");
    dir.write("lib/clips/" + std::string(kId1) + ".ts", "0123456789");
    dir.write("lib/clips/" + lower + ".webm", "x");
    dir.write("lib/recordings/" + lower + ".mov", "x");
    dir.write("lib/library.json", index_json({listed}));

    Library library(root);  // no ffprobe: adopted files keep zero values
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok()) << index.error().message();
    const auto& items = (*index)->items;
    // The listed item plus three strays: nothing is dropped because of a clash of ids. Listed
    // entries come first and adopted ones after them, which the loop from 1 relies on.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].id, kId1);
    EXPECT_EQ(items[0].title, "Boss fight");
    int lower_kept = 0;
    for (std::size_t i = 1; i < items.size(); ++i) {
        // The kind follows from the folder the file was found in, and the default title from the
        // kind.
        EXPECT_TRUE(items[i].title.starts_with(items[i].kind == ItemKind::Clip ? "Clip " : "Recording "));
        EXPECT_EQ(items[i].duration_seconds, 0.0);
        EXPECT_FALSE(items[i].has_audio);
        if (items[i].id == lower) ++lower_kept;
        // This file's stem equals the id of the listed item, so it must get another id. Its 10
        // bytes are still reported, as the size comes from the file system and needs no ffprobe.
        if (items[i].path.filename() == std::string(kId1) + ".ts") {
            EXPECT_NE(items[i].id, kId1);
            EXPECT_EQ(items[i].size_bytes, 10u);
        }
    }
    EXPECT_EQ(lower_kept, 1);  // the first listed keeps the lower-case stem, the other gets a new id
}

TEST(OpenLibraryTest, AdoptsALinkWithItsOwnSizeAndKeepsItemsReachedThroughALinkedRoot) {
    TempDir dir;
    const fs::path real_root = dir / "real";
    // At 5000 bytes the target is far larger than the link, whose own size is the length of the
    // path it stores. The two cannot be confused in the size check.
    const fs::path target = dir.write("elsewhere/video.mp4", std::string(5000, 'v'));
    fs::create_directories(real_root / "clips");
    fs::create_symlink(target, real_root / "clips" / (std::string(kId1) + ".mp4"));
    fs::create_directory_symlink(real_root, dir / "linked");

    Library library(real_root);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    ASSERT_EQ((*index)->items.size(), 1u);
    EXPECT_LT((*index)->items[0].size_bytes, 5000u);  // the link's own size
    index->unlock();

    // The same library opened through a linked folder keeps its entries and their thumbnails.
    LibraryItem item = sample_item(real_root, kId1);
    item.thumbnail = real_root / "thumbs" / (std::string(kId1) + ".jpg");
    // The entry's paths are spelled through the real folder while the library below is opened
    // through the link. Comparing path text would put them outside the root and drop the entry or
    // its thumbnail, so both must be resolved first.
    dir.write("real/thumbs/" + std::string(kId1) + ".jpg", "j");
    dir.write("real/library.json", index_json({item}));
    Library linked(dir / "linked");
    auto reopened = linked.lock_loaded();
    ASSERT_TRUE(reopened.ok());
    ASSERT_GE((*reopened)->items.size(), 1u);
    EXPECT_EQ((*reopened)->items[0], item);
}

TEST(OpenLibraryTest, PrunesMissingFilesAndThumbnailsAndSaves) {
    TempDir dir;
    const fs::path root = dir / "lib";
    // The clip of this entry exists but its picture does not, and the other entry has no file at
    // all. The first loses just its thumbnail, the second is removed whole.
    LibraryItem present = sample_item(root, kId1);
    present.thumbnail = root / "thumbs" / (std::string(kId1) + ".jpg");
    LibraryItem gone = sample_item(root, kId2);
    dir.write("lib/clips/" + std::string(kId1) + ".mp4", "x");
    dir.write("lib/library.json", index_json({present, gone}));

    Library library(root);
    Recorder recorder;
    recorder.attach(library);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    ASSERT_EQ((*index)->items.size(), 1u);
    EXPECT_EQ((*index)->items[0].id, kId1);
    EXPECT_FALSE((*index)->items[0].thumbnail.has_value());
    present.thumbnail.reset();
    // The pruned list is already on disk when opening returns, without a call to save_index.
    EXPECT_EQ(slurp(root / "library.json"), index_json({present}));
    EXPECT_TRUE(recorder.notices.empty());
    // Opening changes and saves the index here, yet it is not announced: the listener hears of
    // operations on items, not of the clean-up at opening.
    EXPECT_EQ(recorder.changes, 0);
}

TEST(OpenLibraryTest, RestoresTheLastSavedCopyOfADamagedIndex) {
    TempDir dir;
    const fs::path root = dir / "lib";
    // The clip must exist, or the restored entry would be pruned straight away.
    dir.write("lib/clips/" + std::string(kId1) + ".mp4", "x");
    const std::string copy = index_json({sample_item(root, kId1)});
    dir.write("lib/library.json", "{ this is junk");
    dir.write("lib/library.json.bak", copy);

    Library library(root);
    Recorder recorder;
    recorder.attach(library);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok()) << index.error().message();
    ASSERT_EQ((*index)->items.size(), 1u);
    // Full equality shows that the entry came from the copy. Had the file been adopted instead,
    // the title would differ and the size would be 1 and not 1234.
    EXPECT_EQ((*index)->items[0], sample_item(root, kId1));
    index->unlock();

    // The damaged bytes are set aside before the copy takes their place, so a user can still
    // repair the file by hand.
    EXPECT_EQ(slurp(root / "library.json.damaged"), "{ this is junk");
    EXPECT_EQ(slurp(root / "library.json"), copy);
    const std::string json = (root / "library.json").native();
    ASSERT_EQ(recorder.notices.size(), 1u);
    // In "{ this is junk" the brace is column 1, the space column 2 and the "t" column 3, where a
    // quoted key should start.
    EXPECT_EQ(recorder.notices[0], "Library: " + json +
                                       " could not be read (key must be a string at line 1 column 3); restored the "
                                       "last saved copy. The damaged file was kept as " +
                                       json + ".damaged.");

    // Opened once: later calls do not read the disk again.
    fs::remove(root / "library.json");
    EXPECT_TRUE(library.get_item(kId1).ok());
    EXPECT_FALSE(fs::exists(root / "library.json"));
    EXPECT_EQ(recorder.notices.size(), 1u);
}

TEST(OpenLibraryTest, DamageWithoutAGoodCopyStartsEmpty) {
    // With no copy, or one that cannot be read either, recovery ends the same way: an empty index
    // and a notice that says "using defaults".
    const struct {
        const char* name;
        const char* bak;  // null: no copy
    } cases[] = {{"no copy", nullptr}, {"junk copy", "junk"}, {"empty copy", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "lib";
        dir.write("lib/library.json", "");  // an empty file is damage, not absence
        if (c.bak) dir.write("lib/library.json.bak", c.bak);
        // A stray file gives opening something to adopt and so a reason to save, which lets the
        // case check what happens to both index files afterwards.
        dir.write("lib/recordings/" + std::string(kId2) + ".mkv", "x");
        Library library(root);
        Recorder recorder;
        recorder.attach(library);
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        ASSERT_EQ((*index)->items.size(), 1u);  // only the adopted file
        EXPECT_EQ((*index)->items[0].id, kId2);
        index->unlock();
        ASSERT_EQ(recorder.notices.size(), 1u);
        const std::string json = (root / "library.json").native();
        EXPECT_TRUE(recorder.notices[0].starts_with("Library: " + json + " could not be read ("));
        EXPECT_TRUE(
            recorder.notices[0].ends_with("); using defaults. The damaged file was kept as " + json + ".damaged."))
            << recorder.notices[0];
        EXPECT_EQ(slurp(root / "library.json.damaged"), "");
        // The adoption saved a fresh index over both files.
        EXPECT_NE(slurp(root / "library.json").find(kId2), std::string::npos);
        // The unusable copy is replaced as well, so the next recovery would find a good one.
        EXPECT_EQ(slurp(root / "library.json.bak"), slurp(root / "library.json"));
    }
}

TEST(OpenLibraryTest, UnreadableIndexIsRecoveredWithTheSystemText) {
    TempDir dir;
    const fs::path root = dir / "lib";
    // Opening a folder works but reading it fails with EISDIR, number 21 on Linux. This error will
    // not pass by itself, so it is handled like damage, unlike the shortage of descriptors in the
    // next test.
    fs::create_directories(root / "library.json");  // a folder in its place
    Library library(root);
    Recorder recorder;
    recorder.attach(library);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok()) << index.error().message();
    index->unlock();
    ASSERT_EQ(recorder.notices.size(), 1u);
    EXPECT_NE(recorder.notices[0].find("(Is a directory (os error 21)); using defaults."), std::string::npos)
        << recorder.notices[0];
    // Setting the index aside works for a folder too, which frees the name for a later save.
    EXPECT_TRUE(fs::is_directory(root / "library.json.damaged"));
}

TEST(OpenLibraryTest, AReadThatMayPassFailsAndLeavesTheIndexForTheNextTry) {
    TempDir dir;
    const fs::path root = dir / "lib";
    LibraryItem item = sample_item(root, kId1);
    // Upload records exist only in the index. If a passing error led to recovery, adoption would
    // bring the clip back but not this record.
    item.uploads.push_back(UploadRecord{"target", "https://example.invalid/v", "2025-03-02T08:05:03Z", "r1"});
    dir.write("lib/clips/" + std::string(kId1) + ".mp4", "x");
    const std::string original = index_json({item});
    dir.write("lib/library.json", original);
    // With the folders in place, the failure has to come from reading and not from preparing the
    // root.
    fs::create_directories(root / "recordings");
    fs::create_directories(root / "imports");
    fs::create_directories(root / "thumbs");
    Library library(root);
    Recorder recorder;
    recorder.attach(library);
    {
        // While this object lives, the process has no free file descriptor, so opening a file
        // fails with EMFILE. The block ends its life before slurp and the second attempt need
        // descriptors again.
        DescriptorsExhausted exhausted;
        auto index = library.lock_loaded();
        ASSERT_FALSE(index.ok());
        EXPECT_EQ(index.error().kind(), AppError::Kind::Io);
        EXPECT_NE(index.error().message().find("Too many open files"), std::string::npos) << index.error().message();
    }
    // None of the recovery steps may run: no notice, no file set aside, no change to library.json.
    // A failed opening also must not be remembered, or the retry below would see an empty library.
    EXPECT_TRUE(recorder.notices.empty());
    EXPECT_FALSE(fs::exists(root / "library.json.damaged"));
    EXPECT_EQ(slurp(root / "library.json"), original);

    // The next try opens the index whole: title and upload records kept.
    auto again = library.get_item(kId1);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->title, "Boss fight");
    EXPECT_EQ(again->uploads, item.uploads);
}

// No library.json means a new library, not a damaged one, so the copy is not consulted. The clip
// is adopted afresh and the save that follows overwrites the copy.
TEST(OpenLibraryTest, AMissingIndexIgnoresTheCopy) {
    TempDir dir;
    const fs::path root = dir / "lib";
    dir.write("lib/clips/" + std::string(kId1) + ".mp4", "x");
    dir.write("lib/library.json.bak", index_json({sample_item(root, kId1)}));  // a titled entry
    Library library(root);
    Recorder recorder;
    recorder.attach(library);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    ASSERT_EQ((*index)->items.size(), 1u);
    EXPECT_NE((*index)->items[0].title, "Boss fight");
    index->unlock();
    EXPECT_TRUE(recorder.notices.empty());
    EXPECT_EQ(slurp(root / "library.json.bak"), slurp(root / "library.json"));
}

TEST(OpenLibraryTest, EntriesThatCouldNameFilesOutsideTheLibraryAreIgnored) {
    TempDir dir;
    const fs::path root = dir / "lib";
    const fs::path outside = dir.write("outside/victim.mp4", "precious");
    const fs::path outside_thumb = dir.write("outside/victim.jpg", "precious thumb");
    // A picture named after the id "../../x" in lib/thumbs would resolve to this very file:
    // lib/thumbs/.. is lib, one more step up is the temporary folder, and then x.jpg.
    dir.write("x.jpg", "precious too");
    dir.write("lib/clips/" + std::string(kId1) + ".mp4", "ours");

    // Each entry tries one route out of the root: an id with parent steps, an absolute path as id,
    // a valid id with an outside file, a path that leaves through "..", and a foreign thumbnail.
    // The first four are dropped; the last keeps its item and loses the picture.
    LibraryItem traversal = sample_item(root, "../../x");
    traversal.path = outside;
    traversal.thumbnail = dir / "x.jpg";
    LibraryItem absolute = sample_item(root, outside.native());
    absolute.path = outside;
    LibraryItem elsewhere = sample_item(root, kId2);  // a good id, but a file outside the library
    elsewhere.path = outside;
    LibraryItem escaping = sample_item(root, "01HZX3K6W9Q0PNDYRV5TSB7AEP");
    // Starts with the root as text but resolves outside it: clips/.. is the root, the next .. its
    // parent, and from there outside/victim.mp4. A check on the prefix alone would accept it.
    escaping.path = root / "clips/../../outside/victim.mp4";
    LibraryItem foreign_thumb = sample_item(root, kId1);  // ours, but its thumbnail is not
    foreign_thumb.thumbnail = outside_thumb;
    dir.write("lib/library.json", index_json({traversal, absolute, elsewhere, escaping, foreign_thumb}));

    // Needed before delete_item below, since GIO fixes the trash location on first use.
    trash_home();

    Library library(root);
    library.set_tools(probing_tools());
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    ASSERT_EQ((*index)->items.size(), 1u);
    EXPECT_EQ((*index)->items[0].id, kId1);
    EXPECT_FALSE((*index)->items[0].thumbnail.has_value());
    index->unlock();

    // Dropped entries cannot be reached by their ids either, and the answer is the same as for an
    // id that never existed.
    for (const std::string& id :
         {std::string("../../x"), outside.native(), std::string(kId2), std::string("01HZX3K6W9Q0PNDYRV5TSB7AEP")}) {
        auto deleted = library.delete_item(id);
        ASSERT_FALSE(deleted.ok());
        EXPECT_EQ(deleted.error().message(), "That library item no longer exists.");
    }
    // Deleting the one remaining item must leave the foreign picture alone, although its entry on
    // disk once named it. The checks below compare content, not just existence.
    ASSERT_TRUE(library.delete_item(kId1).ok());
    EXPECT_EQ(slurp(outside), "precious");
    EXPECT_EQ(slurp(outside_thumb), "precious thumb");
    EXPECT_EQ(slurp(dir / "x.jpg"), "precious too");
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.jpg"));

    // Adding refuses an id that is not a ULID before anything is written.
    library.set_tools(probing_tools());
    auto added = library.add_item(ItemKind::Clip, "../../x", outside);
    ASSERT_FALSE(added.ok());
    EXPECT_FALSE(fs::exists(dir / "x.jpg.tmp"));
    EXPECT_EQ(slurp(outside), "precious");
}

// ---- item operations ---------------------------------------------------------------------------

TEST(LibraryItemsTest, AddProbesThumbnailsReplacesAndAnnounces) {
    trash_home();
    TempDir dir;
    Library library(dir / "lib");
    Recorder recorder;
    recorder.attach(library);

    auto path = library.media_path(ItemKind::Clip, kId1, "mp4");
    ASSERT_TRUE(path.ok());
    ASSERT_TRUE(kivo::testing::make_clip(*path, 2.0));

    // No tools are set yet, so the file cannot be probed. The call must fail without touching the
    // index or announcing anything, which the count of 1 after the next add confirms.
    auto missing = library.add_item(ItemKind::Clip, kId1, *path);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::FfmpegMissing);

    library.set_tools(probing_tools());
    auto first = library.add_item(ItemKind::Clip, kId1, *path, "First");
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->title, "First");
    EXPECT_NEAR(first->duration_seconds, 2.0, 0.1);
    EXPECT_TRUE(first->has_audio);
    EXPECT_EQ(first->size_bytes, fs::file_size(*path));
    EXPECT_EQ(first->thumbnail, dir / "lib/thumbs" / (std::string(kId1) + ".jpg"));
    EXPECT_TRUE(fs::is_regular_file(*first->thumbnail));
    EXPECT_EQ(recorder.changes, 1);

    auto other = library.media_path(ItemKind::Import, kId2, "mkv");
    ASSERT_TRUE(kivo::testing::make_clip(*other, 1.0, false));
    ASSERT_TRUE(library.add_item(ItemKind::Import, kId2, *other).ok());

    // Same id again: the old entry goes, the new one stands last. A thumbnail that FFmpeg cannot
    // make leaves none and the add still succeeds; no title gives the kind's default.
    kivo::LibraryTools broken = probing_tools();
    // /bin/false ends with a failure and writes nothing, while ffprobe still works. That separates
    // the two tools: probing is required for an add, a thumbnail is not.
    broken.ffmpeg = "/bin/false";
    library.set_tools(broken);
    auto again = library.add_item(ItemKind::Recording, kId1, *path);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(again->title.starts_with("Recording ")) << again->title;
    EXPECT_FALSE(again->thumbnail.has_value());
    {
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        ASSERT_EQ((*index)->items.size(), 2u);
        // Replacing an entry moves it to the end, so kId2 is now first although it was added
        // second.
        EXPECT_EQ((*index)->items[0].id, kId2);
        EXPECT_EQ((*index)->items[1], *again);
    }
    const std::string saved = slurp(dir / "lib/library.json");
    const std::string id_member = "\"id\": \"" + std::string(kId1) + "\"";
    EXPECT_NE(saved.find(id_member), std::string::npos);
    // The first and the last match being the same position means the id occurs once in the file.
    EXPECT_EQ(saved.find(id_member), saved.rfind(id_member)) << "one entry for the id";
    EXPECT_NE(saved.find("\"thumbnail\": null"), std::string::npos);
    // Three successful adds give three announcements; the replacement counts as one and not as a
    // removal plus an add.
    EXPECT_EQ(recorder.changes, 3);

    // A readable file without a video stream is refused, and the count stays at 3 because refused
    // adds are not announced.
    auto tone = library.media_path(ItemKind::Import, "01HZX3K6W9Q0PNDYRV5TSB7AEQ", "m4a");
    ASSERT_TRUE(kivo::testing::make_audio_only(*tone));
    auto refused = library.add_item(ItemKind::Import, "01HZX3K6W9Q0PNDYRV5TSB7AEQ", *tone);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), tone->native() + " has no video stream.");
    EXPECT_EQ(recorder.changes, 3);

    auto got = library.get_item(kId2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->kind, ItemKind::Import);
    auto unknown = library.get_item("01HZX3K6W9Q0PNDYRV5TSB7AEZ");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "That library item no longer exists.");
}

TEST(LibraryItemsTest, AThumbnailWriterKilledHalfwayLeavesNoPicture) {
    TempDir dir;
    Library library(dir / "lib");
    auto path = library.media_path(ItemKind::Clip, kId1, "mp4");
    ASSERT_TRUE(kivo::testing::make_clip(*path, 1.0));
    // Stands in for an FFmpeg that is killed while it writes: half a JPEG, then SIGKILL.
    const fs::path killed = dir.write("killed-ffmpeg",
                                      "#!/bin/sh\n"
                                      "for last; do :; done\n"
                                      "printf '\\377\\330\\377\\340half' > \"$last\"\n"
                                      "kill -KILL $$\n");
    // The script must be executable to be started. Its loop runs through all arguments and so
    // leaves the last one, the output path, in $last.
    fs::permissions(killed, fs::perms::owner_all);
    kivo::LibraryTools tools = probing_tools();
    tools.ffmpeg = killed.native();
    library.set_tools(tools);

    // Filled with just the id, the path and the duration, which is enough for make_thumbnail; the
    // item need not be in the index.
    LibraryItem item;
    item.id = kId1;
    item.path = *path;
    item.duration_seconds = 1.0;
    // Called directly, make_thumbnail reports the failure. add_item below meets the same failure
    // and turns it into an item without a thumbnail.
    EXPECT_FALSE(library.make_thumbnail(item).ok());
    auto added = library.add_item(ItemKind::Clip, kId1, *path);
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_FALSE(added->thumbnail.has_value());
    EXPECT_FALSE(fs::exists(dir / "lib/thumbs" / (std::string(kId1) + ".jpg")));
    // Half a picture under the final name would later be linked to the item by its id, as adoption
    // does, so neither the final nor a temporary name may remain.
    EXPECT_TRUE(fs::is_empty(dir / "lib/thumbs")) << "no temporary picture is left";

    // A finished picture lands under its own name.
    library.set_tools(probing_tools());
    auto made = library.make_thumbnail(item);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(*made, dir / "lib/thumbs" / (std::string(kId1) + ".jpg"));
    // The script writes 8 bytes before it kills itself, so this bound tells a finished picture
    // from a broken one.
    EXPECT_GT(fs::file_size(*made), 100u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "lib/thumbs"), fs::directory_iterator()), 1);
}

TEST(LibraryItemsTest, AddingTheFilesOfOneSaveIsAllOrNone) {
    TempDir dir;
    const fs::path root = dir / "lib";
    Library library(root);
    library.set_tools(probing_tools());
    Recorder recorder;
    recorder.attach(library);
    const std::string id3 = "01HZX3K6W9Q0PNDYRV5TSB7AEP";
    // The handle is a temporary that is destroyed with this statement, so the lock is free again
    // for the calls below.
    ASSERT_TRUE(library.lock_loaded().ok());  // opened before the files exist: nothing is adopted
    auto first = library.media_path(ItemKind::Recording, kId1, "mp4");
    auto second = library.media_path(ItemKind::Recording, kId2, "mp4");
    ASSERT_TRUE(kivo::testing::make_clip(*first, 1.0));
    dir.write("lib/recordings/" + std::string(kId2) + ".mp4", "not a video");  // the second display's output

    // The good file comes first on purpose: by the time the second one fails its probe, the first
    // may already have been processed and has to be undone.
    auto failed = library.add_items(ItemKind::Recording, {{kId1, *first, "Screen 1"}, {kId2, *second, "Screen 2"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(library.get_item(kId1).ok()) << "the first display is not listed on its own";
    // A thumbnail made for the first file must not outlive the failed call.
    EXPECT_TRUE(fs::is_empty(root / "thumbs"));
    EXPECT_EQ(recorder.changes, 0);

    // The retry (new ids for the other displays) lists each display once.
    ASSERT_TRUE(kivo::testing::make_clip(root / "recordings" / (id3 + ".mp4"), 1.0));
    // kId1 can be used again because the failed call left no entry for it.
    auto added = library.add_items(
        ItemKind::Recording, {{kId1, *first, "Screen 1"}, {id3, root / "recordings" / (id3 + ".mp4"), "Screen 2"}});
    ASSERT_TRUE(added.ok()) << added.error().message();
    ASSERT_EQ(added->size(), 2u);
    EXPECT_EQ((*added)[1].title, "Screen 2");
    // One announcement for each item, not one for the call.
    EXPECT_EQ(recorder.changes, 2);
    auto index = library.lock_loaded();
    ASSERT_TRUE(index.ok());
    ASSERT_EQ((*index)->items.size(), 2u);
    EXPECT_EQ((*index)->items[0].id, kId1);
    EXPECT_EQ((*index)->items[1].id, id3);
}

TEST(LibraryItemsTest, AFailedAddLeavesNoGhostForTheNextSave) {
    TempDir dir;
    const fs::path root = dir / "lib";
    Library library(root);
    library.set_tools(probing_tools());
    auto first = library.media_path(ItemKind::Clip, kId1, "mp4");
    ASSERT_TRUE(kivo::testing::make_clip(*first, 1.0));
    ASSERT_TRUE(library.add_item(ItemKind::Clip, kId1, *first).ok());

    // library.json cannot be replaced while a folder with content stands in its place.
    auto second = library.media_path(ItemKind::Clip, kId2, "mp4");
    ASSERT_TRUE(kivo::testing::make_clip(*second, 1.0));
    // A file cannot be renamed over a folder that is not empty, so every save fails from here
    // until the folder is removed. The index is already loaded, so this does not count as damage.
    fs::remove(root / "library.json");
    fs::create_directories(root / "library.json/blocker");
    auto added = library.add_item(ItemKind::Clip, kId2, *second, "Lost");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().kind(), AppError::Kind::Io);
    {
        // The entry has to be taken out of memory again after the failed save. If it stayed, the
        // next successful save would write it to disk.
        auto index = library.lock_loaded();
        ASSERT_TRUE(index.ok());
        ASSERT_EQ((*index)->items.size(), 1u);
        EXPECT_EQ((*index)->items[0].id, kId1);
    }
    EXPECT_FALSE(library.get_item(kId2).ok());

    // The caller deletes the file of a failed add; the next good save lists only what is there.
    fs::remove(*second);
    fs::remove_all(root / "library.json");
    // No record has this URL. The call is used because it saves in any case, which writes out
    // whatever the index in memory holds.
    ASSERT_TRUE(library.remove_upload(kId1, "https://example.invalid/x").ok());
    const std::string saved = slurp(root / "library.json");
    EXPECT_NE(saved.find(kId1), std::string::npos);
    EXPECT_EQ(saved.find(kId2), std::string::npos);
}

TEST(LibraryItemsTest, RemoveUploadDropsEveryRecordWithTheUrlAndAlwaysSaves) {
    TempDir dir;
    const fs::path root = dir / "lib";
    LibraryItem item = sample_item(root, kId1);
    // Two records share a URL under different targets, with another between them. Stopping at the
    // first match would leave "c" behind.
    item.uploads = {{"a", "https://u/1", "t1", std::nullopt},
                    {"b", "https://u/2", "t2", "r"},
                    {"c", "https://u/1", "t3", std::nullopt}};
    dir.write("lib/clips/" + std::string(kId1) + ".mp4", "x");
    dir.write("lib/library.json", index_json({item}));
    Library library(root);
    Recorder recorder;
    recorder.attach(library);

    auto changed = library.remove_upload(kId1, "https://u/1");
    ASSERT_TRUE(changed.ok());
    ASSERT_EQ(changed->uploads.size(), 1u);
    EXPECT_EQ(changed->uploads[0].target, "b");
    EXPECT_EQ(recorder.changes, 1);

    // With the file removed, its return proves that a call that matches no record still writes the
    // index.
    fs::remove(root / "library.json");
    auto same = library.remove_upload(kId1, "https://nowhere");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, *changed);
    EXPECT_TRUE(fs::exists(root / "library.json"));  // saved all the same
    EXPECT_EQ(recorder.changes, 2);

    auto unknown = library.remove_upload(kId2, "https://u/2");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "That library item no longer exists.");
    // An unknown id fails before anything is saved or announced, so the count stays at 2.
    EXPECT_EQ(recorder.changes, 2);
}

TEST(LibraryItemsTest, ChangesFromManyThreadsAreAllSavedAndAnnounced) {
    TempDir dir;
    const fs::path root = dir / "lib";
    dir.write("lib/clips/" + std::string(kId1) + ".mp4", "x");
    dir.write("lib/library.json", index_json({sample_item(root, kId1)}));
    Library library(root);
    Recorder recorder;
    recorder.attach(library);
    std::vector<std::thread> threads;
    // Four threads with 25 calls each make 100 changes. No thread has opened the index beforehand,
    // so the first calls also compete to open it, and the listener calls back into the library
    // each time.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                EXPECT_TRUE(library.remove_upload(kId1, "u").ok());
                EXPECT_TRUE(library.get_item(kId1).ok());
                (void)library.tools();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(recorder.changes, 100);
    // The item has no uploads and "u" matches nothing, so after 100 saves the file must equal the
    // one at the start, with no partial or mixed write.
    EXPECT_EQ(slurp(root / "library.json"), index_json({sample_item(root, kId1)}));
}

TEST(LibraryItemsTest, DeleteMovesTheFileToTheTrashWithItsInfo) {
    const fs::path trash = trash_home() / "Trash";
    TempDir dir;
    Library library(dir / "lib");
    library.set_tools(probing_tools());
    Recorder recorder;
    recorder.attach(library);
    // A fresh id keeps the file name unique in the trash shared by all cases. If the name were
    // taken, the trash would store the file under another one and the exact paths below would not
    // match.
    const std::string id = kivo::new_ulid_string();
    auto path = library.media_path(ItemKind::Clip, id, "mp4");
    ASSERT_TRUE(kivo::testing::make_clip(*path, 1.0));
    auto item = library.add_item(ItemKind::Clip, id, *path);
    ASSERT_TRUE(item.ok()) << item.error().message();
    ASSERT_TRUE(item->thumbnail.has_value());
    // Read before the deletion, because the file is gone from this path afterwards.
    const auto size = fs::file_size(*path);

    ASSERT_TRUE(library.delete_item(id).ok());
    const std::string name = id + ".mp4";
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_EQ(fs::file_size(trash / "files" / name), size);
    // The desktop trash keeps the file in files and its origin in info, under the same name plus
    // ".trashinfo".
    const std::string info = slurp(trash / "info" / (name + ".trashinfo"));
    EXPECT_TRUE(info.starts_with("[Trash Info]\n")) << info;
    // Matches the plain path, which holds as long as the temporary path has no characters that the
    // trash format escapes.
    EXPECT_NE(info.find("\nPath=" + path->native() + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;
    EXPECT_FALSE(fs::exists(*item->thumbnail));
    EXPECT_FALSE(library.get_item(id).ok());
    EXPECT_EQ(slurp(dir / "lib/library.json"), "{\n  \"version\": 1,\n  \"items\": []\n}");
    // One announcement for the add and one for the deletion.
    EXPECT_EQ(recorder.changes, 2);

    auto unknown = library.delete_item(id);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "That library item no longer exists.");
}

TEST(LibraryItemsTest, DeleteOfAFileRemovedByHandTouchesNoTrash) {
    const fs::path trash = trash_home() / "Trash";
    TempDir dir;
    const fs::path root = dir / "lib";
    LibraryItem item = sample_item(root, kivo::new_ulid_string());
    item.thumbnail = root / "thumbs" / (item.id + ".jpg");
    dir.write("lib/clips/" + item.id + ".mp4", "x");
    dir.write("lib/thumbs/" + item.id + ".jpg", "j");
    dir.write("lib/library.json", index_json({item}));
    Library library(root);
    // Opens the index while the clip still exists. Were the file removed first, opening would
    // prune the entry and there would be nothing left to delete.
    ASSERT_TRUE(library.get_item(item.id).ok());
    fs::remove(item.path);

    ASSERT_TRUE(library.delete_item(item.id).ok());
    // A missing file is no error for delete_item: it skips the trash but still removes the
    // thumbnail and the entry.
    EXPECT_FALSE(fs::exists(trash / "files" / item.path.filename()));
    EXPECT_FALSE(fs::exists(*item.thumbnail));
    EXPECT_FALSE(library.get_item(item.id).ok());
}

TEST(LibraryItemsTest, ATrashFailureKeepsTheItem) {
    const fs::path trash = trash_home() / "Trash";
    TempDir dir;
    const fs::path root = dir / "lib";
    LibraryItem item = sample_item(root, kivo::new_ulid_string());
    dir.write("lib/clips/" + item.id + ".mp4", "x");
    dir.write("lib/library.json", index_json({item}));
    Library library(root);
    ASSERT_TRUE(library.get_item(item.id).ok());

    // A file where the trash folder belongs: no trash can be made.
    fs::path moved_aside = trash;
    moved_aside += ".aside";
    // Earlier cases of this process may have created the trash already, so it is moved away and
    // not deleted.
    if (fs::exists(trash)) fs::rename(trash, moved_aside);
    kivo::write_atomic(trash, "not a folder").ok();
    auto deleted = library.delete_item(item.id);
    // The trash is put back before the first ASSERT. A failing ASSERT leaves the test at once, and
    // later cases would then find a plain file in place of the trash.
    fs::remove(trash);
    if (fs::exists(moved_aside)) fs::rename(moved_aside, trash);

    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(deleted.error().code(), "io");
    EXPECT_TRUE(deleted.error().message().starts_with("Could not move the file to the trash: "))
        << deleted.error().message();
    // Something must follow the prefix, so the user also sees the reason the system gave.
    EXPECT_GT(deleted.error().message().size(), std::string("Could not move the file to the trash: ").size());
    // The entry may go only after the file has been moved. Here both stay, so the user can try the
    // deletion again.
    EXPECT_TRUE(fs::exists(item.path));
    EXPECT_TRUE(library.get_item(item.id).ok());
}

}  // namespace
