// The target secret and account commands driven through kivo-ipc against a real Secret Service and
// the loopback sharing server, which checks the bearer key and the Ed25519 device signature itself.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "testing/app_fixture.hpp"
#include "testing/ipc_client.hpp"
#include "testing/keyring_session.hpp"
#include "testing/program_home.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;
using testing::invalid;
using testing::IpcClient;
using testing::SharingServer;
using testing::TempDir;
using testing::value_of;

// The initialiser runs during static initialisation, so the environment is registered before the
// tests start. GoogleTest owns the object from then on, so nothing here may delete it; the pointer
// exists only to give the call a place at namespace scope.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::KeyringEnvironment);

// The program's own entries, as another client of the Secret Service sees them.
std::string secret_tool_lookup(const std::string& user) { return testing::keyring_lookup("io.kivo.app", user); }

// The ASSERT ends only this helper, not the test that called it. A test whose entry could not be
// stored is marked as failed but goes on with its next line.
void secret_tool_store(const std::string& user, const std::string& secret) {
    const auto stored = testing::keyring_store("io.kivo.app", user, secret, "test");
    ASSERT_TRUE(stored.ok()) << stored.error().message();
}

// Serves as cleanup; whatever the call returns is not looked at here.
void secret_tool_clear(const std::string& user) { testing::keyring_clear("io.kivo.app", user); }

// A home with settings naming the targets, a sharing server with scripted answers, and the harness.
class AccountWorld {
public:
    // The default makes the server insist on a device signature. A test about unsigned requests
    // passes an empty list instead, as the damaged device key test does.
    explicit AccountWorld(const std::vector<std::string>& server_args = {"--require-signature"})
        : server_(home_.path(), server_args) {
        // An ASSERT cannot be used in a constructor, because it expands to a return with a value.
        // A server that did not start is therefore recorded as a failure while construction goes
        // on.
        EXPECT_TRUE(server_.ok()) << server_.error();
        // Each target stands for one case. "home" is usable; "bucket" is of another kind, so the
        // account commands must treat it as absent; "broken" has an empty label and an address
        // that does not parse; "blank" has a good address and later gets a key made only of
        // spaces.
        const json settings = {
            {"libraryDir", (home_.path() / "lib").string()},
            {"targets",
             json::array({{{"kind", "fennoWick"}, {"id", "home"}, {"label", "Home"}, {"baseUrl", base()}},
                          {{"kind", "s3"},
                           {"id", "bucket"},
                           {"label", "Bucket"},
                           {"endpoint", "http://127.0.0.1:9"},
                           {"region", ""},
                           {"bucket", "b"},
                           {"accessKey", "AK"},
                           {"publicBaseUrl", "https://cdn.example.com"}},
                          {{"kind", "fennoWick"}, {"id", "broken"}, {"label", ""}, {"baseUrl", "not a url"}},
                          {{"kind", "fennoWick"}, {"id", "blank"}, {"label", "Blank"}, {"baseUrl", base()}}})}};
        // Written before the client is built, so the targets are on disk whenever the harness
        // first reads its settings. The text needs the server's address, so it cannot be made
        // before server_ exists.
        testing::write_settings(home_.path(), settings.dump(2));
        IpcClient::Options options = testing::harness_options(home_);
        options.log = log();
        // Held by pointer because the options can be put together only in the constructor body,
        // once the directory, the server and the settings are there.
        ipc_ = std::make_unique<IpcClient>(std::move(options));
    }
    // The keyring is shared by all tests in this program, unlike the home directory. A leftover
    // "target:home" would break a later test that expects "Sign in to Home first." The entry
    // "device-key" is not removed here, so a test that depends on its state has to set or clear it
    // itself.
    ~AccountWorld() {
        for (const char* user : {"target:home", "target:broken", "target:blank"}) secret_tool_clear(user);
    }

    std::string base() const { return server_.base(); }
    IpcClient& ipc() { return *ipc_; }
    // The harness's log lines.
    fs::path log() const { return home_.path() / "ipc.log"; }
    SharingServer& server() { return server_; }
    const fs::path& home() const { return home_.path(); }

private:
    // The order of these members matters. The server's constructor takes the path of home_, so
    // home_ comes first; destruction runs backwards, so the client goes before the server and the
    // directory goes last.
    TempDir home_{"kivo-account"};
    SharingServer server_;
    std::unique_ptr<IpcClient> ipc_;
};

// Shared by the refusal table below and by the test of a key with a line break, so both hold the
// commands to the same full error, not just a part of its text.
const json kOneLine =
    invalid("The secret holds a line break or another control character; paste it again as one line.");

