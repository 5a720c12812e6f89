// Taking over the earlier identifier's configuration and library folders, on real folders under a
// fresh home with its own XDG folders and user-dirs file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/desktop/migrate/migrate.hpp"
#include "testing/env.hpp"
#include "testing/log_capture.hpp"
#include "testing/program_home.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;

// Checks what the migration copies, moves and rewrites, what it leaves alone, and how it reports
// each outcome. The fixture points HOME and the XDG variables into a temporary folder; a test lays
// out old and new folders there, calls the configuration step, the library step or the start-up
// function, and compares returned notes, captured log lines and file contents. Cases that need a
// second file system run in a sandbox and hand back what they saw as text, which is checked
// outside. The last tests call the path, JSON and copy helpers directly, without the fixture.
class MigrateTest : public ::testing::Test {
protected:
    MigrateTest()
        : home_(root_ / "home"),
          env_home_("HOME", home_.string()),
          env_config_("XDG_CONFIG_HOME", (home_ / ".config").string()),
          env_cache_("XDG_CACHE_HOME", (home_ / ".cache").string()) {
        // The videos folder has an unusual name with a space in it, so the expected library paths
        // come out right only when this file is read and $HOME in it is expanded.
        root_.write("home/.config/user-dirs.dirs",
                    "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/My Videos\"\n");
        config_ = home_ / ".config" / "io.kivo.app";
        old_config_ = home_ / ".config" / "io.fennowick.desktop";
        cache_ = home_ / ".cache" / "io.kivo.app";
        videos_ = home_ / "My Videos";
        old_lib_ = videos_ / "Fenno Wick";
        new_lib_ = videos_ / "Kivo";
    }

    // An old library: its index names files inside it, in a sibling folder and elsewhere.
    void make_old_library(const fs::path& at) {
        fs::create_directories(at / "clips");
        std::ofstream(at / "clips" / "a.mp4") << "video a";
        // The index names old_lib_ even when it is written to another folder. Tests that pass
        // new_lib_ rely on this to get a new library whose index still needs rewriting.
        const std::string old_text = old_lib_.string();
        // Only A's path and thumbnail lie inside the old library, hence the "rewrote 2 path(s)"
        // expected below. B's folder merely begins with the same letters, and the null, the number
        // and the bare string must pass through without an error.
        nlohmann::json index = {
            {"version", 1},
            {"zeta", {{"b", 2.5}, {"a", -3}}},
            {"items",
             {
                 {{"id", "A"}, {"path", old_text + "/clips/a.mp4"}, {"thumbnail", old_text + "//thumbs/a.jpg"}},
                 {{"id", "B"}, {"path", videos_.string() + "/Fenno Wick 2/b.mp4"}, {"thumbnail", nullptr}},
                 {{"id", "C"}, {"path", "/elsewhere/c.mp4"}, {"thumbnail", 7}},
                 "not an object",
             }},
        };
        // Written with a one-space indent, so the two-space indent expected after a migration can
        // only come from the rewrite.
        std::ofstream(at / "library.json") << index.dump(1);
    }

    // An error fails the test here and then yields an empty list, so a caller that expects no
    // notes cannot mistake a failure for "nothing to do".
    std::vector<std::string> library_notes() {
        auto notes = migrate_library_dir(config_);
        EXPECT_TRUE(notes.ok()) << notes.error().message();
        return notes.ok() ? *notes : std::vector<std::string>{};
    }

    // Members are initialised in this order, and the later ones are built from root_ and home_, so
    // those two must stay first.
    TempDir root_{"kivo-migrate"};
    fs::path home_;
    ScopedEnv env_home_, env_config_, env_cache_;
    fs::path config_, old_config_, cache_, videos_, old_lib_, new_lib_;
};

