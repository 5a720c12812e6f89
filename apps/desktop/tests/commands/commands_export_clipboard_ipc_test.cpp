// library_export, the clipboard commands and open_link through kivo-ipc over a real application
// state: real FFmpeg, a private X server read back with xclip, a real keyring, and an opener that
// writes down what it was given.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/commands/x11_clipboard_internal.hpp"
#include "apps/desktop/secrets/keyring.hpp"
#include "core/base/process.hpp"
#include "testing/app_fixture.hpp"
#include "testing/ipc_client.hpp"
#include "testing/keyring_session.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/program_home.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;
using testing::invalid;
using testing::IpcClient;
using testing::TempDir;
using testing::value_of;
using testing::wait_for_lines;

// Runs while the program's globals are built, so the environment is registered before the tests
// start. GoogleTest owns the pointer from then on and deletes it, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::KeyringEnvironment);

// The permission bits of a folder (fs::perms::unknown when it is missing).
fs::perms mode_of(const fs::path& folder) {
    std::error_code error;
    // A missing folder does not throw, because the error goes into the error_code. Its unknown
    // permissions come out of the mask as 07777, which cannot equal the owner_all (0700) the tests
    // expect, so the comparison still fails as it should.
    return fs::status(folder, error).permissions() & fs::perms::mask;
}

// Gives each test its own X server, home folder and harness process. A failed ASSERT in SetUp
// makes GoogleTest skip the test body, which is why the tests can dereference ipc_ without
// checking it.
class DesktopIpc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::KeyringEnvironment::session());
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb must be installed for this test: " << xvfb_.error();
        // Must be on disk before the client below is made, so that the process starts with its
        // library inside the temporary home.
        testing::write_settings(home_.path(), json{{"libraryDir", library().string()}, {"systemAudio", false}}.dump());
        IpcClient::Options options = testing::harness_options(home_, xvfb_.display());
        // Has to come before the client is built, since the options it is handed are the ones the
        // client starts from.
        opened_ = testing::add_recording_opener(home_, options);
        ipc_.emplace(options);
        ASSERT_TRUE(ipc_->ok()) << ipc_->start_error();
    }

    fs::path library() const { return home_.path() / "Videos" / "Kivo"; }
    fs::path exports() const { return home_.path() / ".cache/io.kivo.app/exports"; }

    // Reads the clipboard from a separate xclip process, so the answer is what another X program
    // would be given for this form. A failure comes back as text in parentheses, so a comparison
    // with the expected value fails and prints the reason.
    std::string clipboard(const std::string& form) {
        Command command("xclip", {"-selection", "clipboard", "-t", form, "-o"});
        command.env = {{"DISPLAY", xvfb_.display()}};
        auto run = run_to_completion(command);
        return run.ok() ? run->out : "(xclip failed: " + run.error().message() + ")";
    }

    // The order of these members matters: they are destroyed from last to first, so the client
    // goes before the home folder and the X server it was started with.
    testing::Xvfb xvfb_{640, 480};
    TempDir home_{"kivo-desktop-ipc"};
    fs::path opened_;  // what the opener was asked to open, a line each
    // Empty until SetUp has prepared the settings and options.
    std::optional<IpcClient> ipc_;
};