// Works without AccountWorld, so nothing but the clear commands at the end removes "target:t1"
// from the shared keyring.
TEST(TargetSecretCommands, StoreAskAndClearThroughTheKeyring) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    IpcClient::Options options;
    options.no_state = true;  // the secret commands need no application state
    IpcClient ipc(options);

    // Both arguments carry spaces at their ends. The outside lookup of exactly "target:t1" finds
    // "s3cret", which shows that id and secret are trimmed and that the id gets the "target:"
    // prefix.
    EXPECT_EQ(value_of(ipc.call("target_set_secret", {{"targetId", " t1 "}, {"secret", " s3cret "}})), nullptr);
    EXPECT_EQ(secret_tool_lookup("target:t1"), "s3cret");
    EXPECT_EQ(value_of(ipc.call("target_has_secret", {{"targetId", "t1"}})), true);

    // The first row has both an empty id and a blank secret and expects the secret's message,
    // which fixes the order of those two checks. A missing or null argument is answered with a
    // plain string, not an error object. In " new\nkey " trimming takes the outer spaces but
    // leaves the inner break, so it is still refused. The escape in "new\x01key" ends before the k
    // only because k is no hex digit; a letter from a to f there would become part of it.
    const struct {
        const char* cmd;
        json args;
        json error;
    } refusals[] = {
        {"target_set_secret", {{"targetId", ""}, {"secret", "  "}}, invalid("The secret is empty.")},
        {"target_set_secret", {{"targetId", " "}, {"secret", "x"}}, invalid("Missing upload target id.")},
        {"target_has_secret", {{"targetId", ""}}, invalid("Missing upload target id.")},
        {"target_clear_secret", {{"targetId", "\t"}}, invalid("Missing upload target id.")},
        {"target_set_secret",
         {{"targetId", "t1"}},
         "invalid args `secret` for command `target_set_secret`: command target_set_secret missing required key "
         "secret"},
        {"target_has_secret",
         {{"targetId", nullptr}},
         "invalid args `targetId` for command `target_has_secret`: invalid type: null, expected a string"},
        // A key travels in a header: a line break inside it could never be sent.
        {"target_set_secret", {{"targetId", "t1"}, {"secret", "new\r\nX-Other: 1"}}, kOneLine},
        {"target_set_secret", {{"targetId", "t1"}, {"secret", " new\nkey "}}, kOneLine},
        {"target_set_secret", {{"targetId", "t1"}, {"secret", "new\rkey"}}, kOneLine},
        {"target_set_secret", {{"targetId", "t1"}, {"secret", "new\x01key"}}, kOneLine},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(error_of(ipc.call(refusal.cmd, refusal.args)), refusal.error) << refusal.args.dump();
    // Read from outside again: no refused call has overwritten or removed the earlier secret.
    EXPECT_EQ(secret_tool_lookup("target:t1"), "s3cret");

    // The first call shows that clearing trims the id too; the second clears an entry that is
    // already gone and must still answer null.
    EXPECT_EQ(value_of(ipc.call("target_clear_secret", {{"targetId", "t1 "}})), nullptr);
    EXPECT_EQ(value_of(ipc.call("target_clear_secret", {{"targetId", "t1"}})), nullptr);
    // A missing entry is a plain false. The next test shows the other case, a keyring that cannot
    // be reached, which is an error.
    EXPECT_EQ(value_of(ipc.call("target_has_secret", {{"targetId", "t1"}})), false);
    EXPECT_EQ(ipc.finish(), 0);
}

// Needs no keyring session, since the harness is pointed at a bus that is not there. Even
// target_has_secret must fail here: answering false would mix up "no key" with "could not ask".
TEST(TargetSecretCommands, WithoutASessionBusEveryOneIsAKeychainError) {
    IpcClient::Options options;
    options.no_state = true;
    // A socket path that does not exist makes the connection fail whatever bus the machine running
    // the test has.
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-bus"}};
    IpcClient ipc(options);
    for (const auto& [cmd, args] :
         std::vector<std::pair<std::string, json>>{{"target_set_secret", {{"targetId", "t1"}, {"secret", "s"}}},
                                                   {"target_has_secret", {{"targetId", "t1"}}},
                                                   {"target_clear_secret", {{"targetId", "t1"}}}}) {
        const json error = error_of(ipc.call(cmd, args));
        EXPECT_EQ(error.value("code", ""), "invalid") << cmd;
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // The rest of the text is left open.
        EXPECT_EQ(error.value("message", "").rfind("Keychain error: ", 0), 0u) << error.dump();
    }
    EXPECT_EQ(ipc.finish(), 0);
}

