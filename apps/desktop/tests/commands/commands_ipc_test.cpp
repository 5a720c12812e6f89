// The command surface driven from outside through kivo-ipc, over a real application state: name
// matching, argument decoding, the settings, tools and source commands, and capture on a private X
// server with the real FFmpeg.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/settings/settings.hpp"
#include "core/share/s3.hpp"
#include "testing/app_fixture.hpp"
#include "testing/ipc_client.hpp"
#include "testing/program_home.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;
using testing::harness_options;
using testing::IpcClient;
using testing::slurp;
using testing::TempDir;
using testing::value_of;

// Names have to match exactly: a capital letter, a trailing space, a missing letter and an extra
// letter each make an unknown command. The error is a plain string and not an object with a code.
TEST(CommandsIpc, UnknownNamesAreRefusedByTheShellText) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    for (const char* name : {"Get_status", "get_status ", "get_statu", "get_statuss"})
        EXPECT_EQ(error_of(ipc.call(name)), json(std::string("Command ") + name + " not found")) << name;
    // The refusals leave the harness able to answer the real name.
    EXPECT_EQ(value_of(ipc.call("get_status"))["capturing"], false);
    EXPECT_EQ(ipc.finish(), 0);
}

// Each case gives save_clip or another command arguments of a certain shape and looks at which
// error comes back. A decoding error is a text that names the argument and the command, while an
// error from the command itself is an object with a code.
TEST(CommandsIpc, ArgumentsAreDecodedBeforeAnyWork) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    // Nothing is being captured here, so save_clip can only end in this error once its arguments
    // have been accepted. Seeing it proves that decoding passed.
    const json not_capturing = {{"code", "notCapturing"}};
    struct Case {
        const char* what;
        std::string cmd;
        json args;
        json error;  // a plain text, or an object compared by its code
    };
    // The texts are compared in full, so the wording for each wrong type is part of what is kept.
    // Null counts as absent for the optional "seconds" but is a wrong type for the required "id".
    // A key in another case, or an array in place of the object, is simply not seen, and the
    // command runs with its defaults.
    const std::vector<Case> cases = {
        {"seconds as text",
         "save_clip",
         {{"seconds", "x"}},
         "invalid args `seconds` for command `save_clip`: invalid type: string \"x\", expected u32"},
        {"negative seconds",
         "save_clip",
         {{"seconds", -1}},
         "invalid args `seconds` for command `save_clip`: invalid value: integer `-1`, expected u32"},
        {"fractional seconds",
         "save_clip",
         {{"seconds", 1.5}},
         "invalid args `seconds` for command `save_clip`: invalid type: floating point `1.5`, expected u32"},
        {"a display that is no text",
         "save_clip",
         {{"displays", json::array({1})}},
         "invalid args `displays` for command `save_clip`: invalid type: integer `1`, expected a string"},
        {"null seconds is absent", "save_clip", {{"seconds", nullptr}}, not_capturing},
        {"keys are case-sensitive", "save_clip", {{"Seconds", "x"}}, not_capturing},
        {"an array holds no keys", "save_clip", json::array({"x"}), not_capturing},
        {"an empty display list", "save_clip", {{"displays", json::array()}}, not_capturing},
        {"missing required key", "capture_preview", json::object(),
         "invalid args `maxWidth` for command `capture_preview`: command capture_preview missing required key "
         "maxWidth"},
        {"null for a required key",
         "window_preview",
         {{"id", nullptr}, {"maxWidth", 10}},
         "invalid args `id` for command `window_preview`: invalid type: null, expected a string"},
        {"settings of the wrong type",
         "update_settings",
         {{"settings", {{"fps", "fast"}}}},
         "invalid args `settings` for command `update_settings`: invalid type: string \"fast\", expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json error = error_of(ipc.call(c.cmd, c.args));
        // The form of the expected error picks the comparison: an object is matched by its code
        // alone, a string word for word. value() with a default keeps a plain-text error from
        // throwing when it is asked for a code.
        if (c.error.is_object())
            EXPECT_EQ(error.value("code", ""), c.error["code"]) << error.dump();
        else
            EXPECT_EQ(error, c.error);
    }
    // A raw byte payload has no keys, for optional arguments too; commands without arguments do not look.
    EXPECT_EQ(error_of(ipc.wait(ipc.send_bytes("save_clip", "AAEC"))),
              "invalid args `seconds` for command `save_clip`: command save_clip expected a value for key seconds "
              "but the IPC call used a bytes payload");
    // get_status takes no arguments, so the same kind of payload does not disturb it.
    EXPECT_EQ(value_of(ipc.wait(ipc.send_bytes("get_status", "AAEC")))["recording"], false);
    // No settings file was written by the refused update.
    EXPECT_FALSE(fs::exists(testing::settings_path(home.path())));
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(CommandsIpc, APayloadNestedTooDeepIsRefusedAndTheHarnessLivesOn) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    // 100000 opening brackets followed by as many closing ones make valid but extremely deep JSON,
    // far above the limit of 256.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Written as a raw line with an id of its own, which is then used to wait for the answer. The
    // refusal still carries that id, so the caller is not left waiting.
    ipc.send_line("{\"id\":\"deep\",\"cmd\":\"save_clip\",\"args\":{\"displays\":" + deep + "}}");
    EXPECT_EQ(error_of(ipc.wait("deep")), "invalid IPC message: arguments nested more than 256 deep");
    // Within the limit the arguments are read as usual.
    const std::string nested = std::string(200, '[') + std::string(200, ']');
    ipc.send_line("{\"id\":\"nested\",\"cmd\":\"save_clip\",\"args\":{\"displays\":" + nested + "}}");
    // With 200 levels the message is accepted and the ordinary decoding takes over. The first
    // entry of "displays" is itself a list, hence "sequence" where a string was expected.
    EXPECT_EQ(error_of(ipc.wait("nested")),
              "invalid args `displays` for command `save_clip`: invalid type: sequence, expected a string");
    EXPECT_EQ(value_of(ipc.call("get_status"))["capturing"], false);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(CommandsIpc, WithoutStateEveryCommandNamesTheMissingState) {
    IpcClient::Options options;
    // Starts the harness without registering an application state, so no home folder is needed
    // either.
    options.no_state = true;
    IpcClient ipc(options);
    EXPECT_EQ(error_of(ipc.call("get_status")),
              "command get_status needs the application state `state`, which has not been registered");
    // A command that would start real work gives the same answer as one that only reads, so the
    // state is looked for before the command does anything.
    EXPECT_EQ(error_of(ipc.call("start_capture")),
              "command start_capture needs the application state `state`, which has not been registered");
    // The harness's own requests do not depend on the state and still work.
    EXPECT_EQ(value_of(ipc.harness("echo", {{"args", {{"a", 1}}}})), json({{"a", 1}}));
    EXPECT_EQ(ipc.finish(), 0);
}

// Sends four requests without waiting, then a barrier, then an echo. Answers can otherwise come
// back in an order of their own, so the barrier is what makes the echo come after the four.
TEST(CommandsIpc, ABarrierWaitsForEveryEarlierAnswer) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(ipc.send("refresh_tools"));
    ipc.send_line(R"({"barrier":true})");
    const json echo = ipc.harness("echo", {{"args", "after"}});
    EXPECT_EQ(value_of(echo), "after");
    // Taken once the echo has arrived. If the echo is the last line, an answer found for each of
    // the four ids must have come before it.
    const auto lines = ipc.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["value"], "after");
    for (const auto& id : ids)
        EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const json& l) { return l.value("id", "") == id; }),
                  lines.end())
            << id << " was not answered before the echo";
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(CommandsIpc, SettingsAreSavedAppliedAndTheirMediaFoldersGranted) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    const fs::path library = home.path() / "media";
    // The update below names this folder, and a library folder that no dialog returned would be
    // refused.
    value_of(ipc.user_path("folder", library));  // picked in the folder dialog
    const json settings = value_of(ipc.call(
        "update_settings", {{"settings", {{"libraryDir", library.string()}, {"clipSeconds", 20}, {"fps", 30}}}}));
    EXPECT_EQ(settings["clipSeconds"], 20);
    EXPECT_EQ(settings["fps"], 30);
    EXPECT_EQ(settings["bufferSeconds"], 60) << "a missing key takes its default";
    // The update answers with the complete settings, defaults filled in, and a later read gives
    // exactly the same.
    EXPECT_EQ(value_of(ipc.call("get_settings")), settings);
    // The text is searched with a space after the colon, so this also fixes that the file is
    // written in a readable layout.
    const std::string file = slurp(testing::settings_path(home.path()));
    EXPECT_NE(file.find("\"clipSeconds\": 20"), std::string::npos) << file;
    // Even the first save leaves a backup with the same content as the file.
    EXPECT_EQ(slurp(home.path() / ".config/io.kivo.app/settings.json.bak"), file);

    // 5 lies below the lowest allowed rate of 10. The value has the right type, so it passes
    // decoding and is refused by the settings rules, with a code. The file stays byte for byte as
    // it was.
    const json refused = error_of(ipc.call("update_settings", {{"settings", {{"fps", 5}}}}));
    EXPECT_EQ(refused, json({{"code", "invalid"},
                             {"message", "Frame rate must be between 10 and 120 (30 or 60 recommended)."}}));
    EXPECT_EQ(slurp(testing::settings_path(home.path())), file);

    // The page is granted the four media folders inside the library but not the library folder
    // itself, so files directly in it are outside the grant.
    const json scope = value_of(ipc.harness("state"))["assetScope"];
    for (const char* kind : {"clips", "recordings", "imports", "thumbs"})
        EXPECT_NE(std::find(scope.begin(), scope.end(), (library / kind).string()), scope.end()) << kind;
    EXPECT_EQ(std::find(scope.begin(), scope.end(), library.string()), scope.end());
    EXPECT_EQ(ipc.finish(), 0);
}

