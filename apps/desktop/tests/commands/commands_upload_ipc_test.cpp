// Sharing through kivo-ipc: uploads to the loopback S3 server (which checks every SigV4 signature)
// and to the loopback sharing server (bearer key and Ed25519 device signature), the records they
// leave in library.json, the wait for processing and taking links off an item, with the target
// secrets in a real Secret Service.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "testing/app_fixture.hpp"
#include "testing/ipc_client.hpp"
#include "testing/keyring_session.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/program_home.hpp"
#include "testing/python_peer.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;
using testing::invalid;
using testing::IpcClient;
using testing::SharingServer;
using testing::slurp;
using testing::TempDir;
using testing::value_of;

// Runs the sharing commands of a real harness process end to end and compares what three parties
// say afterwards: the reply over IPC, library.json on disk and what the loopback servers received.
// Each test builds its own world, which writes the library and the settings first and creates the
// harness last. Secrets are stored through the harness too, so a test chooses by the moment it
// stores one whether a command meets a missing key or goes on to the server. The keyring session
// is registered here, during static initialisation, and is shared by the tests, which is why each
// world clears its secrets when it ends.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::KeyringEnvironment);

// Ids are compared whole: the refusal cases use this id with its last character changed, V9 to VA,
// to name an item that is not in the library.
constexpr const char* kItemId = "01HZY3Q7K8J9M2N4P5R6S7T8V9";

// Builds an upload record in the exact shape library.json holds, so whole arrays can be compared
// with ==. Without a remote id the key is left out rather than set to null, which is how a link
// without a clip id is made.
json record(const std::string& target, const std::string& url, std::optional<std::string> remote_id) {
    json r = {{"target", target}, {"url", url}, {"uploadedAt", "2024-01-31T12:00:05Z"}};
    if (remote_id) r["remoteId"] = *remote_id;
    return r;
}

// A home with one clip in its library, the S3 and sharing servers, the targets naming them, and the
// harness.
class ShareWorld {
public:
    // `uploads` becomes the item's records before any command runs. Checks here are EXPECT, since
    // gtest's ASSERT macros return from the function and cannot be used in a constructor; later
    // steps therefore have to cope with a peer that did not start.
    explicit ShareWorld(json uploads = json::array()) : server_(home_.path(), {"--require-signature"}) {
        EXPECT_TRUE(server_.ok()) << server_.error();
        std::string error;
        // These credentials are the ones the peer verifies signatures against, so a test has to
        // store exactly "the secret" for an S3 target before its transfer can succeed.
        s3_ = testing::PythonPeer::start(
            "fake_s3.py",
            {"--access-key", "AKIDEXAMPLE", "--secret", "the secret", "--store", (home_.path() / "s3").string()},
            error);
        EXPECT_TRUE(s3_) << error;
        fs::create_directories(home_.path() / "s3");

        // The clip must be a real file before the item is composed: its size is read from disk
        // below, and fs::file_size throws when the path does not exist.
        clip_ = home_.path() / "lib" / "clips" / (std::string(kItemId) + ".mp4");
        fs::create_directories(clip_.parent_path());
        EXPECT_TRUE(testing::make_clip(clip_, 1.0));
        const json item = {{"id", kItemId},
                           {"kind", "clip"},
                           {"title", "My clip"},
                           {"path", clip_.string()},
                           {"createdAt", "2024-01-31T12:00:00Z"},
                           {"durationSeconds", 1.0},
                           {"sizeBytes", fs::file_size(clip_)},
                           {"width", 160},
                           {"height", 120},
                           {"hasAudio", true},
                           {"thumbnail", nullptr},
                           {"uploads", uploads}};
        home_.write("lib/library.json", json({{"version", 1}, {"items", json::array({item})}}).dump(2));

        // Keeps the settings well formed when the S3 peer failed to start, instead of
        // dereferencing a null pointer; the failure is already recorded above.
        const std::string s3 = s3_ ? s3_->base() : "http://127.0.0.1:9";
        const json bucket = {{"kind", "s3"},
                             {"id", "bucket"},
                             {"label", "Bucket"},
                             {"endpoint", s3},
                             {"region", " "},
                             {"bucket", "clips"},
                             {"accessKey", " AKIDEXAMPLE "},
                             {"publicBaseUrl", "https://cdn.example.com//"},
                             {"prefix", " /day/ "},
                             {"pathStyle", true}};
        // Carries two mistakes at once, an ftp base and an empty bucket name, so that the message
        // returned shows which of them is checked first.
        json bad_base = bucket;
        bad_base["id"] = "badbase";
        bad_base["publicBaseUrl"] = "ftp://cdn.example.com";
        bad_base["bucket"] = "";
        // Targets whose public links lie on the loopback S3 peer, for the target test.
        json tested = bucket;
        // Only the id, base and prefix change, so the label stays "Bucket" and messages about this
        // target use that name. The blank in the prefix tells the stored key, "day one", from its
        // form in a link, "day%20one".
        tested["id"] = "tested";
        tested["publicBaseUrl"] = s3 + "/clips/";
        tested["prefix"] = "day one";
        // Uploads still go to the bucket "clips", but the public base points to a path where the
        // peer has no such object: the transfer succeeds and only the link fails.
        json no_link = tested;
        no_link["id"] = "nolink";
        no_link["publicBaseUrl"] = s3 + "/elsewhere";
        const json settings = {
            {"libraryDir", (home_.path() / "lib").string()},
            {"targets",
             json::array({bucket,
                          bad_base,
                          tested,
                          no_link,
                          {{"kind", "fennoWick"}, {"id", "home"}, {"label", "Home"}, {"baseUrl", base()}}})}};
        // The settings hold the ports the servers really got, so both servers have to be running
        // before this is written, and the harness comes after it.
        testing::write_settings(home_.path(), settings.dump(2));
        ipc_ = std::make_unique<IpcClient>(testing::harness_options(home_));
    }
    // The keyring outlives a world. A secret left behind would make a later test's "no secret is
    // stored" refusal fail, so a target added to the settings needs its id in this list as well.
    ~ShareWorld() {
        for (const char* id : {"bucket", "badbase", "tested", "nolink", "home"})
            testing::keyring_clear("io.kivo.app", std::string("target:") + id);
    }