// Walks one step further at a time: first the target, then whether a key is stored, then the base
// address and the key's content, and at last the command's own arguments. Each stage uses input
// that would also fail later, or that passed the stage before.
TEST(AccountCommands, TargetKeyAndOwnChecksComeInTheirOrder) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    AccountWorld world;
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    // One message covers three cases: "home " with its space, which is not trimmed here as the
    // secret commands do it, a target of another kind, and an unknown id.
    const json gone = invalid("That Kivo server is no longer set up.");
    EXPECT_EQ(error_of(ipc.call("kivo_new_id", {{"targetId", "home "}})), gone);
    EXPECT_EQ(error_of(ipc.call("kivo_new_id", {{"targetId", "bucket"}})), gone);
    EXPECT_EQ(error_of(ipc.call("kivo_devices", {{"targetId", "nothing"}})), gone);
    // Without a key the account access answers before the command's own check.
    const json sign_in = invalid("Sign in to Home first.");
    EXPECT_EQ(error_of(ipc.call("kivo_new_id", {{"targetId", "home"}})), sign_in);
    // The same "Dark" and the "g" on the next line are answered with "Unknown theme." and "Unknown
    // device." in the table below, once a key is stored. Getting the sign-in message here is what
    // proves the order.
    EXPECT_EQ(error_of(ipc.call("kivo_set_theme", {{"targetId", "home"}, {"theme", "Dark"}})), sign_in);
    EXPECT_EQ(error_of(ipc.call("kivo_remove_device", {{"targetId", "home"}, {"deviceId", "g"}})), sign_in);
    // An empty label leaves two spaces.
    EXPECT_EQ(error_of(ipc.call("kivo_new_id", {{"targetId", "broken"}})), invalid("Sign in to  first."));
    // With a key stored, the base address is checked; a key of only spaces is refused by the client.
    ASSERT_EQ(value_of(ipc.call("target_set_secret", {{"targetId", "broken"}, {"secret", "k"}})), nullptr);
    // The address itself has not changed since the "Sign in to" answer above; only the stored key
    // brings the command as far as parsing it.
    const json bad_url = error_of(ipc.call("kivo_clip_views", {{"targetId", "broken"}}));
    EXPECT_EQ(bad_url.value("message", "").rfind("Enter a valid URL: ", 0), 0u) << bad_url;
    // Stored from outside because target_set_secret refuses a blank secret, so the command could
    // not create this state.
    secret_tool_store("target:blank", "   ");
    EXPECT_EQ(error_of(ipc.call("kivo_unlink_discord", {{"targetId", "blank"}})),
              invalid("Add a Kivo key for this Kivo server."));
    // take_requests() also empties the server's record, so each check counts only what came in
    // since the last one.
    EXPECT_TRUE(server.take_requests().empty());

    ASSERT_EQ(value_of(ipc.call("target_set_secret", {{"targetId", "home"}, {"secret", "account-key"}})), nullptr);
    // The limits behind the rows: "abcdefghijklmnopq" has 17 letters, while the next test sends 16
    // and is accepted. Capitals, a hyphen and an empty theme are refused, and " private" is not
    // trimmed. A device id becomes part of the request path, so "../discord" would otherwise turn
    // the removal of a device into a request for /v1/me/discord; "g" fails while "ab" and
    // "AB-12-cd" pass in the next test.
    const struct {
        const char* cmd;
        json args;
        json error;
    } own_checks[] = {
        {"kivo_set_theme", {{"theme", "Dark"}}, invalid("Unknown theme.")},
        {"kivo_set_theme", {{"theme", "abcdefghijklmnopq"}}, invalid("Unknown theme.")},
        {"kivo_set_theme", {{"theme", ""}}, invalid("Unknown theme.")},
        {"kivo_set_theme", {{"theme", "dark-blue"}}, invalid("Unknown theme.")},
        {"kivo_set_discord_visibility", {{"visibility", "Any"}}, invalid("Unknown Discord visibility.")},
        {"kivo_set_discord_visibility", {{"visibility", " private"}}, invalid("Unknown Discord visibility.")},
        {"kivo_remove_device", {{"deviceId", "g"}}, invalid("Unknown device.")},
        {"kivo_remove_device", {{"deviceId", ""}}, invalid("Unknown device.")},
        {"kivo_remove_device", {{"deviceId", "../discord"}}, invalid("Unknown device.")},
    };
    // The rows are const, so each one is copied before the target is added; the copy is also what
    // a failure prints.
    for (const auto& check : own_checks) {
        json args = check.args;
        args["targetId"] = "home";
        EXPECT_EQ(error_of(ipc.call(check.cmd, args)), check.error) << args.dump();
    }
    EXPECT_TRUE(server.take_requests().empty()) << "nothing is sent for a refused argument";
    EXPECT_EQ(ipc.finish(), 0);
}