// An account server is stored only with an address that passes the rule for typed addresses; one
// stored blank by an earlier version counts as none; one already saved never blocks other changes.
TEST(CommandsIpc, AccountServerAddressesAreCheckedBeforeAnythingIsStored) {
    TempDir home("kivo-ipc");
    // Written before the client starts, so the blank address is already stored when the settings
    // are loaded.
    const fs::path file = testing::write_settings(
        home.path(),
        R"({"fps": 30, "targets": [{"kind": "fennoWick", "id": "kivo", "label": "Kivo", "baseUrl": ""}]})");
    // Builds a server record with only the id and address varying, so that the expected and the
    // sent records compare equal field by field.
    const auto server = [](const std::string& id, const std::string& address) {
        return json{{"kind", "fennoWick"}, {"id", id}, {"label", "Kivo"}, {"baseUrl", address}};
    };
    {
        IpcClient ipc(harness_options(home));
        EXPECT_EQ(value_of(ipc.call("get_settings"))["targets"], json::array()) << "a blank address is no server";
        const std::string rule =
            "The URL must use http or https, include a host, and have no credentials, query or fragment.";
        struct Case {
            std::string address;
            std::string message;
        } refused[] = {{"kivo.example", "Enter a valid URL: relative URL without a base"},
                       {"ftp://kivo.example", rule},
                       {"https://me:pw@kivo.example", rule},
                       {"https://kivo.example/?", rule}};
        // Kept so that each refusal can be shown to have left the file untouched.
        const std::string before = slurp(file);
        for (const auto& c : refused) {
            EXPECT_EQ(error_of(ipc.call("update_settings", {{"settings", {{"targets", {server("kivo", c.address)}}}}})),
                      testing::invalid(c.message))
                << c.address;
            EXPECT_EQ(slurp(file), before) << c.address;
        }
        // A blank one is not stored either.
        EXPECT_EQ(
            value_of(ipc.call("update_settings", {{"settings", {{"targets", {server("kivo", " ")}}}}}))["targets"],
            json::array());
        // The leading space does not make the address fail the rule, yet it is still there in the
        // stored value.
        const json saved = value_of(
            ipc.call("update_settings", {{"settings", {{"targets", {server("kivo", " http://127.0.0.1:9/a")}}}}}));
        EXPECT_EQ(saved["targets"], json::array({server("kivo", " http://127.0.0.1:9/a")})) << "stored as given";
        // The first harness has to be finished before the settings file is rewritten below, so
        // that the two do not work on the same home at once.
        EXPECT_EQ(ipc.finish(), 0);
    }
    // An address saved before the rule (by hand, or by an earlier version) stays, and other
    // settings can still be changed.
    testing::write_settings(home.path(), json{{"targets", {server("old", "kivo.example")}}}.dump());
    IpcClient ipc(harness_options(home));
    // "kivo.example" was refused above as a new address. Here it is sent back unchanged beside a
    // new frame rate, which is the way a page that returns the whole target list would send it,
    // and the update goes through.
    const json changed = value_of(
        ipc.call("update_settings", {{"settings", {{"fps", 60}, {"targets", {server("old", "kivo.example")}}}}}));
    EXPECT_EQ(changed["fps"], 60);
    EXPECT_EQ(changed["targets"], json::array({server("old", "kivo.example")}));
    EXPECT_EQ(ipc.finish(), 0);
}