TEST_F(DesktopIpc, ExportsCopiedOrSizedWithProgress) {
    IpcClient& ipc = *ipc_;
    TempDir in("kivo-export-src");
    ASSERT_TRUE(testing::make_clip(in / "Source.MOV", 2.0));
    // Stands for the user picking the file to read, and has to come before the import that names
    // the same path.
    value_of(ipc.user_path("read", in / "Source.MOV"));
    const json item = value_of(ipc.call("library_import", {{"path", (in / "Source.MOV").string()}}));
    const std::string id = item["id"];
    value_of(ipc.call("library_rename", {{"id", id}, {"title", "Boss fight: round 2?"}}));

    // Zero is refused as a size and not read as "no target", which would have made a plain copy.
    EXPECT_EQ(error_of(ipc.call("library_export", {{"id", id}, {"targetBytes", 0}})),
              invalid("The target size must be larger than zero."));
    // Both arguments are bad here, the id and the relative destination. The answer names the item,
    // so the item is looked up before the destination is judged.
    EXPECT_EQ(error_of(ipc.call("library_export", {{"id", "01J00000000000000000000ZZZ"}, {"dest", "clips/out.mp4"}})),
              invalid("That library item no longer exists."));
    // An empty destination counts as given and not absolute. Only leaving it out, as in the plain
    // copy below, selects the exports folder.
    for (const char* dest : {"clips/out.mp4", ""})
        EXPECT_EQ(error_of(ipc.call("library_export", {{"id", id}, {"dest", dest}})),
                  invalid("The export destination must be an absolute path."));
    // None of the refusals above got as far as making the folder.
    EXPECT_FALSE(fs::exists(exports()));

    // A plain copy into the exports folder, named after the title; one progress event, at the end.
    const json copied = value_of(ipc.call("library_export", {{"id", id}}));
    // The title's ":" and "?" each become "-", and the source's ".MOV" is written in lower case.
    const fs::path copy_path = exports() / "Boss fight- round 2-.mov";
    EXPECT_EQ(fs::path(copied["path"].get<std::string>()), copy_path);
    EXPECT_EQ(copied["sizeBytes"], fs::file_size(copy_path));
    EXPECT_EQ(mode_of(exports()), fs::perms::owner_all) << "the exports are the user's alone";
    EXPECT_EQ(copied["width"], 160);
    EXPECT_EQ(copied["durationSeconds"], item["durationSeconds"]);
    std::vector<json> progress;
    for (const json& e : ipc.events())
        if (e["event"] == "plova://export-progress") progress.push_back(e["payload"]);
    // Comparing the whole list also rules out a second or an intermediate event for a plain copy.
    EXPECT_EQ(progress, (std::vector<json>{{{"id", id}, {"fraction", 1.0}}}));

    // Under a size: the name carries the size; the last event is 1.0.
    const json sized = value_of(ipc.call("library_export", {{"id", id}, {"targetBytes", 8000000}}));
    // The size label counts a megabyte as 1,000,000 bytes: 8000000 gives "8.0 MB", while 10000000
    // further down gives "10 MB" without a decimal. The extension is .mp4 although the source was
    // a .mov.
    EXPECT_EQ(fs::path(sized["path"].get<std::string>()), exports() / "Boss fight- round 2- (8.0 MB).mp4");
    // The target is an upper limit, so a smaller file is fine.
    EXPECT_LE(sized["sizeBytes"].get<std::uint64_t>(), 8000000u);
    const auto events = ipc.events();
    EXPECT_EQ(events.back()["payload"]["fraction"], 1.0);
    // "con" is a reserved device name on Windows, so the file name falls back to "clip".
    value_of(ipc.call("library_rename", {{"id", id}, {"title", "con"}}));
    EXPECT_EQ(
        fs::path(
            value_of(ipc.call("library_export", {{"id", id}, {"targetBytes", 10000000}}))["path"].get<std::string>())
            .filename(),
        "clip (10 MB).mp4");

    // The library's own files are never a destination, even when a save dialog named them; a failed
    // copy leaves no staging file.
    for (const fs::path& named :
         {fs::path(item["path"].get<std::string>()), library() / "library.json", home_ / "out/taken"})
        value_of(ipc.user_path("write", named));
    // The three paths were named for writing just above. Without that, the save dialog rule would
    // refuse them first and this rule would not be reached.
    const json same = invalid("Choose a different file than the original.");
    EXPECT_EQ(error_of(ipc.call("library_export", {{"id", id}, {"dest", item["path"]}})), same);
    EXPECT_EQ(error_of(ipc.call("library_export", {{"id", id}, {"dest", (library() / "library.json").string()}})),
              same);
    // A folder now stands where the export should go, so the destination passes the checks and the
    // copy itself fails, which gives "io" and not "invalid".
    fs::create_directories(home_ / "out/taken");
    EXPECT_EQ(error_of(ipc.call("library_export", {{"id", id}, {"dest", (home_ / "out/taken").string()}}))["code"],
              "io");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home_ / "out")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"taken"});
    // The failed exports have given back their jobs too.
    EXPECT_EQ(value_of(ipc.harness("state"))["uiJobs"], 0);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(DesktopIpc, ExportWritesOnlyWhereTheSaveDialogPointedOrIntoTheExportsFolder) {
    IpcClient& ipc = *ipc_;
    TempDir in("kivo-export-src");
    ASSERT_TRUE(testing::make_clip(in / "Source.mp4", 1.0));
    value_of(ipc.user_path("read", in / "Source.mp4"));
    const std::string id = value_of(ipc.call("library_import", {{"path", (in / "Source.mp4").string()}}))["id"];
    const fs::path victim = home_.write("victim.txt", "keep me");
    const fs::path picked = home_.write("picked.mp4", "picked, not named");
    value_of(ipc.user_path("read", picked));
    // Names the path before its parent folder exists; the folder is made on the next line so that
    // a missing parent cannot be the cause of a refusal beside it.
    value_of(ipc.user_path("write", home_ / "saved/named.mp4"));
    fs::create_directories(home_ / "saved");

    // Neither named in the save dialog nor a file of the exports folder: refused before anything is
    // written, plain copies and re-encodes alike; no folder is made.
    const json refused = invalid("Choose where to save the export in the save dialog.");
    const std::vector<fs::path> never = {
        victim,                        // an existing file is not replaced
        home_ / "new/deeper/out.mp4",  // missing parents are not made
        picked,                        // picked to be read, not named to be written
        home_ / "saved/./named.mp4",   // the named file by another spelling
        home_ / "saved/other.mp4",     // beside the named file
        exports() / "sub/out.mp4",     // below the exports folder, not in it
        exports() / "../victim.mp4",   // out of it
    };
    // Seven destinations, each as a plain copy (null counts as no target) and with a target size,
    // make fourteen refused calls.
    for (const fs::path& dest : never)
        for (const json& target : {json(nullptr), json(8000000)})
            EXPECT_EQ(
                error_of(ipc.call("library_export", {{"id", id}, {"targetBytes", target}, {"dest", dest.string()}})),
                refused)
                << dest << " " << target;
    EXPECT_EQ(testing::slurp(victim), "keep me");
    EXPECT_EQ(testing::slurp(picked), "picked, not named");
    // "new" is the topmost missing parent of new/deeper/out.mp4, so its absence shows that no part
    // of the path was made.
    EXPECT_FALSE(fs::exists(home_ / "new"));
    EXPECT_FALSE(fs::exists(exports()));
    std::vector<std::string> saved;
    for (const auto& entry : fs::directory_iterator(home_ / "saved")) saved.push_back(entry.path().filename());
    // An empty list means neither a staging file nor named.mp4 itself, which no call has asked for
    // by its exact spelling yet.
    EXPECT_EQ(saved, std::vector<std::string>{});
    EXPECT_EQ(value_of(ipc.harness("state"))["uiJobs"], 0);

    // The named file, and a file of the exports folder, are written.
    const json named =
        value_of(ipc.call("library_export", {{"id", id}, {"dest", (home_ / "saved/named.mp4").string()}}));
    // The fourteen refusals did not use up the save dialog's answer.
    EXPECT_EQ(fs::path(named["path"].get<std::string>()), home_ / "saved/named.mp4");
    EXPECT_EQ(named["sizeBytes"], fs::file_size(home_ / "saved/named.mp4"));
    // The save dialog's answer served that one export: it is not written again.
    const auto written = fs::last_write_time(home_ / "saved/named.mp4");
    EXPECT_EQ(
        error_of(ipc.call("library_export",
                          {{"id", id}, {"targetBytes", 8000000}, {"dest", (home_ / "saved/named.mp4").string()}})),
        refused);
    // The refused second export left the first result alone.
    EXPECT_EQ(fs::last_write_time(home_ / "saved/named.mp4"), written);
    fs::create_directories(exports());
    // Opens the folder to 0755 so that the check after the export can tell whether it was narrowed
    // to 0700 again.
    fs::permissions(exports(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    // No save dialog named this path; lying directly in the exports folder is enough.
    const json exported = value_of(
        ipc.call("library_export", {{"id", id}, {"targetBytes", 8000000}, {"dest", (exports() / "x.mp4").string()}}));
    EXPECT_EQ(fs::path(exported["path"].get<std::string>()), exports() / "x.mp4");
    EXPECT_TRUE(fs::exists(exports() / "x.mp4"));
    EXPECT_EQ(mode_of(exports()), fs::perms::owner_all) << "an open exports folder is closed";
    EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(DesktopIpc, ClipboardTakesLibraryAndExportedFilesOnly) {
    IpcClient& ipc = *ipc_;
    const fs::path file = home_.write("Videos/Kivo/clips/sub/a b.mp4", "bytes");
    EXPECT_EQ(value_of(ipc.call("clipboard_copy_file", {{"path", file.string()}})), json(nullptr));
    // The URI carries the resolved path, so links in the temporary folder's own path are followed
    // here too. The space becomes %20 and the slashes stay.
    const std::string file_uri = "file://" + fs::canonical(library()).string() + "/clips/sub/a%20b.mp4";
    EXPECT_EQ(clipboard("text/uri-list"), file_uri);

    const json outside = invalid("Only files in the library or exported by the app can be copied to the clipboard.");
    // "Videos/Kivo2" begins with the same text as "Videos/Kivo" but is another folder, so a plain
    // prefix comparison of the strings would let it through.
    const fs::path sibling = home_.write("Videos/Kivo2/x.mp4", "bytes");
    EXPECT_EQ(error_of(ipc.call("clipboard_copy_file", {{"path", sibling.string()}})), outside);
    // The link lies in the library but its target does not, and the target decides.
    fs::create_symlink(sibling, library() / "clips/link.mp4");
    EXPECT_EQ(error_of(ipc.call("clipboard_copy_file", {{"path", (library() / "clips/link.mp4").string()}})), outside);
    const json gone = invalid("That file no longer exists.");
    // A folder gets the same answer as a missing file.
    EXPECT_EQ(error_of(ipc.call("clipboard_copy_file", {{"path", (library() / "clips").string()}})), gone);
    EXPECT_EQ(error_of(ipc.call("clipboard_copy_file", {{"path", (library() / "clips/none.mp4").string()}})), gone);
    EXPECT_EQ(error_of(ipc.call("clipboard_copy_file", {{"path", ""}}))["code"], "io");

    // A link from outside into the library names the file it points to; exports are allowed too.
    fs::create_symlink(file, home_ / "into.mp4");
    EXPECT_EQ(value_of(ipc.call("clipboard_copy_file", {{"path", (home_ / "into.mp4").string()}})), json(nullptr));
    EXPECT_EQ(clipboard("text/uri-list"), file_uri);
    const fs::path exported = home_.write(".cache/io.kivo.app/exports/e[1].mp4", "bytes");
    EXPECT_EQ(value_of(ipc.call("clipboard_copy_file", {{"path", exported.string()}})), json(nullptr));
    // Brackets are percent-encoded as well: "[" is %5B and "]" is %5D.
    EXPECT_EQ(clipboard("text/uri-list"), "file://" + (home_ / ".cache/io.kivo.app/exports/e%5B1%5D.mp4").string());

    // Keys: as stored, and only when stored.
    EXPECT_EQ(error_of(ipc.call("kivo_copy_key", {{"targetId", "nobody"}})),
              invalid("No Kivo key is stored on this computer."));
    // The id is trimmed before it is checked, so blanks alone count as missing, and " srv " below
    // finds the key stored for "srv".
    EXPECT_EQ(error_of(ipc.call("kivo_copy_key", {{"targetId", "  "}})), invalid("Missing upload target id."));
    // Stored from the test process; the harness then finds it through the shared keyring session.
    ASSERT_TRUE(set_target_secret("srv", "the-account-key").ok());
    EXPECT_EQ(value_of(ipc.call("kivo_copy_key", {{"targetId", " srv "}})), json(nullptr));
    // A key is offered as text, so it is asked for as UTF8_STRING and not as a file list.
    EXPECT_EQ(clipboard("UTF8_STRING"), "the-account-key");
    EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(DesktopIpc, OpenLinkTakesWebLinksOnly) {
    IpcClient& ipc = *ipc_;
    const std::string exact = "https://example.com/" + std::string(2048 - 20, 'a');
    ASSERT_EQ(exact.size(), 2048u);
    // Covers the scheme (upper case, other schemes, none) and characters inside the link: a bar, a
    // space, a tab, a no-break space and a control character.
    const std::vector<std::string> refused = {"HTTPS://x",    "ftp://x",   "https://a|b",      "https://a b",
                                              "https://a\tb", exact + "a", "https://a\u00a0b", "https://a\u0085b",
                                              "javascript:x", ""};
    for (const auto& url : refused)
        EXPECT_EQ(error_of(ipc.call("open_link", {{"url", url}})), invalid("That is not a web link.")) << url;
    // Blanks and line breaks around the link are trimmed. Braces, a backslash and a non-ASCII
    // letter inside it pass unchanged, and so does a scheme with nothing after it.
    for (const std::string& url : std::vector<std::string>{" \n https://example.com/{x}\\é \t", exact, "http://"})
        EXPECT_EQ(value_of(ipc.call("open_link", {{"url", url}})), json(nullptr)) << url;
    // The opener writes its lines on its own time, so the test waits for three of them and sorts,
    // as their order is not fixed.
    auto opened = wait_for_lines(opened_, 3);
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"http://", exact, "https://example.com/{x}\\é"}));
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace kivo