// Each route() call replaces the earlier answer for the same method and path, so every scripted
// answer has to be set directly before the call it is meant for.
TEST(AccountCommands, ServerAnswersAndTheirFeatureRules) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    AccountWorld world;
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    ASSERT_EQ(value_of(ipc.call("target_set_secret", {{"targetId", "home"}, {"secret", " account-key "}})), nullptr);
    const json home = {{"targetId", "home"}};

    // A 404 here means that the server lacks the feature, so the command gives its own sentence
    // and drops the server's "nope".
    server.route("POST", "/v1/me/kivo-id", 404, {{"error", {{"message", "nope"}}}});
    EXPECT_EQ(error_of(ipc.call("kivo_new_id", home)), invalid("This Kivo server does not have Kivo IDs yet."));
    server.route("POST", "/v1/me/kivo-id", 200, {{"data", {{"kivo_id", "KV-1234"}}}});
    EXPECT_EQ(value_of(ipc.call("kivo_new_id", home)), "KV-1234");
    // An ID of the wrong type counts as no ID: the number 12 is not turned into text.
    server.route("POST", "/v1/me/kivo-id", 200, {{"data", {{"kivo_id", 12}}}});
    EXPECT_EQ(error_of(ipc.call("kivo_new_id", home)), invalid("The server did not return a Kivo ID."));
    // Every request carried the bearer key and a device signature the server verified.
    for (const json& request : server.take_requests()) {
        // The key was stored as " account-key ", so this exact value also shows that the spaces
        // were gone before it reached the header.
        EXPECT_EQ(SharingServer::header(request, "Authorization"), "Bearer account-key");
        EXPECT_TRUE(request["signed"].get<bool>());
    }

    // Sixteen letters, the longest theme these tests see accepted.
    const json theme = {{"targetId", "home"}, {"theme", "abcdefghijklmnop"}};
    // For this setting 405 is read as a missing feature, just as 404 is for Kivo IDs.
    server.route("PATCH", "/v1/me", 405);
    EXPECT_EQ(error_of(ipc.call("kivo_set_theme", theme)), invalid("This Kivo server does not have themes yet."));
    // The server's "ocean" differs from the theme that was sent, so the check would fail if the
    // command simply returned its argument.
    server.route("PATCH", "/v1/me", 200, {{"data", {{"theme", "ocean"}}}});
    EXPECT_EQ(value_of(ipc.call("kivo_set_theme", theme)), "ocean") << "the stored theme is answered";
    // The answer is held to the same rule as the argument: a capital letter makes "Ocean" invalid,
    // and the change counts as not confirmed.
    server.route("PATCH", "/v1/me", 200, {{"data", {{"theme", "Ocean"}}}});
    EXPECT_EQ(error_of(ipc.call("kivo_set_theme", theme)), invalid("The server did not confirm the theme."));
    auto patches = server.take_requests();
    ASSERT_EQ(patches.size(), 3u);
    // Compared as text, so the body must hold this one field and no other, without spaces.
    EXPECT_EQ(patches[0]["body"], R"({"theme":"abcdefghijklmnop"})");

    const json visibility = {{"targetId", "home"}, {"visibility", "member_servers"}};
    server.route("PATCH", "/v1/me", 404);
    EXPECT_EQ(error_of(ipc.call("kivo_set_discord_visibility", visibility)),
              invalid("This Kivo server does not have this setting yet."));
    // Again the answer, "private", is not what was asked for, "member_servers", and the answer
    // wins.
    server.route("PATCH", "/v1/me", 200, {{"data", {{"discord_visibility", "private"}}}});
    EXPECT_EQ(value_of(ipc.call("kivo_set_discord_visibility", visibility)), "private");
    server.route("PATCH", "/v1/me", 200, {{"data", {}}});
    EXPECT_EQ(error_of(ipc.call("kivo_set_discord_visibility", visibility)),
              invalid("The server did not confirm the setting."));

    // For unlinking, 404 is a success, since there is no link left to remove. Other failures such
    // as 500 come back as an "api" error with the status and the server's message.
    server.route("DELETE", "/v1/me/discord", 404);
    EXPECT_EQ(value_of(ipc.call("kivo_unlink_discord", home)), nullptr);
    server.route("DELETE", "/v1/me/discord", 500, {{"error", {{"message", "broken"}}}});
    EXPECT_EQ(error_of(ipc.call("kivo_unlink_discord", home)),
              json({{"code", "api"}, {"message", "The server answered HTTP 500: broken"}}));

    // The id reaches the path with its capitals and hyphens unchanged; had it been altered, this
    // route would not match.
    server.route("DELETE", "/v1/me/devices/AB-12-cd", 200);
    EXPECT_EQ(value_of(ipc.call("kivo_remove_device", {{"targetId", "home"}, {"deviceId", "AB-12-cd"}})), nullptr);
    // Unlike unlinking Discord, removing a device treats 404 as an error and passes the server's
    // message on.
    server.route("DELETE", "/v1/me/devices/ab", 404, {{"error", {{"message", "No such device."}}}});
    EXPECT_EQ(error_of(ipc.call("kivo_remove_device", {{"targetId", "home"}, {"deviceId", "ab"}})),
              json({{"code", "api"}, {"message", "The server answered HTTP 404: No such device."}}));

    // Rows with a string id are kept, and a count that is not a whole number of zero or more
    // becomes 0: that covers -1, 2.5, "9" and the missing one. The row with id 5 is dropped. "c"
    // appears twice and the later count wins, so 7 gives way to 8.
    server.route("GET", "/v1/me/clip-views", 200,
                 {{"data", json::array({{{"id", "a"}, {"views_count", -1}},
                                        {{"id", "b"}, {"views_count", 2.5}},
                                        {{"id", "c"}, {"views_count", 7}},
                                        {{"id", "c2"}, {"views_count", "9"}},
                                        {{"id", "d"}},
                                        {{"id", 5}, {"views_count", 3}},
                                        {{"id", "c"}, {"views_count", 8}}})}});
    EXPECT_EQ(value_of(ipc.call("kivo_clip_views", home)), json({{"a", 0}, {"b", 0}, {"c", 8}, {"c2", 0}, {"d", 0}}));
    // View counts are optional: a server without the endpoint, or one whose "data" is not a list,
    // gives an empty object and no error.
    server.route("GET", "/v1/me/clip-views", 404);
    EXPECT_EQ(value_of(ipc.call("kivo_clip_views", home)), json::object());
    server.route("GET", "/v1/me/clip-views", 200, {{"data", {{"a", 1}}}});
    EXPECT_EQ(value_of(ipc.call("kivo_clip_views", home)), json::object());

    // Without the endpoint the command still answers this device's own key, and "devices" is null,
    // which is distinct from the empty list further down.
    server.route("GET", "/v1/me/devices", 404);
    const json no_list = value_of(ipc.call("kivo_devices", home));
    ASSERT_TRUE(no_list["thisDevice"].is_string());
    const std::string this_device = no_list["thisDevice"];
    // An Ed25519 public key has 32 bytes, or 256 bits; at 6 bits a character, base64 without
    // padding needs 43 characters.
    EXPECT_EQ(this_device.size(), 43u);
    EXPECT_EQ(no_list["devices"], nullptr);
    // The public key answered is the one the server saw in the signature headers.
    auto seen = server.take_requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(SharingServer::header(seen.back(), "x-kivo-device"), this_device);
    // A row needs a string id and a string public key, though the key may be empty as in "d2".
    // That drops the id 3, "d4" and the bare "text". Optional fields of the wrong type become
    // null, as the number 5 for last_seen_at does, and "current" is true only for a real boolean,
    // so the string "true" gives false.
    server.route(
        "GET", "/v1/me/devices", 200,
        {{"data", json::array({{{"id", "d1"},
                                {"public_key", this_device},
                                {"created_at", "2024-01-01T00:00:00Z"},
                                {"last_seen_at", 5},
                                {"current", true}},
                               {{"id", "d2"}, {"public_key", ""}, {"last_ip", "10.0.0.1"}, {"current", "true"}},
                               {{"id", 3}, {"public_key", "x"}},
                               {{"id", "d4"}},
                               "text"})}});
    EXPECT_EQ(value_of(ipc.call("kivo_devices", home))["devices"],
              json::parse(R"([{"id":"d1","publicKey":")" + this_device +
                          R"(","createdAt":"2024-01-01T00:00:00Z","lastSeenAt":null,"lastIp":null,"current":true},)"
                          R"({"id":"d2","publicKey":"","createdAt":null,"lastSeenAt":null,"lastIp":"10.0.0.1",)"
                          R"("current":false}])"));
    // A success whose body has no "data" gives an empty list, not null, because the endpoint does
    // exist.
    server.route("GET", "/v1/me/devices", 200, {{"items", json::array()}});
    EXPECT_EQ(value_of(ipc.call("kivo_devices", home))["devices"], json::array());
    // 405 is a real error here, although the theme command reads it as a missing feature.
    server.route("GET", "/v1/me/devices", 405);
    EXPECT_EQ(error_of(ipc.call("kivo_devices", home)).value("code", ""), "api");
    EXPECT_EQ(ipc.finish(), 0);
}