// The page names a library folder only as the folder dialog returned it (once) or the default, and
// an FFmpeg program only as a full path to an executable file that no other user can change.
TEST(CommandsIpc, SettingsTakeNoLibraryFolderOrFfmpegProgramUnchecked) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    const fs::path file = testing::settings_path(home.path());
    // Sends only the keys it is given. The others take their defaults, so an update that leaves
    // out "libraryDir" moves the library back to the default folder; the steps below rely on that.
    const auto update = [&](const json& settings) { return ipc.call("update_settings", {{"settings", settings}}); };
    const fs::path picked = home.path() / "picked";
    const std::string not_picked = "Choose the library folder in the folder dialog.";
    const std::string relative = "The library folder must be a full path, starting with \"/\".";

    // A folder no dialog returned, or a relative one: refused, nothing made or saved.
    for (const auto& [dir, message] : std::vector<std::pair<std::string, std::string>>{
             {(home.path() / "typed").string(), not_picked}, {"relative/lib", relative}}) {
        EXPECT_EQ(error_of(update({{"libraryDir", dir}})), testing::invalid(message)) << dir;
        EXPECT_FALSE(fs::exists(home.path() / "typed"));
        // A relative folder would have been made under the working directory, so that is where
        // this looks.
        EXPECT_FALSE(fs::exists("relative"));
        EXPECT_FALSE(fs::exists(file)) << dir;
    }
    // The picked folder serves one change; the folder kept is not asked for again, the default never.
    value_of(ipc.user_path("folder", picked));
    // Refused for its spelling, although "." changes nothing in the meaning of the path. The
    // refusal does not use up the dialog's answer, as the next line still succeeds with it.
    EXPECT_EQ(error_of(update({{"libraryDir", (home.path() / "." / "picked").string()}})), testing::invalid(not_picked))
        << "the picked folder by another spelling";
    // This change uses the dialog's answer. The update after it names the same folder again and
    // passes only because that folder is now the stored one.
    EXPECT_EQ(value_of(update({{"libraryDir", picked.string()}, {"fps", 30}}))["libraryDir"], picked.string());
    EXPECT_EQ(value_of(update({{"libraryDir", picked.string()}, {"fps", 60}}))["fps"], 60);
    // Leaving the key out returns the library to the default, which needs no dialog. The picked
    // folder is then a change again and is refused below, since its answer is spent.
    EXPECT_EQ(fs::path(value_of(update({{"fps", 60}}))["libraryDir"].get<std::string>()).filename(), "Kivo")
        << "the default";
    EXPECT_EQ(error_of(update({{"libraryDir", picked.string()}})), testing::invalid(not_picked))
        << "the dialog's answer was used once";

    // FFmpeg programs: only an absolute path to an executable file that no one but the user and the
    // system can change, all the way from "/", is taken (and only then run). Another user (nobody)
    // makes their part through setpriv.
    ::chmod(home.path().c_str(), 0755);
    // The home folder was opened to 0755 just above so that the other user can reach the folders
    // inside it. Mode 0757 lets anyone write this program, which is the single thing wrong with
    // it.
    const fs::path open_to_all = home.write("bin/ffmpeg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(open_to_all, fs::perms(0757));
    const fs::path plain = home.write("bin/ffmpeg-plain", "not a program");
    // Readable but without an execute bit, so it is no program, whatever its owner.
    fs::permissions(plain, fs::perms(0644));
    const fs::path foreign = home.write("bin/ffmpeg-foreign", "#!/bin/sh\nexit 0\n");
    fs::permissions(foreign, fs::perms(0755));
    // Giving a file away needs root rights, so the test has to run as root; the ASSERT stops it
    // here otherwise.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    // Their link in a sticky folder open to all, pointing at the system's FFmpeg for now.
    const fs::path drop = home.path() / "drop";
    // The sticky bit in 01777 keeps users from replacing entries that belong to others. It does
    // not help with this link: its owner can point it elsewhere at any time, so the link's owner
    // counts and not only the program it leads to now.
    fs::create_directory(drop);
    fs::permissions(drop, fs::perms(01777));
    ASSERT_EQ(testing::run_as_nobody({"ln", "-s", "/usr/bin/ffmpeg", (drop / "ffmpeg").string()}), 0);
    // Our program in a folder anyone can write.
    const fs::path open_folder = home.path() / "open";
    // The program itself is in order at 0755. Its folder at 0777, without the sticky bit, lets
    // anyone put another file in its place, so the refusal names the folder.
    const fs::path in_open = home.write("open/ffmpeg", "#!/bin/sh\nexit 0\n");
    fs::permissions(in_open, fs::perms(0755));
    fs::permissions(open_folder, fs::perms(0777));
    // Our program with an access list that lets them write it; our FFmpeg beside such an ffprobe.
    const fs::path listed = home.write("listed/ffmpeg", "#!/bin/sh\nexit 0\n");
    fs::permissions(listed, fs::perms(0755));
    // This ffmpeg is fine by itself. The ffprobe next to it is the one that can be changed, and
    // that is enough to refuse the path.
    const fs::path pair = home.write("pair/ffmpeg", "#!/bin/sh\nexit 0\n");
    fs::permissions(pair, fs::perms(0755));
    const fs::path pair_probe = home.write("pair/ffprobe", "#!/bin/sh\nexit 0\n");
    fs::permissions(pair_probe, fs::perms(0755));
    for (const fs::path& program : {listed, pair_probe})
        ASSERT_TRUE(run_to_completion(Command("setfacl", {"-m", "u:nobody:rwx", program.string()})).ok());
    const std::string not_program = "is not an executable file.";
    // Builds the expected text from the program that was asked for and the part of its path that
    // is at fault, which can be the file, a link or a folder above it.
    const auto not_used = [](const fs::path& program, const char* kind, const fs::path& component, const char* why) {
        return fmt::format("The FFmpeg program \"{}\" is not used: the {} \"{}\" {}.", program.string(), kind,
                           component.string(), why);
    };
    const std::string changeable = "can be changed by other users";
    // Only the end of the message is compared, so the cases for "is not an executable file." need
    // not spell out what comes before it.
    struct Case {
        std::string path;
        std::string message_end;
    } refused[] = {
        {"ffmpeg", "The FFmpeg program must be given as a full path, starting with \"/\"."},
        {"bin/ffmpeg-open", "The FFmpeg program must be given as a full path, starting with \"/\"."},
        {plain.string(), not_program},
        {(home.path() / "bin").string(), not_program},
        {(home.path() / "bin/missing").string(), not_program},
        {open_to_all.string(), not_used(open_to_all, "file", open_to_all, changeable.c_str())},
        {foreign.string(), not_used(foreign, "file", foreign, "belongs to another user")},
        {(drop / "ffmpeg").string(), not_used(drop / "ffmpeg", "link", drop / "ffmpeg", "belongs to another user")},
        {in_open.string(), not_used(in_open, "folder", open_folder, changeable.c_str())},
        {listed.string(), not_used(listed, "file", listed, changeable.c_str())},
        {pair.string(), fmt::format("The ffprobe program \"{}\" is not used: the file \"{}\" {}.", pair_probe.string(),
                                    pair_probe.string(), changeable)}};
    // Earlier updates in this test have already saved settings, so here a refusal must leave an
    // existing file as it was.
    const std::string before = slurp(file);
    for (const auto& c : refused) {
        const json error = error_of(update({{"ffmpegPath", c.path}}));
        EXPECT_EQ(error["code"], "invalid") << c.path;
        EXPECT_TRUE(error["message"].get<std::string>().ends_with(c.message_end)) << c.path << ": " << error;
        EXPECT_EQ(slurp(file), before) << c.path;
    }
    // The system's own program passes the same checks, so the refusals above do not come from a
    // rule that turns down any path.
    EXPECT_EQ(value_of(update({{"ffmpegPath", "/usr/bin/ffmpeg"}}))["ffmpegPath"], "/usr/bin/ffmpeg");
    EXPECT_EQ(ipc.finish(), 0);
}

