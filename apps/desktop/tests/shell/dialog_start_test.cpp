// Where the native file dialogs open: the page's folder when it still exists, else the user's
// Videos folder, else home; never the program's working folder.
#include "apps/desktop/shell/dialog_start.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class DialogStartTest : public ::testing::Test {
protected:
    DialogStartTest()
        : home_(root_ / "home"),
          env_home_("HOME", home_.string()),
          env_config_("XDG_CONFIG_HOME", (home_ / ".config").string()) {
        fs::create_directories(home_);
    }

    void videos_named(const std::string& relative) {
        root_.write("home/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/" + relative + "\"\n");
    }

    TempDir root_{"kivo-dialog-start"};
    fs::path home_;
    ScopedEnv env_home_, env_config_;
};

TEST_F(DialogStartTest, FallbackIsTheVideosFolderThenHome) {
    // No user-dirs.dirs: home.
    EXPECT_EQ(default_dialog_folder(), home_);
    // A Videos folder that is named but not made: still home.
    videos_named("Filme");
    EXPECT_EQ(default_dialog_folder(), home_);
    fs::create_directories(home_ / "Filme");
    EXPECT_EQ(default_dialog_folder(), home_ / "Filme");
}

TEST_F(DialogStartTest, ReadsThePagePath) {
    const fs::path fallback = home_ / "Videos";
    const fs::path copies = home_ / "Copies";
    fs::create_directories(copies);
    const fs::path existing = root_.write("home/Copies/old.mp4", "x");
    struct Case {
        std::string path;
        bool save;
        fs::path folder;
        std::string name;
        fs::path select;
    };
    const Case cases[] = {
        // Nothing or a bare name (the page knows no folder yet): the fallback, the name kept.
        {"", true, fallback, "", {}},
        {"", false, fallback, "", {}},
        {"clip (discord).mp4", true, fallback, "clip (discord).mp4", {}},
        {"clip.mp4", false, fallback, "", {}},
        {"sub/clip.mp4", true, fallback, "clip.mp4", {}},
        // The folder of the last copy.
        {(copies / "clip.mp4").string(), true, copies, "clip.mp4", {}},
        {copies.string(), false, copies, "", {}},
        {copies.string(), true, copies, "", {}},
        // An existing file is selected in an open dialog; a missing one is not.
        {existing.string(), false, copies, "", existing},
        {(copies / "gone.mp4").string(), false, copies, "", {}},
        // A folder since removed: its nearest parent that is still there.
        {(copies / "Drive" / "Deeper" / "clip.mp4").string(), true, copies, "clip.mp4", {}},
        {(home_ / "Videos" / "Kivo").string(), false, home_, "", {}},
        // Nothing left but the root: the fallback.
        {"/no-such-folder-for-kivo/x/clip.mp4", true, fallback, "clip.mp4", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.save ? " (save)" : " (open)"));
        const DialogStart start = dialog_start(c.path, c.save, fallback);
        EXPECT_EQ(start.folder, c.folder);
        EXPECT_EQ(start.name, c.name);
        EXPECT_EQ(start.select, c.select);
    }
}

}  // namespace
}  // namespace kivo::shell