// A server that answers with the request it was sent (its Authorization header too) puts no key into
// an answer or the log: an error's text is the JSON message field alone, and request headers are
// never logged.
TEST(AccountCommands, ErrorTextsKeepToTheServersMessageField) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    AccountWorld world;
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    const std::string key = "account-key-4f1e9a";
    ASSERT_EQ(value_of(ipc.call("target_set_secret", {{"targetId", "home"}, {"secret", key}})), nullptr);
    const json home = {{"targetId", "home"}};
    // The route holds only what differs between the cases; the loop below adds the method, path
    // and auth.
    struct Case {
        json route;
        std::string message;
    };
    // The first two answers have no message field, so the fixed "Request failed." takes its place.
    // The last two show the two places a message is read from: inside "error", and at the top
    // level. A 404 would not fit in this table, because unlinking answers null to it.
    const Case cases[] = {
        {{{"status", 500}, {"echo", "text"}}, "The server answered HTTP 500: Request failed."},
        {{{"status", 400}, {"echo", "json"}}, "The server answered HTTP 400: Request failed."},
        {{{"status", 502}, {"echo", "json"}, {"body", {{"error", {{"message", "Upstream is down."}}}}}},
         "The server answered HTTP 502: Upstream is down."},
        {{{"status", 403}, {"echo", "json"}, {"body", {{"message", "Not yours."}}}},
         "The server answered HTTP 403: Not yours."},
    };
    for (const Case& c : cases) {
        json route = c.route;
        route["method"] = "DELETE";
        route["path"] = "/v1/me/discord";
        route["auth"] = "none";  // whatever key it is sent
        // Replaces the whole route table, so the one scripted route is all that the server has for
        // this call.
        server.set_routes(json::array({route}));
        EXPECT_EQ(error_of(ipc.call("kivo_unlink_discord", home)), json({{"code", "api"}, {"message", c.message}}));
    }
    // The server did see the key, and echoed it.
    const auto requests = server.take_requests();
    // One request for each case: a failed answer, even a 500 or 502, is not tried again.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(SharingServer::header(requests[0], "Authorization"), "Bearer " + key);
    EXPECT_EQ(ipc.finish(), 0);
    // Read only after finish(), when the harness has no more commands to handle and log.
    const std::string log = testing::slurp(world.log());
    // This check has to be here for the next two to mean anything: with an empty log, the key and
    // the header name would be absent too.
    EXPECT_NE(log.find("Upstream is down."), std::string::npos) << "the failures are logged";
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
}