// An S3 target is stored only when the uploader would take it: an endpoint or public base URL
// that can never work is refused with the uploader's own message and nothing is stored; one saved
// before (by hand, or by an earlier version) never blocks other changes.
TEST(CommandsIpc, S3TargetsAreCheckedByTheUploaderBeforeAnythingIsStored) {
    TempDir home("kivo-ipc");
    const fs::path file = testing::write_settings(home.path(), R"({"fps": 30})");
    // Fills in a complete bucket record. It has to hold all the fields, because the tests compare
    // it as a whole with what comes back.
    const auto bucket = [](const std::string& endpoint, const std::string& public_base) {
        return json{{"kind", "s3"},      {"id", "b"},         {"label", "S3 bucket"}, {"endpoint", endpoint},
                    {"region", "auto"},  {"bucket", "clips"}, {"accessKey", "AK"},    {"publicBaseUrl", public_base},
                    {"prefix", "clips"}, {"pathStyle", false}};
    };
    // What the uploader itself says of such a target.
    const auto uploader_says = [](const std::string& endpoint, const std::string& public_base) {
        TargetConfig::S3 target;
        target.id = "b";
        target.endpoint = endpoint;
        target.bucket = "clips";
        target.accessKey = "AK";
        target.publicBaseUrl = public_base;
        auto made = S3Uploader::create(target, "secret");
        return made.ok() ? std::string() : made.error().message();
    };
    {
        IpcClient ipc(harness_options(home));
        const std::string before = slurp(file);
        // The first two cases have a bad endpoint with a good public address, the last two the
        // reverse, so each message can come from one field only.
        struct Case {
            std::string endpoint;
            std::string public_base;
        } refused[] = {{"not a url", "https://cdn.example.com"},
                       {"ftp://s3.example.com", "https://cdn.example.com"},
                       {"https://s3.example.com", "not a url"},
                       {"https://s3.example.com", "ftp://cdn.example.com"}};
        for (const auto& c : refused) {
            const std::string message = uploader_says(c.endpoint, c.public_base);
            // Makes sure that the uploader really refuses the case; otherwise an empty message
            // would be expected from the command.
            ASSERT_FALSE(message.empty()) << c.endpoint << " " << c.public_base;
            EXPECT_EQ(error_of(ipc.call("update_settings",
                                        {{"settings", {{"targets", {bucket(c.endpoint, c.public_base)}}}}})),
                      testing::invalid(message))
                << c.endpoint << " " << c.public_base;
            EXPECT_EQ(slurp(file), before);
        }
        // A bucket on an address (not a name) is reached by path.
        json good = bucket("http://127.0.0.1:9", "https://cdn.example.com");
        good["pathStyle"] = true;
        EXPECT_EQ(value_of(ipc.call("update_settings", {{"settings", {{"targets", {good}}}}}))["targets"],
                  json::array({good}));
        // Finished before the settings file is written by hand below.
        EXPECT_EQ(ipc.finish(), 0);
    }
    // The endpoint is one that was refused above as a new target.
    const json old = bucket("not a url", "https://cdn.example.com");
    testing::write_settings(home.path(), json{{"targets", {old}}}.dump());
    IpcClient ipc(harness_options(home));
    // The stored target is sent back unchanged with a new frame rate. It is not checked again, so
    // the rate can be changed without repairing the bucket first.
    const json changed = value_of(ipc.call("update_settings", {{"settings", {{"fps", 60}, {"targets", {old}}}}}));
    EXPECT_EQ(changed["fps"], 60);
    EXPECT_EQ(changed["targets"], json::array({old}));
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(CommandsIpc, AppSettingsAndThePendingPageAction) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    // Compared as a whole, so this fixes the defaults of the entire record and fails when a key is
    // added or removed. The order of the keys plays no part in the comparison.
    EXPECT_EQ(
        value_of(ipc.call("get_app_settings")),
        json::parse(R"({"hotkeys":{"saveClip":"Alt+Shift+F9","toggleRecording":"Alt+Shift+F10",)"
                    R"("toggleCapture":"Alt+Shift+F8","reviewBuffer":"Alt+Shift+F7"},"startCaptureOnLaunch":false,)"
                    R"("launchAtLogin":false,"startInTray":true,"closeToTray":true,"minimizeToTray":true,"ui":{}})"));
    // A page action that arrives before the page asks is kept for it, once.
    ipc.send_line(R"({"harness":"uiAction","action":"reviewBuffer"})");
    // The first take does two things: it hands over the waiting action, and it tells the
    // application that the page is there. From then on actions go out as events, as the next step
    // shows.
    EXPECT_EQ(value_of(ipc.call("take_pending_ui_action")), "reviewBuffer");
    EXPECT_EQ(value_of(ipc.call("take_pending_ui_action")), nullptr);
    // Once the page has asked, the next one is sent to it.
    ipc.send_line(R"({"harness":"uiAction","action":"reviewBuffer"})");
    auto event = ipc.wait_event([](const json& e) { return e["event"] == "plova://ui-action"; });
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], "reviewBuffer");
    // The action that was sent as an event is not kept as well, so the page cannot carry it out
    // twice.
    EXPECT_EQ(value_of(ipc.call("take_pending_ui_action")), nullptr);
    EXPECT_EQ(ipc.finish(), 0);
}