    std::string base() const { return server_.base(); }
    std::string s3_base() const { return s3_ ? s3_->base() : "http://127.0.0.1:9"; }
    IpcClient& ipc() { return *ipc_; }
    const fs::path& clip() const { return clip_; }
    fs::path home() const { return home_.path(); }
    SharingServer& server() { return server_; }

    // Stores the secret by the same command the program uses, which answers null on success. A
    // failing ASSERT leaves only this helper; the calling test goes on.
    void set_secret(const std::string& id, const std::string& secret) {
        ASSERT_EQ(value_of(ipc_->call("target_set_secret", {{"targetId", id}, {"secret", secret}})), nullptr);
    }
    // The upload records of the item as library.json holds them now.
    json saved_uploads() const {
        // Parsed afresh from disk at each call, so it shows what was persisted and not what the
        // harness holds in memory. Index 0 is the world's single item.
        const json index = json::parse(slurp(home_.path() / "lib/library.json"));
        return index["items"][0]["uploads"];
    }
    // Number of jobs the harness still counts as running for the UI. Tests expect 0 after
    // successes and refusals alike, which catches a path that leaves its job open.
    std::uint64_t ui_jobs() { return value_of(ipc_->harness("state"))["uiJobs"].get<std::uint64_t>(); }

private:
    // Declaration order matters: server_ is constructed from home_.path(), so home_ has to come
    // first. Members are destroyed in reverse, so the harness goes first, then the servers, and
    // the directory they use goes last.
    TempDir home_{"kivo-share"};
    SharingServer server_;
    fs::path clip_;
    std::unique_ptr<testing::PythonPeer> s3_;
    std::unique_ptr<IpcClient> ipc_;
};

