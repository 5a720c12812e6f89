// The Library view's commands through kivo-ipc over a real application state with the real FFmpeg:
// listing order, renames with the title pushed to a loopback sharing server (real keyring),
// deletes, reveals through a recording opener, thumbnails, trims and imports (a full disk too).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/desktop/secrets/keyring.hpp"
#include "core/base/error.hpp"
#include "testing/app_fixture.hpp"
#include "testing/ipc_client.hpp"
#include "testing/keyring_session.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/program_home.hpp"
#include "testing/python_peer.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;
using testing::invalid;
using testing::IpcClient;
using testing::names_in;
using testing::slurp;
using testing::TempDir;
using testing::value_of;
using testing::wait_for_lines;

// Counts copies of the unit, not bytes: repeat("é", 201) is 201 characters in 402 bytes, which
// lets the title tests tell a character limit from a byte limit. A count of zero or less gives an
// empty string.
std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Registered during static initialisation, so the environment is set up before the first test
// runs. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::KeyringEnvironment);

// The ids differ only in their last three letters, so they compare as kOld < kTwin < kNew. The
// listing test relies on this to break a tie between equal creation times.
constexpr const char* kOld = "01J00000000000000000000AAA";
constexpr const char* kTwin = "01J00000000000000000000BBB";
constexpr const char* kNew = "01J00000000000000000000CCC";

// Each test gets a new fixture and so its own temporary home. The tests write the settings and
// library.json first and call start() last, so the program finds both in place when it comes up.
class LibraryIpc : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on without a
    // keyring session.
    void SetUp() override { ASSERT_TRUE(testing::KeyringEnvironment::session()); }

    // Keeps the library inside the temporary home. With the default argument no sharing target is
    // configured, which is what makes an upload record in the index point at nothing.
    void write_settings(const json& targets = json::array()) {
        testing::write_settings(
            home_.path(),
            json{{"libraryDir", library().string()}, {"systemAudio", false}, {"targets", targets}}.dump());
    }

    void start(bool with_opener = true) {
        IpcClient::Options options = testing::harness_options(home_);
        if (with_opener) {
            // An opener that only writes down what it was asked to open.
            opened_ = testing::add_recording_opener(home_, options);
        } else {
            // A PATH that holds no opener at all.
            fs::create_directories(home_.path() / "no-opener");
            options.env.emplace_back("PATH", (home_.path() / "no-opener").string());
        }
        ipc_.emplace(options);
        ASSERT_TRUE(ipc_->ok()) << ipc_->start_error();
    }

    fs::path library() const { return home_.path() / "Videos" / "Kivo"; }

    // An index entry whose media file exists (its bytes are no video: the commands here never read it).
    json entry(const std::string& id, const std::string& created_at, json uploads = json::array()) {
        // The content is 11 bytes long, matching the sizeBytes of 11 in the entry below; change
        // the two together.
        const fs::path file = home_.write("Videos/Kivo/clips/" + id + ".mp4", "not a video");
        return json{{"id", id},
                    {"kind", "clip"},
                    {"title", "Clip " + id},
                    {"path", file.string()},
                    {"createdAt", created_at},
                    {"durationSeconds", 2.0},
                    {"sizeBytes", 11},
                    {"width", 160},
                    {"height", 120},
                    {"hasAudio", false},
                    {"thumbnail", nullptr},
                    {"uploads", uploads}};
    }

    // Members are destroyed in reverse order, so ipc_ goes before home_ and the client never
    // outlives the directory it works in.
    TempDir home_{"kivo-library-ipc"};
    fs::path opened_;
    // Optional because the client can be built only in start(), once the options are complete.
    std::optional<IpcClient> ipc_;
};