// Each refused update is followed by a read and a look at the file, so a refusal may change
// neither the settings in use nor the disk. The good update at the end shows what a save writes.
TEST(CommandsIpc, AppSettingsUpdatesAreCheckedInOrderAndChangeNothingWhenRefused) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    const fs::path file = home.path() / ".config/io.kivo.app/app-settings.json";
    const json defaults = value_of(ipc.call("get_app_settings"));
    json too_many = json::object();
    // 65 preferences are one more than the 64 allowed.
    for (int i = 0; i < 65; ++i) too_many["k" + std::to_string(i)] = "v";
    struct Case {
        const char* what;
        json settings;
        json error;
    };
    // 4097 characters are one above the limit of 4096. "Alt+F9" and "alt+f9" count as the same
    // hotkey, and the message repeats the second one as it was typed. The last case pairs an
    // unsupported switch with a valid preference, and the preference must not be kept on its own.
    const std::vector<Case> cases = {
        {"65 preferences",
         {{"ui", too_many}},
         {{"code", "invalid"}, {"message", "Too many UI preferences (at most 64)."}}},
        {"an empty preference name",
         {{"ui", {{"", "v"}}}},
         {{"code", "invalid"}, {"message", "UI preference names must be 1\u201364 bytes."}}},
        {"a long preference value",
         {{"ui", {{"theme", std::string(4097, 'x')}}}},
         {{"code", "invalid"}, {"message", "The UI preference \"theme\" is longer than 4096 bytes."}}},
        {"one hotkey for two actions",
         {{"hotkeys", {{"saveClip", "Alt+F9"}, {"toggleCapture", "alt+f9"}}}},
         {{"code", "invalid"},
          {"message", "Cannot use alt+f9 for Start/stop capture: it is already assigned to Save clip."}}},
        {"start with the computer",
         {{"launchAtLogin", true}, {"ui", {{"theme", "dark"}}}},
         {{"code", "unsupported"}, {"message", "Starting with the computer is only available on Windows for now."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(ipc.call("update_app_settings", {{"settings", c.settings}})), c.error);
        EXPECT_EQ(value_of(ipc.call("get_app_settings")), defaults);
        // The defaults were only read so far, and reading them does not create the file.
        EXPECT_FALSE(fs::exists(file));
    }
    // A wrong type is caught while decoding, so the answer is a plain text and not an object with
    // a code like the refusals above.
    EXPECT_EQ(
        error_of(ipc.call("update_app_settings", {{"settings", {{"closeToTray", 1}}}})),
        "invalid args `settings` for command `update_app_settings`: invalid type: integer `1`, expected a boolean");

    // A good update: stored, answered in the record's order, unknown keys kept.
    const json updated = value_of(ipc.call("update_app_settings", {{"settings",
                                                                    {{"ui", {{"theme", "dark"}}},
                                                                     {"closeToTray", false},
                                                                     {"pageVersion", 3},
                                                                     {"hotkeys", {{"saveClip", "Ctrl+Alt+K"}}}}}}));
    EXPECT_EQ(updated["closeToTray"], false);
    EXPECT_EQ(updated["ui"], json({{"theme", "dark"}}));
    // The application has no use for this key here but keeps it and returns it, so a page can
    // store a field of its own.
    EXPECT_EQ(updated["pageVersion"], 3);
    EXPECT_EQ(updated["hotkeys"]["saveClip"], "Ctrl+Alt+K");
    EXPECT_EQ(updated["hotkeys"]["toggleCapture"], "Alt+Shift+F8") << "a missing binding takes its default";
    EXPECT_EQ(value_of(ipc.call("get_app_settings")), updated);
    // The file holds the full record with its defaults, not just the keys that were sent.
    EXPECT_EQ(json::parse(slurp(file)), updated);
    EXPECT_EQ(slurp(file.string() + ".bak"), slurp(file));
    EXPECT_EQ(ipc.finish(), 0);
}

// Nothing is saved in this test, so the stored hotkeys are the defaults, with Alt+Shift+F9 for
// saving a clip.
TEST(CommandsIpc, HotkeyChecksAgainstTheStoredHotkeys) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    // The reason is present and null when the hotkey is fine; the answers are compared whole, so
    // leaving it out would not match.
    const json ok = {{"ok", true}, {"reason", nullptr}};
    const auto refused = [](const std::string& reason) { return json{{"ok", false}, {"reason", reason}}; };
    struct Case {
        const char* accelerator;
        const char* action;
        json answer;
    };
    // A blank accelerator is accepted. Blanks around a hotkey are trimmed, also in the message.
    // Alt+Shift+F9 is refused for another action but fine for saveClip, as an action does not
    // collide with its own binding. Ctrl+C is a valid combination that is refused for its common
    // use, while Ctrl+Foo cannot be read at all.
    const std::vector<Case> cases = {
        {"  ", "saveClip", ok},
        {" Alt+Shift+F9 ", "toggleCapture",
         refused("Cannot use Alt+Shift+F9 for Start/stop capture: it is already assigned to Save clip.")},
        {"Alt+Shift+F9", "saveClip", ok},
        {"Ctrl+C", "saveClip", refused("Cannot use Ctrl+C for Save clip: almost every app uses it for copy.")},
        {"Ctrl+Foo", "saveClip", refused("Cannot use \"Ctrl+Foo\" for Save clip: it is not a valid key combination.")},
        {"Ctrl+Alt+K", "reviewBuffer", ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accelerator);
        // An unusable hotkey is a normal answer with ok set to false, so value_of applies. Only a
        // bad request, such as the unknown action below, is an error.
        EXPECT_EQ(value_of(ipc.call("check_hotkey", {{"accelerator", c.accelerator}, {"action", c.action}})), c.answer);
    }
    EXPECT_EQ(error_of(ipc.call("check_hotkey", {{"accelerator", "F9"}, {"action", "save"}})),
              json({{"code", "invalid"},
                    {"message",
                     "Unknown hotkey action \"save\" (expected saveClip, toggleRecording, toggleCapture or "
                     "reviewBuffer)."}}));
    EXPECT_EQ(error_of(ipc.call("check_hotkey", {{"accelerator", "F9"}})),
              "invalid args `action` for command `check_hotkey`: command check_hotkey missing required key action");
    EXPECT_EQ(ipc.finish(), 0);
}