TEST(UploadCommand, ToS3RecordsTheLinkAndReportsProgress) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    ShareWorld world;
    IpcClient& ipc = world.ipc();
    world.set_secret("bucket", "the secret");
    // The expected object key: the prefix without its blanks and outer slashes, then the item id
    // with the clip's extension. The same string is the remote id and the tail of the link.
    const std::string key = std::string("day/") + kItemId + ".mp4";
    const json outcome =
        value_of(ipc.call("upload", {{"id", kItemId}, {"targetId", "bucket"}, {"meta", json::object()}}));
    EXPECT_EQ(outcome, json({{"url", "https://cdn.example.com/" + key}, {"remoteId", key}, {"processing", false}}));
    // The peer checked the signature and kept the object under the bucket.
    EXPECT_EQ(slurp(world.home() / "s3/objects/clips" / key), slurp(world.clip()));

    const json uploads = world.saved_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["target"], "bucket");
    EXPECT_EQ(uploads[0]["url"], outcome["url"]);
    EXPECT_EQ(uploads[0]["remoteId"], key);
    // Checks the form only, as the time varies: 2024-01-31T12:00:05Z is 20 characters, so
    // fractions of a second or a numeric offset would fail.
    EXPECT_EQ(uploads[0]["uploadedAt"].get<std::string>().size(), 20u);

    // The event name is compared first, so the payload is only searched for "type" when the event
    // is of the general kind.
    EXPECT_TRUE(ipc.wait_event([](const json& e) {
        return e["event"] == "plova://event" && e["payload"].value("type", "") == "libraryChanged";
    }));
    std::vector<json> progress;
    for (const json& event : ipc.events())
        if (event["event"] == "plova://upload-progress") progress.push_back(event["payload"]);
    ASSERT_FALSE(progress.empty());
    const auto size = fs::file_size(world.clip());
    // The last progress event must report the whole file, with uploadedBytes equal to totalBytes.
    // Both sides are parsed JSON, so the order of keys does not matter.
    EXPECT_EQ(progress.back(), json::parse(fmt::format(R"({{"id":"{}","targetId":"bucket","uploadedBytes":{},)"
                                                       R"("totalBytes":{}}})",
                                                       kItemId, size, size)));
    EXPECT_LE(progress.size(), 202u);
    EXPECT_EQ(world.ui_jobs(), 0u);

    // Two more uploads of the same item to the same target at once each add their own record.
    const std::string a = ipc.send("upload", {{"id", kItemId}, {"targetId", "bucket"}, {"meta", json::array({"t"})}});
    // Sent before the first reply is awaited, so the two uploads can overlap. The metas also show
    // two accepted short forms: an array with the title alone and an object with the tags alone.
    const std::string b = ipc.send("upload", {{"id", kItemId}, {"targetId", "bucket"}, {"meta", {{"tags", {"x"}}}}});
    EXPECT_TRUE(ipc.wait(a)["ok"]);
    EXPECT_TRUE(ipc.wait(b)["ok"]);
    // One record from the first upload plus two from the pair. If one writer overwrote the other's
    // change to library.json, 2 would remain.
    EXPECT_EQ(world.saved_uploads().size(), 3u);
    EXPECT_EQ(world.ui_jobs(), 0u);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(UploadCommand, RefusalsBeforeTheTransfer) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    ShareWorld world;
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    // With a secret in place, the "badbase" case cannot be refused for a missing key and has to
    // reach the check of its base URL.
    world.set_secret("badbase", "s");
    // A null `error` marks a call whose arguments cannot be read at all; its reply is a plain
    // string instead of a code and message. The target id "bucket " with a trailing blank shows
    // that ids are matched exactly.
    const struct {
        const char* what;
        json args;
        json error;
    } cases[] = {
        {"no such target",
         {{"id", kItemId}, {"targetId", "bucket "}, {"meta", json::object()}},
         invalid("That upload target no longer exists.")},
        {"no such item",
         {{"id", "01HZY3Q7K8J9M2N4P5R6S7T8VA"}, {"targetId", "bucket"}, {"meta", json::object()}},
         invalid("That library item no longer exists.")},
        {"no S3 secret",
         {{"id", kItemId}, {"targetId", "bucket"}, {"meta", json::object()}},
         invalid("No secret key is stored for \"Bucket\". Add it in Settings.")},
        {"no Kivo key",
         {{"id", kItemId}, {"targetId", "home"}, {"meta", json::object()}},
         invalid("No Kivo key is stored for \"Home\". Sign in under Settings → Kivo.")},
        {"bad public base before an empty bucket",
         {{"id", kItemId}, {"targetId", "badbase"}, {"meta", json::object()}},
         invalid("Enter the bucket's public base URL (http or https).")},
        {"visibility in capitals",
         {{"id", kItemId}, {"targetId", "bucket"}, {"meta", {{"visibility", "Public"}}}},
         nullptr},
        {"null title", {{"id", kItemId}, {"targetId", "bucket"}, {"meta", {{"title", nullptr}}}}, nullptr},
        {"meta of six values",
         {{"id", kItemId}, {"targetId", "bucket"}, {"meta", json::array({"", "", "", {}, "public", 1})}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json error = error_of(ipc.call("upload", c.args));
        if (c.error.is_null()) {
            ASSERT_TRUE(error.is_string()) << error.dump();
            // rfind with position 0 is a starts-with test. Only the beginning is compared, so the
            // parser's own wording after the colon may change.
            EXPECT_EQ(error.get<std::string>().rfind("invalid args `meta` for command `upload`: ", 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(world.ui_jobs(), 0u);
    }
    EXPECT_TRUE(world.saved_uploads().empty());
    EXPECT_TRUE(server.take_requests().empty());
    EXPECT_EQ(ipc.finish(), 0);
}

// The target test puts a small object where uploads go and fetches it at its public link; a
// refusal is the service's code and message, as for an upload.
TEST(TargetTest, PutsATestObjectAndFetchesItsLink) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    ShareWorld world;
    IpcClient& ipc = world.ipc();
    const std::string s3_base = world.s3_base();
    // Has to run before the secret is stored below. The message says "Bucket" because this target
    // was copied from that one and kept its label.
    EXPECT_EQ(error_of(ipc.call("target_test", {{"targetId", "tested"}})),
              invalid("No secret key is stored for \"Bucket\". Add it in Settings."));
    EXPECT_EQ(error_of(ipc.call("target_test", {{"targetId", "gone"}})),
              invalid("That upload target no longer exists."));
    // Storing a key first makes sure the refusal is about the kind of target and not about a
    // missing key.
    world.set_secret("home", "account-key");
    EXPECT_EQ(error_of(ipc.call("target_test", {{"targetId", "home"}})), invalid("Only S3 buckets are tested here."));

    // A wrong secret is accepted when stored and only shows when the peer rejects the signature.
    // Storing again below replaces it for the same target.
    world.set_secret("tested", "not the secret");
    EXPECT_EQ(error_of(ipc.call("target_test", {{"targetId", "tested"}})),
              json({{"code", "api"},
                    {"message",
                     "The server answered HTTP 403: SignatureDoesNotMatch: The request signature we "
                     "calculated does not match the signature you provided. Check your key and signing "
                     "method."}}));
    world.set_secret("tested", "the secret");
    // The link carries the blank as %20, while the object lies on disk under "day one" with a
    // plain blank.
    EXPECT_EQ(value_of(ipc.call("target_test", {{"targetId", "tested"}})),
              json({{"url", s3_base + "/clips/day%20one/kivo-test.txt"}, {"linkWorks", true}}));
    EXPECT_EQ(slurp(world.home() / "s3/objects/clips/day one/kivo-test.txt"),
              "Kivo checked that it can upload here.\n");
    world.set_secret("nolink", "the secret");
    // A link that does not work is a result, not an error: the object was put, and linkWorks tells
    // the caller that the public base is wrong.
    EXPECT_EQ(value_of(ipc.call("target_test", {{"targetId", "nolink"}})),
              json({{"url", s3_base + "/elsewhere/day%20one/kivo-test.txt"}, {"linkWorks", false}}));
    EXPECT_TRUE(world.saved_uploads().empty());
    EXPECT_EQ(world.ui_jobs(), 0u);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(UploadCommand, ToTheSharingServerThenWaitForIt) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    ShareWorld world;
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    world.set_secret("home", "account-key");
    const json outcome = value_of(ipc.call(
        "upload", {{"id", kItemId}, {"targetId", "home"}, {"meta", {{"visibility", "unlisted"}, {"tags", {"a"}}}}}));
    // The remote id the server gives contains a blank and a slash on purpose, for the path check
    // below. `processing` is true here, unlike for S3, and means the caller still has to wait.
    EXPECT_EQ(outcome, json({{"url", "https://share.example/c/1"}, {"remoteId", "clip 1/a"}, {"processing", true}}));
    auto requests = server.take_requests();
    // Guards the indexing in the next line, which would be undefined on an empty array.
    ASSERT_FALSE(requests.empty());
    const json asked = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(asked["title"], "My clip") << "an empty title sends the item's";
    EXPECT_EQ(asked["visibility"], "UNLISTED");
    const json uploads = world.saved_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["target"], "home");
    EXPECT_EQ(uploads[0]["url"], "https://share.example/c/1");
    EXPECT_EQ(uploads[0]["remoteId"], "clip 1/a");

    // The clip id goes into the path as one segment.
    const json wait = {
        {"id", kItemId}, {"targetId", "home"}, {"remoteId", "clip 1/a"}, {"url", "https://share.example/c/1"}};
    // "clip 1/a" must arrive as clip%201%2Fa. With the slash left as it is, the id would split
    // into two path segments and this route would not match.
    server.route("GET", "/v1/clips/clip%201%2Fa", 200,
                 {{"data", {{"status", "READY"}, {"share_url", "https://share.example/c/1"}}}});
    EXPECT_EQ(value_of(ipc.call("kivo_wait_ready", wait)), "ready");
    requests = server.take_requests();
    ASSERT_EQ(requests.size(), 1u) << "ready after one request";
    EXPECT_TRUE(requests[0]["signed"].get<bool>());
    // Waiting until the clip is ready keeps the record the upload made and adds no second one.
    EXPECT_EQ(world.saved_uploads().size(), 1u);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(ShareFollowUp, WaitOutcomesAndFailures) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    ShareWorld world(
        json::array({record("home", "https://share.example/c/A", "A"), record("home", "https://share.example/c/B", "B"),
                     record("home", "https://share.example/c/C", "C")}));
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    const auto wait = [&](const std::string& remote_id, const std::string& url) {
        return ipc.call("kivo_wait_ready",
                        {{"id", kItemId}, {"targetId", "home"}, {"remoteId", remote_id}, {"url", url}});
    };
    EXPECT_EQ(error_of(wait("A", "https://share.example/c/A")), invalid("Sign in to Home first."));
    // The target exists but is an S3 bucket, and for this command that counts the same as no Kivo
    // server.
    EXPECT_EQ(error_of(ipc.call("kivo_wait_ready",
                                {{"id", kItemId}, {"targetId", "bucket"}, {"remoteId", "A"}, {"url", "u"}})),
              invalid("That Kivo server is no longer set up."));
    world.set_secret("home", "account-key");
    // As path segments, "." and ".." would be resolved away and an empty id would name the whole
    // collection, so these ids are refused before any request is sent.
    for (const char* id : {"", ".", ".."})
        EXPECT_EQ(error_of(wait(id, "https://share.example/c/A")), invalid("Unknown Kivo clip.")) << id;
    EXPECT_TRUE(server.take_requests().empty());

    server.route("GET", "/v1/clips/A", 500, {{"error", {{"message", "broken"}}}});
    EXPECT_EQ(error_of(wait("A", "https://share.example/c/A")),
              json({{"code", "api"}, {"message", "The server answered HTTP 500: broken"}}));
    // Ready without a share URL is an error, and like the HTTP 500 above it leaves all three
    // records in place.
    server.route("GET", "/v1/clips/A", 200, {{"data", {{"status", "READY"}, {"share_url", nullptr}}}});
    EXPECT_EQ(error_of(wait("A", "https://share.example/c/A")), invalid("The server did not return a share URL."));
    EXPECT_EQ(world.saved_uploads().size(), 3u);

    // A clip that failed on the server is a normal answer, "failed", and its link is taken off the
    // item. The 404 for C is treated the same way, so of A, B and C only A remains.
    server.route("GET", "/v1/clips/B", 200, {{"data", {{"status", "FAILED"}}}});
    EXPECT_EQ(value_of(wait("B", "https://share.example/c/B")), "failed");
    server.route("GET", "/v1/clips/C", 404);
    EXPECT_EQ(value_of(wait("C", "https://share.example/c/C")), "failed");
    EXPECT_EQ(world.saved_uploads(), json::array({record("home", "https://share.example/c/A", "A")}));
    // A failed clip of an item that is gone answers "failed"; the removal's failure is only logged.
    EXPECT_EQ(value_of(ipc.call("kivo_wait_ready", {{"id", "01HZY3Q7K8J9M2N4P5R6S7T8VA"},
                                                    {"targetId", "home"},
                                                    {"remoteId", "C"},
                                                    {"url", "https://share.example/c/C"}})),
              "failed");
    // A failed clip of a link the item does not hold still answers "failed".
    server.route("GET", "/v1/clips/Z", 404);
    EXPECT_EQ(value_of(wait("Z", "https://share.example/c/Z")), "failed");
    EXPECT_EQ(world.saved_uploads().size(), 1u);
    EXPECT_EQ(ipc.finish(), 0);
}

TEST(ShareFollowUp, RemovingLinks) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    ShareWorld world(json::array(
        {record("home", "https://share.example/c/A", "A"), record("bucket", "https://cdn.example.com/x.mp4", "x.mp4"),
         record("gone", "https://old.example/1", "1"), record("home", "https://share.example/c/N", std::nullopt),
         record("home", "https://share.example/c/D", ".."), record("home", "https://share.example/c/A", "A2")}));
    SharingServer& server = world.server();
    IpcClient& ipc = world.ipc();
    const auto remove = [&](const std::string& url) {
        return ipc.call("kivo_remove_upload", {{"id", kItemId}, {"url", url}});
    };
    // Links are compared as exact strings: the trailing slash alone makes this a different link.
    EXPECT_EQ(error_of(remove("https://share.example/c/A/")), invalid("That link is no longer on this clip."));
    EXPECT_EQ(error_of(ipc.call("kivo_remove_upload", {{"id", "01HZY3Q7K8J9M2N4P5R6S7T8VA"}, {"url", "u"}})),
              invalid("That library item no longer exists."));
    // Links of S3, of a target no longer set up, or without a clip id are only taken off the item.
    for (const char* url : {"https://cdn.example.com/x.mp4", "https://old.example/1", "https://share.example/c/N"}) {
        const json item = value_of(remove(url));
        for (const json& left : item["uploads"]) EXPECT_NE(left["url"], url);
    }
    EXPECT_TRUE(server.take_requests().empty());
    // Six records less the three just removed: D and the two that share the link ending in /A.
    EXPECT_EQ(world.saved_uploads().size(), 3u);

    // No key is stored yet, but the answer is about the clip id, so the id is checked before the
    // key.
    EXPECT_EQ(error_of(remove("https://share.example/c/D")), invalid("Unknown Kivo clip."));
    EXPECT_EQ(error_of(remove("https://share.example/c/A")), invalid("Sign in to Home again to remove clips from it."));
    EXPECT_EQ(world.saved_uploads().size(), 3u);
    world.set_secret("home", "account-key");
    // When the server refuses the deletion, the records stay, so the link is not lost while the
    // clip is still online.
    server.route("DELETE", "/v1/clips/A", 401, {{"error", {{"message", "Invalid Kivo key."}}}});
    EXPECT_EQ(error_of(remove("https://share.example/c/A")),
              json({{"code", "api"}, {"message", "The server answered HTTP 401: Invalid Kivo key."}}));
    EXPECT_EQ(world.saved_uploads().size(), 3u);
    // Discards the refused DELETE, so that the count below covers the last removal alone.
    server.take_requests();

    // One DELETE for the first record; both records with the link go.
    server.route("DELETE", "/v1/clips/A", 404);
    // A 404 means the clip is already gone, so the removal goes through. Records are matched by
    // link, so A2 leaves with A although only A was asked of the server.
    const json item = value_of(remove("https://share.example/c/A"));
    EXPECT_EQ(item["id"], kItemId);
    EXPECT_EQ(item["uploads"], json::array({record("home", "https://share.example/c/D", "..")}));
    // The returned item and the file must agree, so a caller can use the reply without reading the
    // library again.
    EXPECT_EQ(world.saved_uploads(), item["uploads"]);
    const auto requests = server.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "DELETE");
    EXPECT_TRUE(requests[0]["signed"].get<bool>());
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace kivo