// The presence of settings.json decides, not that of the folder: ours already exists with
// window-state.json in it, and the old files are still copied in beside that.
TEST_F(MigrateTest, OldConfigurationIsCopiedOnlyWhenOursHasNoSettings) {
    root_.write("home/.config/io.fennowick.desktop/settings.json", "{\"fps\": 30}");
    root_.write("home/.config/io.fennowick.desktop/app-settings.json", "{}");
    root_.write("home/.config/io.fennowick.desktop/nested/deep/x.txt", "deep");
    root_.write("home/.config/io.kivo.app/window-state.json", "ours");
    ::chmod((old_config_ / "app-settings.json").c_str(), 0640);

    testing::LogCapture log("kivo_lib");
    migrate_folders_at_startup(config_, cache_);
    // The whole list is compared. There is no old library and no old cache folder in this home, so
    // the start-up function has nothing else to log.
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("info: migration: copied settings from {} to {}",
                                                                old_config_.string(), config_.string())});
    EXPECT_EQ(slurp(config_ / "settings.json"), "{\"fps\": 30}");
    EXPECT_EQ(slurp(config_ / "nested/deep/x.txt"), "deep");
    EXPECT_EQ(slurp(config_ / "window-state.json"), "ours");  // present files are kept
    // The mode is copied with the file: 0640 is not what a new file gets under the usual umask of
    // 022, which would be 0644.
    EXPECT_EQ(fs::status(config_ / "app-settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::exists(old_config_ / "settings.json"));  // never deleted

    // Ours has settings.json now (even a damaged one): nothing more is copied.
    testing::write_settings(root_ / "home", "{damaged");
    // This file exists only in the old folder, so finding it in ours would reveal a copy that
    // should not have happened.
    root_.write("home/.config/io.fennowick.desktop/later.txt", "later");
    EXPECT_TRUE(migrate_config_dir(config_).empty());
    EXPECT_FALSE(fs::exists(config_ / "later.txt"));

    // Running under the old identifier itself, or an old folder without settings.json: nothing.
    EXPECT_TRUE(migrate_config_dir(old_config_).empty());
    // With our settings.json gone a copy would be allowed again, so the empty result below is owed
    // to the old folder lacking its own.
    fs::remove(config_ / "settings.json");
    fs::remove(old_config_ / "settings.json");
    EXPECT_TRUE(migrate_config_dir(config_).empty());
    EXPECT_FALSE(fs::exists(config_ / "later.txt"));
}

TEST_F(MigrateTest, AFailedConfigurationCopyIsOnlyAWarning) {
    root_.write("home/.config/io.fennowick.desktop/settings.json", "{}");
    fs::create_directories(root_ / "a-folder");
    // A link to a folder makes the copy fail, whereas a link to a file is followed and copied as a
    // plain file, as the last test shows.
    fs::create_symlink(root_ / "a-folder", old_config_ / "linked-folder");
    testing::LogCapture warnings("kivo_lib::migrate");
    EXPECT_TRUE(migrate_config_dir(config_).empty());
    const auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, because the rest of the line is the reason for the error.
    EXPECT_TRUE(lines[0].starts_with(fmt::format("warning: could not copy settings from {}: ", old_config_.string())))
        << lines[0];
}

TEST_F(MigrateTest, LibraryIsMovedAndItsPathsRewritten) {
    make_old_library(old_lib_);
    const auto notes = library_notes();
    EXPECT_EQ(notes, (std::vector<std::string>{
                         fmt::format("moved {} to {}", old_lib_.string(), new_lib_.string()),
                         fmt::format("rewrote 2 path(s) in {}", (new_lib_ / "library.json").string()),
                     }));
    EXPECT_FALSE(fs::exists(old_lib_));
    EXPECT_EQ(slurp(new_lib_ / "clips/a.mp4"), "video a");
    // The marker holds the old folder's path. Its presence later allows the index of an already
    // existing new folder to be rewritten.
    EXPECT_EQ(slurp(new_lib_ / ".migrated-from-fenno-wick"), old_lib_.string());
    EXPECT_FALSE(fs::exists(config_ / "settings.json"));  // no libraryDir: the setting is left alone

    const std::string written = slurp(new_lib_ / "library.json");
    const auto index = nlohmann::json::parse(written);
    EXPECT_EQ(index["items"][0]["path"], new_lib_.string() + "/clips/a.mp4");
    // The doubled slash after the old folder's name is gone: what remains inside the folder is
    // joined to the new one with a single slash.
    EXPECT_EQ(index["items"][0]["thumbnail"], new_lib_.string() + "/thumbs/a.jpg");
    EXPECT_EQ(index["items"][1]["path"], videos_.string() + "/Fenno Wick 2/b.mp4");  // a sibling, not inside
    EXPECT_EQ(index["items"][2]["path"], "/elsewhere/c.mp4");
    EXPECT_EQ(index["items"][3], "not an object");
    // Members sorted, two-space indent, numbers as they were, no final line end.
    EXPECT_TRUE(written.starts_with("{\n  \"items\": [\n    {\n      \"id\": \"A\",\n")) << written;
    // The top-level members sort as items, version, zeta, so this text is also the end of the
    // document.
    EXPECT_NE(written.find("\"zeta\": {\n    \"a\": -3,\n    \"b\": 2.5\n  }\n}"), std::string::npos) << written;
    EXPECT_NE(written.back(), '\n');

    // A second start finds nothing to do.
    EXPECT_TRUE(library_notes().empty());
    // The same must hold for the start-up function, which also runs the configuration and cache
    // steps; neither has an old folder here.
    testing::LogCapture log("kivo_lib");
    migrate_folders_at_startup(config_, cache_);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MigrateTest, TheLibrarySettingFollowsWhenItNamedTheOldFolder) {
    make_old_library(old_lib_);
    // The setting ends in two slashes and must still count as naming the old folder, so the
    // comparison cannot be one of plain strings.
    testing::write_settings(
        root_ / "home",
        fmt::format("{{\"libraryDir\": \"{}//\", \"fps\": 30, \"audioApps\": [\"b\", \"a\"]}}", old_lib_.string()));
    const auto notes = library_notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[2], fmt::format("library folder setting now {}", new_lib_.string()));
    // The whole file is written anew: members come out sorted, while the array keeps its order
    // "b", "a" and fps its value.
    EXPECT_EQ(
        slurp(config_ / "settings.json"),
        fmt::format("{{\n  \"audioApps\": [\n    \"b\",\n    \"a\"\n  ],\n  \"fps\": 30,\n  \"libraryDir\": \"{}\"\n}}",
                    new_lib_.string()));
    // The setting now names the new folder and the old one is gone, so a second run changes
    // nothing.
    EXPECT_TRUE(library_notes().empty());
}