// Saves one change successfully, then blocks the file and tries another. After the failure the
// registered hotkeys, the record in memory and, once put back, the file must all still show the
// first change.
TEST(CommandsIpc, AFailedSaveKeepsTheRegisteredHotkeysAndTheRecord) {
    testing::Xvfb xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok()) << "Xvfb must be installed for this test: " << xvfb.error();
    TempDir home("kivo-ipc");
    // The private display gives the harness an X server to register its hotkeys with.
    auto options = harness_options(home, xvfb.display());
    IpcClient ipc(options);
    const json defaults = {{"saveClip", "Alt+Shift+F9"},
                           {"toggleRecording", "Alt+Shift+F10"},
                           {"toggleCapture", "Alt+Shift+F8"},
                           {"reviewBuffer", "Alt+Shift+F7"}};
    EXPECT_EQ(value_of(ipc.harness("state"))["hotkeys"], defaults);

    json changed = defaults;
    changed["saveClip"] = "Ctrl+Alt+K";
    const json saved = value_of(ipc.call("update_app_settings", {{"settings", {{"hotkeys", changed}}}}));
    // The state lists the hotkeys in force, so this shows that a successful save also switches the
    // registration over.
    EXPECT_EQ(value_of(ipc.harness("state"))["hotkeys"], changed);
    const fs::path file = home.path() / ".config/io.kivo.app/app-settings.json";
    const std::string stored = slurp(file);

    // The atomic write cannot put its file in place: a folder with something in it stands there.
    fs::rename(file, home.path() / "app-settings.saved");
    // A file cannot be renamed over a folder, so the last step of the write fails although the new
    // content could be produced.
    fs::create_directories(file / "in-the-way");
    json again = changed;
    again["saveClip"] = "Ctrl+Alt+J";
    // The second attempt replaces one hotkey and clears another, so both a new registration and a
    // removal would have to be undone.
    again["reviewBuffer"] = "";
    EXPECT_EQ(error_of(ipc.call("update_app_settings", {{"settings", {{"hotkeys", again}}}}))["code"], "io");
    // Ctrl+Alt+K is still in force and the review hotkey still registered, although the refused
    // update had dropped both.
    EXPECT_EQ(value_of(ipc.harness("state"))["hotkeys"], changed);
    EXPECT_EQ(value_of(ipc.call("get_app_settings")), saved);
    EXPECT_TRUE(fs::is_directory(file / "in-the-way")) << "nothing was written in its place";
    // The folder has to go first, or the saved file could not be moved back to its name.
    fs::remove_all(file);
    fs::rename(home.path() / "app-settings.saved", file);
    EXPECT_EQ(slurp(file), stored);
    // The same hotkeys as stored leave the registration alone; a taken one is refused by its owner.
    EXPECT_EQ(value_of(ipc.call("check_hotkey", {{"accelerator", "Ctrl+Alt+K"}, {"action", "saveClip"}})),
              json({{"ok", true}, {"reason", nullptr}}));
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(CommandsIpc, ToolsWithoutFfmpegAndTheInstallThatIsNotOffered) {
    TempDir home("kivo-ipc");
    TempDir empty_path("kivo-no-tools");
    auto options = harness_options(home);
    // An empty folder as the search path hides the FFmpeg that is installed on the machine.
    options.env.emplace_back("PATH", empty_path.path().string());
    IpcClient ipc(options);
    // Missing tools are a normal answer with nulls and empty lists, not an error, and looking
    // again gives the same.
    const json empty = json::parse(R"({"ffmpeg":null,"ffprobe":null,"version":null,"encoders":[],"inputs":[]})");
    EXPECT_EQ(value_of(ipc.call("get_tools")), empty);
    EXPECT_EQ(value_of(ipc.call("refresh_tools")), empty);
    const json unsupported = {
        {"code", "unsupported"},
        {"message",
         "Automatic FFmpeg install is only available on Windows x64. Install FFmpeg with your package manager."}};
    EXPECT_EQ(error_of(ipc.call("install_ffmpeg")), unsupported);
    EXPECT_EQ(error_of(ipc.call("install_ffmpeg")), unsupported) << "the first job emptied the install slot";
    // Cancelling when no install is running does nothing and is no error.
    EXPECT_EQ(value_of(ipc.call("cancel_ffmpeg_install")), nullptr);
    EXPECT_EQ(value_of(ipc.harness("state"))["uiJobs"], 0);
    EXPECT_EQ(ipc.finish(), 0);
}