// The status is put together from a health request and, if that succeeds and a key is stored, a
// request for the account. What could not be learned is null, not zero or an error.
TEST(AccountCommands, StatusReportsWhatItCouldLearn) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    AccountWorld world;
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    const json home = {{"targetId", "home"}};
    const json no_key = {{"online", true},      {"hasKey", false},         {"keyRejected", false},
                         {"username", nullptr}, {"clipCount", nullptr},    {"storageBytes", nullptr},
                         {"kivoId", nullptr},   {"discord", nullptr},      {"discordVisibility", nullptr},
                         {"theme", nullptr},    {"deviceProblem", nullptr}};
    // No key: only the health request goes out.
    EXPECT_EQ(value_of(ipc.call("kivo_status", home)), no_key);
    auto requests = server.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/health");
    // The header lookup tests as false when the header is absent.
    EXPECT_FALSE(SharingServer::header(requests[0], "Authorization"));

    ASSERT_EQ(value_of(ipc.call("target_set_secret", {{"targetId", "home"}, {"secret", "account-key"}})), nullptr);
    // An offline server does not change hasKey, which comes from the keyring. The single request
    // on record is the health request, so the account is not asked for.
    for (int status : {500, 404}) {
        server.route("GET", "/v1/health", status);
        const json answer = value_of(ipc.call("kivo_status", home));
        EXPECT_EQ(answer["online"], false) << status;
        EXPECT_EQ(answer["hasKey"], true);
        EXPECT_EQ(server.take_requests().size(), 1u) << "no account request after health " << status;
    }

    // Two fields are wrong on purpose: storage_bytes is negative and display_name is a number.
    // Both must come out as null while their neighbours keep their values.
    const json profile = {{"username", "tester"},
                          {"clip_count", 3},
                          {"storage_bytes", -1},
                          {"kivo_id", "KV-9"},
                          {"discord",
                           {{"id", "42"},
                            {"username", "t"},
                            {"display_name", 7},
                            {"avatar_url", "https://cdn.discordapp.com/avatars/42/a.png"}}},
                          {"discord_visibility", "member_servers"},
                          {"theme", "sunset"}};
    // Health status 503 still counts as online, unlike the 500 and 404 above, and the account
    // request follows it.
    server.set_routes(
        json::array({{{"method", "GET"}, {"path", "/v1/health"}, {"status", 503}, {"auth", "none"}},
                     {{"method", "GET"}, {"path", "/v1/me"}, {"status", 200}, {"body", {{"data", profile}}}}}));
    EXPECT_EQ(value_of(ipc.call("kivo_status", home)),
              json::parse(R"({"online":true,"hasKey":true,"keyRejected":false,"username":"tester","clipCount":3,)"
                          R"("storageBytes":null,"kivoId":"KV-9","discord":{"id":"42","username":"t",)"
                          R"("displayName":null,"avatarUrl":"https://cdn.discordapp.com/avatars/42/a.png"},)"
                          R"("discordVisibility":"member_servers","theme":"sunset","deviceProblem":null})"));
    // Each changed field breaks one rule: a fractional count, a theme of 17 letters, a visibility
    // with a capital, and an avatar on another host than the one accepted above. Every one turns
    // to null by itself, and the valid kivo_id stays.
    json odd = profile;
    odd["clip_count"] = 3.5;
    odd["theme"] = "abcdefghijklmnopq";
    odd["discord_visibility"] = "Any";
    odd["discord"]["avatar_url"] = "https://cdn.example.com/avatars/42/a.png";
    server.route("GET", "/v1/me", 200, {{"data", odd}});
    const json odd_answer = value_of(ipc.call("kivo_status", home));
    EXPECT_EQ(odd_answer["clipCount"], nullptr);
    EXPECT_EQ(odd_answer["theme"], nullptr);
    EXPECT_EQ(odd_answer["discordVisibility"], nullptr);
    EXPECT_EQ(odd_answer["discord"]["avatarUrl"], nullptr);
    EXPECT_EQ(odd_answer["kivoId"], "KV-9");
    odd.erase("discord");
    // Without its id the whole discord object becomes null, not just the one field.
    odd["discord"] = {{"username", "t"}};
    server.route("GET", "/v1/me", 200, {{"data", odd}});
    EXPECT_EQ(value_of(ipc.call("kivo_status", home))["discord"], nullptr);

    // Both answers are 401, so the error code has to decide. UNAUTHORIZED means the key was
    // rejected; DEVICE_UNKNOWN leaves the key alone and hands the server's message over as
    // deviceProblem.
    server.route("GET", "/v1/me", 401, {{"error", {{"code", "UNAUTHORIZED"}, {"message", "Invalid Kivo key."}}}});
    json rejected = value_of(ipc.call("kivo_status", home));
    EXPECT_EQ(rejected["keyRejected"], true);
    EXPECT_EQ(rejected["username"], nullptr);
    server.route("GET", "/v1/me", 401, {{"error", {{"code", "DEVICE_UNKNOWN"}, {"message", "Unknown device."}}}});
    rejected = value_of(ipc.call("kivo_status", home));
    EXPECT_EQ(rejected["keyRejected"], false);
    EXPECT_EQ(rejected["deviceProblem"], "Unknown device.");
    // Being online depends on the health request alone, so a failed account request does not take
    // it back.
    server.route("GET", "/v1/me", 404);
    EXPECT_EQ(value_of(ipc.call("kivo_status", home))["online"], true);
    server.route("GET", "/v1/me", 200, {{"data", {{"name", "x"}}}});
    EXPECT_EQ(value_of(ipc.call("kivo_status", home))["username"], nullptr) << "logged, not answered";
    // Empties the record, so that the count at the end covers the stalled call only.
    server.take_requests();
    // A server that takes the connection and never answers is offline after the health limit.
    server.set_routes(json::array({{{"method", "GET"}, {"path", "/v1/health"}, {"auth", "none"}, {"delay", 20}}}));
    const json stalled = value_of(ipc.call("kivo_status", home));
    EXPECT_EQ(stalled["online"], false);
    EXPECT_EQ(stalled["hasKey"], true);
    EXPECT_EQ(stalled["username"], nullptr);
    // The one request is the health request that got no answer in time; no account request is
    // tried after it.
    EXPECT_EQ(server.take_requests().size(), 1u);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(AccountCommands, AKeyWithALineBreakNeverCountsAsSignedIn) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    AccountWorld world;
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    const json home = {{"targetId", "home"}};
    // Refused when it is set: nothing is stored, so the status has no key.
    EXPECT_EQ(error_of(ipc.call("target_set_secret", {{"targetId", "home"}, {"secret", "account-key\r\nX-Other: 1"}})),
              kOneLine);
    EXPECT_EQ(value_of(ipc.call("target_has_secret", home)), false);
    json status = value_of(ipc.call("kivo_status", home));
    EXPECT_EQ(status["hasKey"], false);
    EXPECT_EQ(status["username"], nullptr);
    // Drops the health request of the status call above, so the later count of one belongs to the
    // damaged key.
    server.take_requests();

    // One stored by other means (an older version, the keyring's own tools) is not taken for a
    // working sign-in either: the status fails with what to do, and no account request goes out.
    secret_tool_store("target:home", "account-key\nX-Other: 1");
    // The whole command fails here. A status with hasKey false or true would hide that there is a
    // stored key which cannot be used.
    EXPECT_EQ(error_of(ipc.call("kivo_status", home)),
              invalid("The stored Kivo key is damaged; sign in to this Kivo server again."));
    // The health request was sent although the key is damaged, so the key stops only the account
    // request.
    const auto requests = server.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/health");
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(AccountCommands, SignInRegistrationAndGames) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    AccountWorld world;
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    // The address ends in a slash and the ID has spaces around it. The path checked below has no
    // double slash and the body has the bare "KV-1", so both were tidied before sending.
    EXPECT_EQ(value_of(ipc.call("kivo_device_sign_in", {{"baseUrl", world.base() + "/"}, {"kivoId", " KV-1 "}})),
              "issued-key");
    EXPECT_EQ(value_of(ipc.call("fennowick_register",
                                {{"baseUrl", world.base()}, {"username", " me "}, {"email", "me@example.com"}})),
              "issued-key");
    auto requests = server.take_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/v1/auth/device");
    EXPECT_EQ(requests[0]["body"], R"({"kivo_id":"KV-1"})");
    // An exact text comparison, so the order of the fields counts: "email" comes before
    // "username".
    EXPECT_EQ(requests[1]["body"], R"({"email":"me@example.com","username":"me"})");
    for (const json& request : requests) {
        EXPECT_TRUE(request["signed"].get<bool>());
        EXPECT_FALSE(SharingServer::header(request, "Authorization")) << "the signature is the only credential";
    }

    const json sign_in = {{"baseUrl", world.base()}, {"kivoId", "KV-1"}};
    const json registration = {{"baseUrl", world.base()}, {"username", "me"}, {"email", "e"}};
    // Both endpoints answer 404, but only the device sign-in reads it as a missing feature,
    // whatever code the body holds. Registration passes it on as an ordinary "api" error.
    server.set_routes(json::array({{{"method", "POST"},
                                    {"path", "/v1/auth/device"},
                                    {"status", 404},
                                    {"auth", "none"},
                                    {"body", {{"error", {{"code", "DEVICE_X"}, {"message", "nope"}}}}}},
                                   {{"method", "POST"},
                                    {"path", "/v1/auth/register"},
                                    {"status", 404},
                                    {"auth", "none"},
                                    {"body", {{"error", {{"message", "No such endpoint."}}}}}}}));
    EXPECT_EQ(error_of(ipc.call("kivo_device_sign_in", sign_in)),
              invalid("This Kivo server cannot add devices with a Kivo ID yet."));
    EXPECT_EQ(error_of(ipc.call("fennowick_register", registration)),
              json({{"code", "api"}, {"message", "The server answered HTTP 404: No such endpoint."}}));
    // A key of the wrong type is refused at sign-in, while registration hands an empty string back
    // as it came.
    server.set_routes(json::array({{{"method", "POST"},
                                    {"path", "/v1/auth/device"},
                                    {"status", 200},
                                    {"auth", "none"},
                                    {"body", {{"api_key", 5}}}},
                                   {{"method", "POST"},
                                    {"path", "/v1/auth/register"},
                                    {"status", 200},
                                    {"auth", "none"},
                                    {"body", {{"api_key", ""}}}}}));
    EXPECT_EQ(error_of(ipc.call("kivo_device_sign_in", sign_in)),
              invalid("The server's response did not contain a Kivo key."));
    EXPECT_EQ(value_of(ipc.call("fennowick_register", registration)), "");
    EXPECT_EQ(error_of(ipc.call("kivo_device_sign_in", {{"baseUrl", "ftp://x"}, {"kivoId", "K"}})),
              invalid("The URL must use http or https, include a host, and have no credentials, query or fragment."));

    // The body is given as raw text because a json value cannot hold some of the cases below, such
    // as a repeated field or text after the end.
    const auto games = [&](const std::string& raw) {
        server.set_routes(json::array({{{"method", "GET"}, {"path", "/v1/games"}, {"auth", "none"}, {"raw", raw}}}));
        return ipc.call("fennowick_games", {{"baseUrl", world.base()}});
    };
    // Unknown fields are left out of the answer, so "extra" does not appear.
    EXPECT_EQ(value_of(games(R"({"data":[{"slug":"a","title":"A","extra":1},{"slug":"b","title":"B"}]})")),
              json::parse(R"([{"slug":"a","title":"A"},{"slug":"b","title":"B"}])"));
    // Strict where the clip views are lenient: one bad row fails the whole list. The cases cover
    // missing, repeated and wrongly typed fields, a wrong outer shape, text after the end and text
    // that is not JSON, all with the same error.
    for (const char* bad : {R"({"data":[{"slug":"a"}]})", R"({"data":{}})", R"({"data":[],"data":[]})",
                            R"({"data":[]} x)", "not json", R"({"data":[{"slug":"a","slug":"b","title":"A"}]})",
                            R"({"data":[{"slug":"a","title":7}]})", R"([[]])", R"({"games":[]})"})
        EXPECT_EQ(error_of(games(bad)), json({{"code", "http"}, {"message", "error decoding response body"}})) << bad;
    // With no routes left the server itself refuses the request, so the code is "api" for an HTTP
    // status and not "http" for a body that could not be decoded.
    server.set_routes(json::array());
    EXPECT_EQ(error_of(ipc.call("fennowick_games", {{"baseUrl", world.base()}})).value("code", ""), "api");
    EXPECT_EQ(ipc.finish(), 0);
}