TEST_F(MigrateTest, WhenNothingIsMoved) {
    // The setting names another folder: neither folder is touched.
    make_old_library(old_lib_);
    testing::write_settings(root_ / "home", "{\"libraryDir\": \"/somewhere/else\"}");
    EXPECT_TRUE(library_notes().empty());
    EXPECT_TRUE(fs::exists(old_lib_ / "library.json"));
    EXPECT_FALSE(fs::exists(new_lib_));

    // An unreadable setting counts as none; a new folder already there stops the move, and without
    // the marker its index is left as it is.
    testing::write_settings(root_ / "home", "\xEF\xBB\xBF{\"libraryDir\": \"/somewhere/else\"}");
    // Old and new library now exist side by side, and the new index holds two paths into the old
    // folder that a rewrite would change.
    make_old_library(new_lib_);
    const std::string before = slurp(new_lib_ / "library.json");
    EXPECT_TRUE(library_notes().empty());
    EXPECT_EQ(slurp(new_lib_ / "library.json"), before);
    EXPECT_TRUE(fs::exists(old_lib_ / "library.json"));

    // With the marker the index is still rewritten.
    root_.write((new_lib_ / ".migrated-from-fenno-wick").string().substr(root_.path().string().size() + 1), "x");
    // Only the rewrite is reported, with no note of a move. The settings file still begins with
    // the byte order mark, so its libraryDir does not hold the rewrite back.
    EXPECT_EQ(library_notes(),
              std::vector<std::string>{fmt::format("rewrote 2 path(s) in {}", (new_lib_ / "library.json").string())});
    EXPECT_TRUE(fs::exists(old_lib_ / "library.json"));
}

TEST_F(MigrateTest, AnOldFolderWithoutItsIndexStays) {
    // A folder counts as an old library only with library.json in it; clips alone do not start a
    // move.
    fs::create_directories(old_lib_ / "clips");
    EXPECT_TRUE(library_notes().empty());
    EXPECT_TRUE(fs::exists(old_lib_ / "clips"));
    EXPECT_FALSE(fs::exists(new_lib_));
}