// Depends on the FFmpeg of the machine, so it checks the kind of each value and one encoder by
// name, not a version or a full list.
TEST(CommandsIpc, ToolsWithTheRealFfmpeg) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    const json tools = value_of(ipc.call("get_tools"));
    // Stops here when there is no FFmpeg, since the checks below would only repeat the same
    // failure.
    ASSERT_TRUE(tools["ffmpeg"].is_string()) << "FFmpeg must be installed for this test: " << tools.dump();
    EXPECT_TRUE(tools["ffprobe"].is_string());
    EXPECT_TRUE(tools["version"].is_string());
    const auto& encoders = tools["encoders"];
    EXPECT_NE(std::find(encoders.begin(), encoders.end(), "libx264"), encoders.end());
    // A fresh search must agree with the first answer, as nothing on the machine has changed in
    // between.
    EXPECT_EQ(value_of(ipc.call("refresh_tools")), tools);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(CommandsIpc, SourcesAndPreviewsAnswerAsThisPlatformAllows) {
    TempDir home("kivo-ipc");
    IpcClient ipc(harness_options(home));
    const json unsupported = {{"code", "unsupported"}};
    struct Case {
        std::string cmd;
        json args;
        json expected;  // a value, or {"code","message"} of an error
        bool ok;
    };
    // For the window ids, "unsupported" means that the id was read as a number and the platform
    // then declined; "Unknown window." means that it could not be read. The range is that of a
    // signed 64-bit integer: -9223372036854775808 is the lowest value and passes,
    // 9223372036854775808 is one above the highest and fails. Blanks around the number are
    // allowed, a lone or doubled sign and trailing letters are not.
    const std::vector<Case> cases = {
        {"window_preview",
         {{"id", " 42 "}, {"maxWidth", 100}},
         {{"code", "unsupported"}, {"message", "Window previews are only available on Windows."}},
         false},
        {"window_preview",
         {{"id", "-9223372036854775808"}, {"maxWidth", 100}},
         {{"code", "unsupported"}, {"message", "Window previews are only available on Windows."}},
         false},
        {"window_preview",
         {{"id", "9223372036854775808"}, {"maxWidth", 100}},
         {{"code", "invalid"}, {"message", "Unknown window."}},
         false},
        {"window_preview",
         {{"id", ""}, {"maxWidth", 100}},
         {{"code", "invalid"}, {"message", "Unknown window."}},
         false},
        {"window_preview",
         {{"id", "+"}, {"maxWidth", 100}},
         {{"code", "invalid"}, {"message", "Unknown window."}},
         false},
        {"window_preview",
         {{"id", "+-4"}, {"maxWidth", 100}},
         {{"code", "invalid"}, {"message", "Unknown window."}},
         false},
        {"window_preview",
         {{"id", "4a"}, {"maxWidth", 100}},
         {{"code", "invalid"}, {"message", "Unknown window."}},
         false},
        {"list_windows", json::object(), json::array(), true},
        {"list_running_apps",
         json::object(),
         {{"code", "unsupported"}, {"message", "Choosing apps that start capture is only available on Windows."}},
         false},
        {"list_audio_apps",
         json::object(),
         {{"code", "unsupported"}, {"message", "Choosing apps to record is only available on Windows."}},
         false},
        {"auto_capture_support",
         json::object(),
         {{"steamGames", false}, {"chosenApps", false}, {"fullscreenGames", false}, {"steamInstalled", false}},
         true},
        {"list_displays",
         json::object(),
         {{"code", "invalid"}, {"message", "DISPLAY is not set; screen capture needs an X11 session."}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        const json answer = ipc.call(c.cmd, c.args);
        EXPECT_EQ(answer["ok"], c.ok);
        // The flag chooses the field to compare, so one table serves both answers and errors.
        EXPECT_EQ(answer[c.ok ? "value" : "error"], c.expected);
    }
    // The devices differ from machine to machine, so only the shape is checked.
    const json devices = value_of(ipc.call("list_audio_devices"));
    EXPECT_TRUE(devices["inputs"].is_array());
    EXPECT_TRUE(devices["outputs"].is_array());
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(CommandsIpc, DisplaysOnAPrivateXServerAndTheWaylandRefusal) {
    testing::Xvfb xvfb(1280, 720);
    ASSERT_TRUE(xvfb.ok()) << "Xvfb must be installed for this test: " << xvfb.error();
    TempDir home("kivo-ipc");
    {
        // The first harness runs in a block of its own, so it is gone before the second one starts
        // with the same home and another environment.
        auto options = harness_options(home, xvfb.display());
        IpcClient ipc(options);
        const json before = value_of(ipc.call("list_displays"));
        // The next lines read the first entry, so the test stops if the server does not offer
        // exactly one display.
        ASSERT_EQ(before.size(), 1u) << before.dump();
        EXPECT_EQ(before[0]["primary"], false) << "Xvfb names no primary output of its own";
        // The desktop marks its output primary; the next list says so (the server is asked afresh).
        auto marked = run_to_completion(Command(
            "xrandr", {"--display", xvfb.display(), "--output", before[0]["name"].get<std::string>(), "--primary"}));
        ASSERT_TRUE(marked.ok()) << marked.error().message();
        // The same harness is asked again without a restart, so a list kept from the first call
        // would still say false.
        const json displays = value_of(ipc.call("list_displays"));
        ASSERT_EQ(displays.size(), 1u) << displays.dump();
        EXPECT_EQ(displays[0]["width"], 1280);
        EXPECT_EQ(displays[0]["height"], 720);
        EXPECT_EQ(displays[0]["x"], 0);
        EXPECT_EQ(displays[0]["y"], 0);
        EXPECT_EQ(displays[0]["primary"], true);
        // The display left out, given as empty, and given by its real id all lead to the same
        // refusal, so it comes from the platform and not from the choice of display.
        for (const json& args : {json{{"maxWidth", 320}}, json{{"maxWidth", 320}, {"displayId", ""}},
                                 json{{"maxWidth", 320}, {"displayId", displays[0]["id"]}}})
            EXPECT_EQ(error_of(ipc.call("capture_preview", args)),
                      json({{"code", "unsupported"}, {"message", "A display preview is not available on this OS."}}));
        EXPECT_EQ(ipc.finish(), 0);
    }
    auto options = harness_options(home, xvfb.display());
    // DISPLAY still names the private X server here, so adding this variable is what turns the
    // list into a refusal.
    options.env.emplace_back("WAYLAND_DISPLAY", "");
    IpcClient ipc(options);
    const json refusal = error_of(ipc.call("list_displays"));
    EXPECT_EQ(refusal["code"], "invalid");
    // Only the start of the message is fixed, which leaves the advice after it free to change.
    EXPECT_TRUE(refusal["message"].get<std::string>().starts_with("This is a Wayland session.")) << refusal.dump();
    EXPECT_EQ(ipc.finish(), 0);
}

// A backend that has stills (here the test regions with a picture) reaches the page through the
// engine: a JPEG data URL with the frame's size.
TEST(CommandsIpc, CapturePreviewAnswersTheStillOfABackendThatHasOne) {
    testing::Xvfb xvfb(1280, 720);
    ASSERT_TRUE(xvfb.ok()) << "Xvfb must be installed for this test: " << xvfb.error();
    TempDir home("kivo-ipc");
    auto options = harness_options(home, xvfb.display());
    options.regions = 2;
    // The picture handed to the test backend is 2 pixels wide and 1 high, the size expected in the
    // answers below.
    options.preview = std::make_pair(2u, 1u);
    IpcClient ipc(options);
    // The first call leaves the display open and the second names region 2, so both ways of
    // choosing a source reach the still.
    for (const json& args : {json{{"maxWidth", 320}}, json{{"maxWidth", 320}, {"displayId", "2"}}}) {
        const json still = value_of(ipc.call("capture_preview", args));
        ASSERT_TRUE(still.is_object()) << still.dump();
        // Exactly the three fields read below, so an extra one would be noticed.
        EXPECT_EQ(still.size(), 3u) << still.dump();
        EXPECT_TRUE(still["dataUrl"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/")) << still.dump();
        // The limit was 320, yet the width stays 2: a smaller picture is not scaled up to the
        // limit.
        EXPECT_EQ(still["width"], 2);
        EXPECT_EQ(still["height"], 1);
    }
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace kivo