// A mistyped address is answered before the device key is looked for: nothing is asked of the
// keyring (which may prompt and wait), and no key is made.
TEST(AccountCommands, AMistypedAddressIsAnsweredBeforeTheDeviceKey) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    // Another test may have left a device key in the shared keyring, since AccountWorld does not
    // remove it. It has to go before the client starts, or the lookup at the end would find the
    // old one.
    secret_tool_clear("device-key");
    AccountWorld world;
    IpcClient& ipc = world.ipc();
    const std::string not_url =
        "The URL must use http or https, include a host, and have no credentials, query or "
        "fragment.";
    // "starts" is compared with the beginning of the message only, because "Enter a valid URL: "
    // is followed by a detail that is not fixed here. Three spaces must be answered like an empty
    // address.
    const struct {
        const char* address;
        std::string starts;
    } cases[] = {{"", "Enter a valid URL: "},
                 {"   ", "Enter a valid URL: "},
                 {"ftp://x", not_url},
                 {"http://example.com", "Use an https address for this Kivo server"}};
    for (const auto& c : cases) {
        // Sign-in and registration both go through every address, so neither can reach for the
        // device key ahead of the address check.
        const json sign_in = error_of(ipc.call("kivo_device_sign_in", {{"baseUrl", c.address}, {"kivoId", "K"}}));
        EXPECT_EQ(sign_in.value("message", "").rfind(c.starts, 0), 0u) << c.address << ": " << sign_in;
        const json registration = error_of(
            ipc.call("fennowick_register", {{"baseUrl", c.address}, {"username", "me"}, {"email", "me@example.com"}}));
        EXPECT_EQ(registration.value("message", "").rfind(c.starts, 0), 0u) << c.address << ": " << registration;
    }
    EXPECT_EQ(ipc.finish(), 0);
    // The lookup gives this text when there is no entry. The walk below covers the other place, a
    // key file in the program's home.
    EXPECT_EQ(secret_tool_lookup("device-key"), "<not found>") << "no device key was made";
    std::error_code error;
    // Uses the forms that report through an error code, so a directory that cannot be read ends
    // the walk instead of throwing out of the test.
    for (fs::recursive_directory_iterator it(world.home(), error), end; !error && it != end; it.increment(error))
        EXPECT_NE(it->path().filename(), "device.key") << it->path();
    EXPECT_TRUE(world.server().take_requests().empty());
}