TEST_F(LibraryIpc, ListRenameDeleteAndReveal) {
    write_settings();
    const json upload = {{"target", "nowhere"}, {"url", "https://x/1"}, {"uploadedAt", "2024-05-01T10:00:00Z"}};
    // The items are stored as old, new, twin. The expected listing is new, twin, old, so neither
    // the stored order nor its reverse would pass by chance.
    home_.write("Videos/Kivo/library.json",
                json{{"version", 1},
                     {"items", json::array({entry(kOld, "2024-05-01T10:00:00Z"), entry(kNew, "2024-05-02T08:00:00Z"),
                                            entry(kTwin, "2024-05-01T10:00:00Z", json::array({upload}))})}}
                    .dump());
    start();
    IpcClient& ipc = *ipc_;

    // Newest first; the same createdAt lists the greater id first.
    std::vector<std::string> order;
    for (const json& item : value_of(ipc.call("library_list"))) order.push_back(item["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{kNew, kTwin, kOld}));

    const json too_long = invalid("Titles must be 1 to 200 characters.");
    // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks for this
    // title to count as empty.
    EXPECT_EQ(error_of(ipc.call("library_rename", {{"id", kOld}, {"title", " \t\u3000 "}})), too_long);
    EXPECT_EQ(error_of(ipc.call("library_rename", {{"id", kOld}, {"title", repeat("é", 201)}})), too_long);
    EXPECT_EQ(error_of(ipc.call("library_rename", {{"id", "01J00000000000000000000ZZZ"}, {"title", "x"}})),
              invalid("That library item no longer exists."));
    // The title sent is 203 characters with its blanks and 400 bytes of UTF-8 without them.
    // Accepting it shows that trimming comes before the length check and that the limit counts
    // characters.
    const json renamed = value_of(ipc.call("library_rename", {{"id", kOld}, {"title", "  " + repeat("é", 200) + " "}}));
    EXPECT_EQ(renamed["title"], repeat("é", 200));
    EXPECT_NE(slurp(library() / "library.json").find(repeat("é", 200)), std::string::npos);
    // An upload to a target that is not set up starts nothing; the rename still answers.
    EXPECT_EQ(value_of(ipc.call("library_rename", {{"id", kTwin}, {"title", "Twin"}}))["uploads"].size(), 1u);

    // Reveal opens the folder holding the file; a vanished file is refused before anything opens.
    EXPECT_EQ(value_of(ipc.call("library_reveal", {{"id", kNew}})), json(nullptr));
    EXPECT_EQ(wait_for_lines(opened_, 1), std::vector<std::string>{(library() / "clips").string()});
    // Only the media file goes; the index entry stays. That is why the list still has two items,
    // kNew and kTwin, after kOld is deleted.
    fs::remove(library() / "clips" / (std::string(kTwin) + ".mp4"));
    EXPECT_EQ(error_of(ipc.call("library_reveal", {{"id", kTwin}})), invalid("The file is no longer on disk."));

    // Delete moves the file to the trash and the item out of the index.
    EXPECT_EQ(value_of(ipc.call("library_delete", {{"id", kOld}})), json(nullptr));
    EXPECT_FALSE(fs::exists(library() / "clips" / (std::string(kOld) + ".mp4")));
    EXPECT_EQ(names_in(home_ / ".local/share/Trash/files"), std::vector<std::string>{std::string(kOld) + ".mp4"});
    EXPECT_EQ(error_of(ipc.call("library_rename", {{"id", kOld}, {"title", "x"}})),
              invalid("That library item no longer exists."));
    EXPECT_EQ(error_of(ipc.call("library_delete", {{"id", kOld}})), invalid("That library item no longer exists."));
    EXPECT_EQ(value_of(ipc.call("library_list")).size(), 2u);

    // Events go out through the event pump, so they can trail the answers: wait for them.
    const auto count_changes = [&ipc] {
        const auto events = ipc.events();
        return std::count_if(events.begin(), events.end(),
                             [](const json& e) { return e["payload"].value("type", "") == "libraryChanged"; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Leaves as soon as the third event is in; the deadline only bounds how long a failing run
    // takes.
    while (count_changes() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto changes = count_changes();
    // The refused renames and the refused second delete must stay silent too, otherwise the count
    // would pass three.
    EXPECT_EQ(changes, 3);  // two renames and the delete; lists and reveals announce nothing
    EXPECT_EQ(ipc.finish(), 0);
    // Still one line after the program has ended: the refused reveal of kTwin never reached the
    // opener.
    EXPECT_EQ(wait_for_lines(opened_, 1).size(), 1u);
}

// Without a desktop opener the system's own text stays, and the hint says what is missing (the
// clip is not gone); the file is still where it was.
TEST_F(LibraryIpc, RevealWithoutAnOpenerSaysWhatIsMissing) {
    write_settings();
    home_.write("Videos/Kivo/library.json",
                json{{"version", 1}, {"items", json::array({entry(kNew, "2024-05-02T08:00:00Z")})}}.dump());
    start(false);
    EXPECT_EQ(
        error_of(ipc_->call("library_reveal", {{"id", kNew}})),
        (json{{"code", "io"}, {"message", "No such file or directory (os error 2) " + std::string(kHintNoOpener)}}));
    EXPECT_TRUE(fs::exists(library() / "clips" / (std::string(kNew) + ".mp4")));
    // Opening a link needs an opener just as a reveal does, so it has to fail with the same system
    // text and the same hint.
    EXPECT_EQ(error_of(ipc_->call("open_link", {{"url", "https://example.com/a"}}))["message"],
              "No such file or directory (os error 2) " + std::string(kHintNoOpener));
}

TEST_F(LibraryIpc, ARenamePushesTheTitleToTheServerCopyOnly) {
    TempDir store("kivo-server");
    std::string error;
    auto server = testing::PythonPeer::start("fake_sharing_server.py", {"--store", store.path().string()}, error);
    ASSERT_TRUE(server) << error;
    // The secrets are stored under the same ids the targets carry in the settings below, and
    // before start(), so they are there when the rename needs them.
    ASSERT_TRUE(set_target_secret("srv", "account-key").ok());
    ASSERT_TRUE(set_target_secret("s3t", "s3-secret").ok());
    // The server's base URL is given a trailing slash on purpose: the path checked below starts
    // with a single "/v1", so the slash must not be doubled when the two are joined.
    write_settings(
        json::array({{{"kind", "s3"},
                      {"id", "s3t"},
                      {"label", "Bucket"},
                      {"endpoint", "http://127.0.0.1:9"},
                      {"region", "us-east-1"},
                      {"bucket", "b"},
                      {"accessKey", "AK"},
                      {"publicBaseUrl", "http://127.0.0.1:9/b"},
                      {"prefix", ""},
                      {"pathStyle", true}},
                     {{"kind", "fennoWick"}, {"id", "srv"}, {"label", "Server"}, {"baseUrl", server->base() + "/"}}}));
    // Without a remote id the key is left out of the record altogether rather than written as
    // null.
    auto record = [](const char* target, std::optional<std::string> remote) {
        json r = {{"target", target},
                  {"url", "https://share/" + std::string(target)},
                  {"uploadedAt", "2024-05-01T10:00:00Z"}};
        if (remote) r["remoteId"] = *remote;
        return r;
    };
    // Only the last record qualifies. Two records share the target "srv", so the choice has to be
    // made for each record and not for each target. The space and the slash in "clip 1/a" force
    // percent-encoding; an unescaped slash would split the id into two path segments.
    const json uploads = json::array({record("s3t", "clips/a.mp4"), record("removed", "gone-1"),
                                      record("srv", std::nullopt), record("srv", "clip 1/a")});
    home_.write("Videos/Kivo/library.json",
                json{{"version", 1}, {"items", json::array({entry(kOld, "2024-05-01T10:00:00Z", uploads)})}}.dump());
    start();
    IpcClient& ipc = *ipc_;

    // 170 characters lie between the two limits at work: within the 200 allowed for a local title,
    // but above the 160 sent to the server. The local title must therefore stay whole while the
    // pushed one is cut.
    const std::string title = repeat("ü", 170);
    EXPECT_EQ(value_of(ipc.call("library_rename", {{"id", kOld}, {"title", " " + title + "\n"}}))["title"], title);
    const auto lines = wait_for_lines(store / "requests.jsonl", 1);
    ASSERT_EQ(lines.size(), 1u);
    const json request = json::parse(lines[0]);
    EXPECT_EQ(request["method"], "PATCH");
    EXPECT_EQ(request["path"], "/v1/clips/clip%201%2Fa");
    EXPECT_EQ(request["signed"], true);
    // The server logs the body bytes as latin-1 text: turn each character back into its byte.
    std::string raw;
    const std::string logged = request["body"];
    // Undoes one layer of UTF-8. For "ü" the body bytes are C3 BC; logged as two latin-1
    // characters they arrive here as C3 83 C2 BC. The first pair gives (03 << 6) | 03 = C3, the
    // second (02 << 6) | 3C = BC.
    for (std::size_t i = 0; i < logged.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(logged[i]);
        // ASCII bytes pass through unchanged. The test for the last byte keeps the ++i below from
        // reading past the end of a truncated pair.
        if (b < 0x80 || i + 1 == logged.size()) {
            raw += static_cast<char>(b);
        } else {
            raw += static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(logged[++i]) & 0x3F));
        }
    }
    EXPECT_EQ(json::parse(raw), json({{"title", repeat("ü", 160)}}));
    // Nothing else reaches the server (the S3 record, the removed target, the record without an id).
    EXPECT_EQ(value_of(ipc.call("library_list")).size(), 1u);
    // The program is ended before the log is counted again, so a late second request from it would
    // show up.
    EXPECT_EQ(ipc.finish(), 0);
    EXPECT_EQ(wait_for_lines(store / "requests.jsonl", 1).size(), 1u);
}

TEST_F(LibraryIpc, ImportsThumbnailsAndTrims) {
    write_settings();
    TempDir in("kivo-import-src");
    // The upper-case extension is deliberate: the imported copy is expected to end in ".mov".
    ASSERT_TRUE(testing::make_clip(in / "Holiday.MOV", 2.0));
    // The same video without an extension: its copy must fall back to ".mp4" and take the whole
    // file name as its title.
    fs::copy_file(in / "Holiday.MOV", in / "notes");
    // The stem is three spaces, which trims to nothing, so the import has to make up a title of
    // its own.
    fs::copy_file(in / "Holiday.MOV", in / "   .mkv");
    in.write("readme.txt", "no video here");
    fs::create_directories(in / "folder.mp4");
    start();
    IpcClient& ipc = *ipc_;
    // All six names are handed over, even the folder and the missing file. Otherwise they would be
    // refused for not having been picked, and the checks of the file itself would not be reached.
    for (const char* name : {"Holiday.MOV", "notes", "   .mkv", "readme.txt", "folder.mp4", "missing.mp4"})
        value_of(ipc.user_path("read", in / name));

    const json holiday = value_of(ipc.call("library_import", {{"path", (in / "Holiday.MOV").string()}}));
    EXPECT_EQ(holiday["kind"], "import");
    EXPECT_EQ(holiday["title"], "Holiday");
    EXPECT_EQ(fs::path(holiday["path"].get<std::string>()),
              library() / "imports" / (holiday["id"].get<std::string>() + ".mov"));
    EXPECT_EQ(holiday["width"], 160);
    // An import copies: the user's own file must still be there.
    EXPECT_TRUE(fs::exists(in / "Holiday.MOV"));

    const json notes = value_of(ipc.call("library_import", {{"path", (in / "notes").string()}}));
    EXPECT_EQ(notes["title"], "notes");
    EXPECT_EQ(fs::path(notes["path"].get<std::string>()).extension(), ".mp4");
    const json blank = value_of(ipc.call("library_import", {{"path", (in / "   .mkv").string()}}));
    // rfind with position 0 can match only at the start, so this is a "starts with" check; the
    // rest of the title is left open.
    EXPECT_EQ(blank["title"].get<std::string>().rfind("Import ", 0), 0u) << blank["title"];
    EXPECT_EQ(fs::path(blank["path"].get<std::string>()).extension(), ".mkv");

    const json choose = invalid("Choose a video file to import.");
    EXPECT_EQ(error_of(ipc.call("library_import", {{"path", (in / "folder.mp4").string()}})), choose);
    EXPECT_EQ(error_of(ipc.call("library_import", {{"path", (in / "missing.mp4").string()}})), choose);
    EXPECT_EQ(error_of(ipc.call("library_import", {{"path", ""}})), choose);
    // A readable file that is no video gets past the file check and fails in FFmpeg, so the error
    // has another code. Only the code is compared, not the message.
    EXPECT_EQ(error_of(ipc.call("library_import", {{"path", (in / "readme.txt").string()}}))["code"], "ffmpeg");
    // Three imports succeeded: Holiday, notes and the blank name. A fourth file would be a
    // leftover of the failed readme.txt.
    EXPECT_EQ(names_in(library() / "imports").size(), 3u);

    // A new thumbnail; for an item deleted meanwhile, the item is gone.
    const std::string id = holiday["id"];
    // Removed first, so that the file found below can only be one the thumbnail call wrote.
    fs::remove(library() / "thumbs" / (id + ".jpg"));
    const json thumbed = value_of(ipc.call("library_thumbnail", {{"id", id}}));
    EXPECT_EQ(fs::path(thumbed["thumbnail"].get<std::string>()), library() / "thumbs" / (id + ".jpg"));
    EXPECT_TRUE(fs::exists(library() / "thumbs" / (id + ".jpg")));

    // Trims make a new clip titled after the source; a bad range is refused and leaves no page job.
    const json trimmed =
        value_of(ipc.call("library_trim", {{"id", id}, {"start", 0.2}, {"end", 1.4}, {"precise", false}}));
    EXPECT_EQ(trimmed["kind"], "clip");
    EXPECT_EQ(trimmed["title"], "Holiday (trim)");
    EXPECT_TRUE(fs::exists(trimmed["path"].get<std::string>()));
    // Equal ends are the boundary case: 5 < 5 is false, so an empty range is refused like a
    // reversed one.
    EXPECT_EQ(error_of(ipc.call("library_trim", {{"id", id}, {"start", 5}, {"end", 5}, {"precise", false}})),
              invalid("The trim range must have start < end."));
    EXPECT_EQ(error_of(ipc.call("library_trim",
                                {{"id", "01J00000000000000000000ZZZ"}, {"start", 0}, {"end", 1}, {"precise", false}})),
              invalid("That library item no longer exists."));
    // One trim succeeded and two were refused; a job left open by any of the three would keep this
    // above zero.
    EXPECT_EQ(value_of(ipc.harness("state"))["uiJobs"], 0);

    EXPECT_EQ(value_of(ipc.call("library_delete", {{"id", id}})), json(nullptr));
    EXPECT_EQ(error_of(ipc.call("library_thumbnail", {{"id", id}})), invalid("That library item no longer exists."));
    EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(LibraryIpc, AnImportReadsOnlyAFileTheUserPickedOrDropped) {
    write_settings();
    TempDir in("kivo-import-src");
    ASSERT_TRUE(testing::make_clip(in / "Picked.mp4", 1.0));
    // Has to exist for "sub/../Picked.mp4" to resolve, so that path is refused for its spelling
    // and not as a missing file.
    fs::create_directories(in / "sub");
    start();
    IpcClient& ipc = *ipc_;
    // Handed over for writing before the file exists, as a save dialog would do. The copy then
    // makes it a real video, which leaves the kind of use as the only ground for refusal.
    value_of(ipc.user_path("write", in / "Named.mp4"));
    fs::copy_file(in / "Picked.mp4", in / "Named.mp4");
    value_of(ipc.user_path("read", in / "Picked.mp4"));

    // Never handed over, handed over only to be written, or the picked file by another spelling.
    const json refused = invalid("Choose the video to import in the import dialog, or drop it on the window.");
    for (const fs::path& path : {in / "Never.mp4", in / "Named.mp4", in / "sub/../Picked.mp4", in / "./Picked.mp4"}) {
        // Only Never.mp4 is missing at this point and gets a copy; the other three paths already
        // lead to existing files.
        if (!fs::exists(path)) fs::copy_file(in / "Picked.mp4", path);
        EXPECT_EQ(error_of(ipc.call("library_import", {{"path", path.string()}})), refused) << path;
    }
    EXPECT_EQ(names_in(library() / "imports"), std::vector<std::string>{});
    EXPECT_EQ(value_of(ipc.call("library_list")), json::array());

    // Succeeds after four refusals, so a refused attempt does not use up the pick.
    const json item = value_of(ipc.call("library_import", {{"path", (in / "Picked.mp4").string()}}));
    EXPECT_EQ(item["title"], "Picked");
    EXPECT_EQ(names_in(library() / "imports").size(), 1u);
    // The pick served that one import.
    EXPECT_EQ(error_of(ipc.call("library_import", {{"path", (in / "Picked.mp4").string()}})), refused);
    EXPECT_EQ(names_in(library() / "imports").size(), 1u);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(LibraryIpc, ThumbnailsAskedTogetherRunSideBySideOnePerProcessor) {
    // A stand-in FFmpeg: it answers the tool probe, and each thumbnail run notes how many runs are
    // under way as it starts, then holds until the test releases it.
    const fs::path runs = home_ / "runs";
    const fs::path counts = home_ / "counts.log";
    const fs::path release = home_ / "release";
    fs::create_directories(runs);
    // Each run marks itself with a file named after its process id, then logs the number of marks,
    // its own included. The "for last" loop leaves the final argument, the output path, in $last.
    // The mark is removed before the script exits, so a run started in its place does not count
    // it.
    const fs::path ffmpeg = home_.write("bin/ffmpeg",
                                        "#!/bin/sh\n"
                                        "case \"$2\" in -version) echo 'ffmpeg version 9.9-stand-in'; exit 0;; "
                                        "-encoders|-devices|-filters) exit 0;; esac\n"
                                        "touch '" +
                                            runs.string() +
                                            "'/$$\n"
                                            "ls '" +
                                            runs.string() + "' | wc -l >> '" + counts.string() +
                                            "'\n"
                                            "while [ ! -e '" +
                                            release.string() +
                                            "' ]; do sleep 0.05; done\n"
                                            "for last; do :; done\n"
                                            "printf 'still' > \"$last\"\n"
                                            "rm '" +
                                            runs.string() + "'/$$\n");
    ::chmod(ffmpeg.c_str(), 0755);
    testing::write_settings(
        home_.path(),
        json{{"libraryDir", library().string()}, {"systemAudio", false}, {"ffmpegPath", ffmpeg.string()}}.dump());
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. Asking
    // for two more than that guarantees waiting calls: with 4 processors 6 are asked, 4 run and 2
    // wait.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const unsigned asked = processors + 2;
    json items = json::array();
    std::vector<std::string> ids;
    for (unsigned i = 0; i < asked; ++i) {
        // Padding to three digits keeps the ids equally long: 0 becomes 000 and 12 becomes 012.
        ids.push_back(fmt::format("01J00000000000000000000{:03}", i));
        items.push_back(entry(ids.back(), "2024-05-01T10:00:00Z"));
    }
    home_.write("Videos/Kivo/library.json", json{{"version", 1}, {"items", items}}.dump());
    start();
    IpcClient& ipc = *ipc_;

    std::vector<std::string> calls;
    // send returns without waiting for the answer, so all requests are pending at once. With call
    // the first would block until the release file exists, which is created only further down.
    for (const std::string& id : ids) calls.push_back(ipc.send("library_thumbnail", {{"id", id}}));
    auto running = [&] { return names_in(runs).size(); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (running() < processors && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(running(), processors);
    // Time for any run beyond the bound to start, were there no bound.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(running(), processors);
    // Every held run polls for this file, and runs that start later find it already there and pass
    // straight through.
    home_.write("release", "");
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const json item = value_of(ipc.wait(calls[i]));
        EXPECT_EQ(fs::path(item["thumbnail"].get<std::string>()), library() / "thumbs" / (ids[i] + ".jpg"));
    }
    // One line was logged per run, so the size shows that each request ran FFmpeg once. The
    // maximum also covers the runs that started after the release, which the two checks above
    // could not see.
    std::vector<unsigned> seen;
    std::istringstream lines(slurp(counts));
    for (unsigned n = 0; lines >> n;) seen.push_back(n);
    EXPECT_EQ(seen.size(), asked);
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), processors);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(LibraryIpc, AnImportOntoAFullDiskLeavesNothing) {
    // The full disk is a small tmpfs mounted in a private namespace, so the test fails with the
    // reason where such a namespace cannot be had.
    ASSERT_FALSE(testing::mount_namespace_unavailable().has_value()) << *testing::mount_namespace_unavailable();
    write_settings();
    TempDir in("kivo-import-src");
    ASSERT_TRUE(testing::make_clip(in / "Big.mp4", 4.0));
    // The mount point must exist before the tmpfs can be placed on it.
    fs::create_directories(library() / "imports");
    testing::SandboxOptions options;
    options.tmpfs_at = library() / "imports";
    // Meant to be far smaller than the four-second clip, so that the copy runs out of space
    // partway.
    options.tmpfs_bytes = 8192;
    // Both requests are written in advance because the harness reads this file as its standard
    // input: first the pick, which the import needs, then the import under id 1. The end of the
    // file ends the session.
    const fs::path input = home_.write(
        "input.jsonl",
        json{{"id", 0}, {"harness", "userPath"}, {"use", "read"}, {"path", (in / "Big.mp4").string()}}.dump() + "\n" +
            json{{"id", 1}, {"cmd", "library_import"}, {"args", {{"path", (in / "Big.mp4").string()}}}}.dump() + "\n");
    const fs::path output = home_ / "output.jsonl";
    // The harness runs inside the private mount namespace; the step itself starts no threads, so
    // it starts the harness with a plain fork and exec.
    const auto result = testing::run_sandboxed(options, [&]() -> std::string {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in_fd = ::open(input.c_str(), O_RDONLY);
            const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit leaves without running the parent's exit handlers or flushing its copied
            // buffers. The codes 120 and 121 tell a failed redirection from a failed exec when
            // they come back as "code".
            if (in_fd < 0 || out_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) ::_exit(120);
            ::unsetenv("DISPLAY");
            ::setenv("KIVO_NO_AUDIO_DEVICES", "1", 1);
            ::execl(KIVO_IPC_PROGRAM, KIVO_IPC_PROGRAM, "--home", home_.path().c_str(), nullptr);
            ::_exit(121);
        }
        int status = 0;
        // waitpid can be interrupted by a signal; without the retry the status would be read
        // before the child has ended.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        json answer;
        std::ifstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            // Parsing without exceptions turns a malformed line into a value that is not an
            // object, which is skipped. Lines without an id read as 0, so only the answer to the
            // import is kept.
            const json parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("id", 0) == 1) answer = parsed;
        }
        // The folder has to be listed in here: the tmpfs is visible only inside the namespace, and
        // outside it the same path shows the empty directory beneath. A child killed by a signal
        // is reported as -1.
        return json{{"answer", answer},
                    {"code", WIFEXITED(status) ? WEXITSTATUS(status) : -1},
                    {"left", names_in(library() / "imports")}}
            .dump();
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    const json out = json::parse(result.output);
    EXPECT_EQ(out["answer"]["error"]["code"], "io") << out.dump();
    EXPECT_EQ(out["left"], json::array());
    // A failed import is an ordinary answer, so the program itself must still end normally.
    EXPECT_EQ(out["code"], 0);
}

}  // namespace
}  // namespace kivo