TEST_F(MigrateTest, RenameAcrossFileSystemsCopiesTheTree) {
    ASSERT_EQ(testing::mount_namespace_unavailable(), std::nullopt) << "this test needs private mounts";
    // The folder must exist before the sandbox can mount a file system on it.
    fs::create_directories(old_lib_);
    testing::SandboxOptions options;
    // The old library gets a file system of its own while the new one's parent stays on the usual
    // one, and rename cannot move files from one to the other.
    options.tmpfs_at = old_lib_;
    options.tmpfs_bytes = 1 << 20;
    const auto run = testing::run_sandboxed(options, [&] {
        make_old_library(old_lib_);
        testing::LogCapture warnings("kivo_lib::migrate");
        auto notes = migrate_library_dir(config_);
        std::string out = notes.ok() ? "" : "error: " + notes.error().message();
        for (const auto& note : notes.ok() ? *notes : std::vector<std::string>{}) out += note + "\n";
        for (const auto& line : warnings.lines()) out += line + "\n";
        // This has to be looked at inside, since the old library lives on the sandbox's private
        // mount. The bool is printed as 1 or 0.
        out += "old index still there: " + std::to_string(fs::exists(old_lib_ / "library.json"));
        return out;
    });
    ASSERT_TRUE(run.ran) << run.skip_reason;
    // Notes were added before warnings, so the text up to the first "warning" is the notes alone.
    // The first says "copied", not "moved", because the old folder stays.
    EXPECT_EQ(run.output.substr(0, run.output.find("warning")),
              fmt::format("copied {} to {}\nrewrote 2 path(s) in {}\n", old_lib_.string(), new_lib_.string(),
                          (new_lib_ / "library.json").string()));
    EXPECT_NE(run.output.find("warning: rename failed ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("); copying the library instead\n"), std::string::npos) << run.output;
    EXPECT_TRUE(run.output.ends_with("old index still there: 1")) << run.output;
    // The copy went to the ordinary file system, so it can be read after the sandbox has ended.
    EXPECT_EQ(slurp(new_lib_ / "clips/a.mp4"), "video a");
    EXPECT_EQ(slurp(new_lib_ / ".migrated-from-fenno-wick"), old_lib_.string());
}

TEST_F(MigrateTest, ALibraryErrorIsLoggedAndItsNotesDropped) {
    ASSERT_EQ(testing::mount_namespace_unavailable(), std::nullopt) << "this test needs private mounts";
    root_.write("home/.cache/io.fennowick.desktop/old-cache.bin", "x");
    fs::create_directories(new_lib_);
    // The new library lives on a full file system: its index cannot be rewritten.
    testing::SandboxOptions options;
    // 256 KiB is room for 64 blocks of 4096 bytes, small enough to fill quickly and large enough
    // for the library written first.
    options.tmpfs_at = new_lib_;
    options.tmpfs_bytes = 256 * 1024;
    const auto run = testing::run_sandboxed(options, [&] {
        make_old_library(new_lib_);
        // Without the marker the existing new folder would be left alone, and no write would be
        // tried that could fail.
        std::ofstream(new_lib_ / ".migrated-from-fenno-wick") << "x";
        const std::string before = slurp(new_lib_ / "library.json");
        {
            std::ofstream filler(new_lib_ / "filler.bin", std::ios::binary);
            const std::string block(4096, 'x');
            // The loop ends when a write fails for lack of space, which turns the stream false.
            // The library and the marker must be written before this.
            while (filler.write(block.data(), block.size())) {}
        }
        testing::LogCapture info("kivo_lib");
        testing::LogCapture warnings("kivo_lib::migrate");
        migrate_folders_at_startup(config_, cache_);
        std::string out;
        // The warnings go first whatever the order in time, so that the checks below can look for
        // them at the start and for the info lines at the end.
        for (const auto& line : warnings.lines()) out += line + "\n";
        for (const auto& line : info.lines()) out += line + "\n";
        // A failed rewrite must leave the old bytes in place, not a shortened or empty index.
        out += slurp(new_lib_ / "library.json") == before ? "index unchanged" : "index changed";
        return out;
    });
    ASSERT_TRUE(run.ran) << run.skip_reason;
    EXPECT_TRUE(run.output.starts_with("warning: could not move the library to Kivo: ")) << run.output;
    EXPECT_EQ(run.output.find("info: migration:"), std::string::npos) << run.output;
    // The old cache folder is only mentioned.
    EXPECT_TRUE(
        run.output.ends_with(fmt::format("\ninfo: the old cache folder {} is no longer used and can be deleted\n"
                                         "index unchanged",
                                         (home_ / ".cache" / "io.fennowick.desktop").string())))
        << run.output;
    EXPECT_TRUE(fs::exists(home_ / ".cache" / "io.fennowick.desktop" / "old-cache.bin"));
}

TEST(MigratePaths, WithinComparesWholeNames) {
    // Paths are compared name by name: doubled and trailing slashes do not matter and the folder
    // counts as within itself, but case matters, "Fenno Wick 2" is a different name from "Fenno
    // Wick", and a relative path is never inside an absolute folder.
    const struct {
        const char* path;
        const char* folder;
        bool within;
    } cases[] = {
        {"/v/Fenno Wick/a.mp4", "/v/Fenno Wick", true},  {"/v/Fenno Wick//thumbs/a.jpg", "/v/Fenno Wick/", true},
        {"/v//Fenno Wick/", "/v/Fenno Wick", true},      {"/v/Fenno Wick 2/a.mp4", "/v/Fenno Wick", false},
        {"/v/fenno wick/a.mp4", "/v/Fenno Wick", false}, {"/v/Fenno", "/v/Fenno Wick", false},
        {"v/Fenno Wick/a", "/v/Fenno Wick", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST(MigrateJson, ReadingAndWriting) {
    TempDir dir("kivo-migrate-json");
    // White space around the document is accepted, other text after it is not. The row with the
    // byte order mark needs care, because nlohmann's parser by itself skips such a mark.
    const struct {
        const char* text;
        bool parses;
    } reads[] = {
        {"{\"a\": 1}", true},    {"  [1, 2]\n\t", true}, {"\xEF\xBB\xBF{\"a\": 1}", false},
        {"{\"a\": 1} x", false}, {"{\"a\": }", false},   {"", false},
    };
    for (const auto& r : reads) EXPECT_EQ(read_json_file(dir.write("f.json", r.text)).has_value(), r.parses) << r.text;
    EXPECT_FALSE(read_json_file(dir / "missing.json").has_value());

    // Each value could be damaged in writing: 1.0 must keep its fraction, 18446744073709551615 is
    // the largest unsigned 64-bit number and would lose digits as a double, and é must stay UTF-8
    // and not become an escape.
    nlohmann::json value =
        nlohmann::json::parse(R"({"b": [1.0, 18446744073709551615, -1, {}], "a": {"y": null, "x": "é"}})");
    ASSERT_TRUE(write_json_file(dir / "out.json", value).ok());
    EXPECT_EQ(
        slurp(dir / "out.json"),
        "{\n  \"a\": {\n    \"x\": \"é\",\n    \"y\": null\n  },\n  \"b\": [\n    1.0,\n    18446744073709551615,\n"
        "    -1,\n    {}\n  ]\n}");
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir / "out.json.tmp"));

    nlohmann::json null_value;
    // The result refers into the value itself: assigning through it turns a null document into an
    // object with that one member.
    library_dir_entry(null_value) = "/x";
    EXPECT_EQ(null_value, (nlohmann::json{{"libraryDir", "/x"}}));
    nlohmann::json without = {{"fps", 30}};
    EXPECT_TRUE(library_dir_entry(without).is_null());
    // Merely asking for the entry adds it as null, so the call changes the document even when
    // nothing is assigned.
    EXPECT_TRUE(without.contains("libraryDir"));
}

TEST(MigrateCopy, TreesFilesAndLinks) {
    TempDir dir("kivo-migrate-copy");
    dir.write("from/a.txt", "a");
    dir.write("from/sub/b.txt", "b");
    // The target already exists with a file of the same name: the copy merges into it and keeps
    // what is there.
    dir.write("to/a.txt", "kept");
    dir.write("target.txt", "through a link");
    fs::create_symlink(dir / "target.txt", dir / "from" / "link.txt");
    ASSERT_TRUE(copy_dir_recursive(dir / "from", dir / "to").ok());
    EXPECT_EQ(slurp(dir / "to/a.txt"), "kept");
    EXPECT_EQ(slurp(dir / "to/sub/b.txt"), "b");
    EXPECT_EQ(slurp(dir / "to/link.txt"), "through a link");
    EXPECT_FALSE(fs::is_symlink(dir / "to/link.txt"));

    // A pipe is no file to copy; the copy fails without waiting on it.
    ASSERT_EQ(::mkfifo((dir / "from" / "pipe").c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a test that
    // hangs at this line points to the copy opening it.
    EXPECT_FALSE(copy_dir_recursive(dir / "from", dir / "to2").ok());
    // A missing source is an error, not an empty copy.
    EXPECT_FALSE(copy_dir_recursive(dir / "missing", dir / "to3").ok());
}

}  // namespace
}  // namespace kivo