TEST(AccountCommands, ADamagedDeviceKeyFailsTheSignedFormAndLeavesStatusUnsigned) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    // Stored before the client starts, so the client has no chance to read or make a good key
    // first.
    secret_tool_store("device-key", "not a key");
    {
        // No signature is demanded here. Otherwise the server would turn away the unsigned account
        // request that the status falls back to. The inner block makes sure the client and server
        // are gone before the device key is cleared.
        AccountWorld world(std::vector<std::string>{});
        SharingServer& server = world.server();
        IpcClient& ipc = world.ipc();
        ASSERT_EQ(value_of(ipc.call("target_set_secret", {{"targetId", "home"}, {"secret", "account-key"}})), nullptr);
        // Commands that must be signed stop at the damaged key with an error; they neither go out
        // unsigned nor replace the key.
        EXPECT_EQ(error_of(ipc.call("kivo_devices", {{"targetId", "home"}})),
                  invalid("The stored device key is damaged."));
        EXPECT_EQ(error_of(ipc.call("kivo_device_sign_in", {{"baseUrl", world.base()}, {"kivoId", "K"}})),
                  invalid("The stored device key is damaged."));
        server.take_requests();
        const json status = value_of(ipc.call("kivo_status", {{"targetId", "home"}}));
        // The name comes from the account request, so the status did get through without a
        // signature.
        EXPECT_EQ(status["username"], "tester");
        auto requests = server.take_requests();
        ASSERT_EQ(requests.size(), 2u);
        // The first request is the health request, so the account request is at index 1.
        EXPECT_EQ(requests[1]["path"], "/v1/me");
        EXPECT_FALSE(requests[1]["signed"].get<bool>());
        EXPECT_EQ(ipc.finish(), 0);
    }
    // The damaged entry would otherwise stay in the shared keyring and make signed commands in
    // other tests fail.
    secret_tool_clear("device-key");
}

}  // namespace
}  // namespace kivo
