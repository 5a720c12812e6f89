// The sharing-server client against a loopback server that checks the bearer key and the Ed25519
// device signatures itself: joined addresses, signed requests and the clip upload with polling.
#include "core/share/server_client.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/share/server_client_internal.hpp"
#include "testing/python_peer.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

// Builds the device key from the test vector's hex seed. The result is dereferenced at once, so a
// seed that from_seed refuses is not handled here.
std::shared_ptr<const DeviceKey> vector1_key() {
    // RFC 8032, test 1.
    const std::string text = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    DeviceKey::Seed seed{};
    // Each seed byte comes from two hex digits: i = 0 reads "9d" and stores 157, i = 1 reads "61"
    // and stores 97. The text must hold two digits for every byte of the seed, so 64 digits for
    // the 32 bytes of an Ed25519 seed.
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(std::stoi(text.substr(i * 2, 2), nullptr, 16));
    return *DeviceKey::from_seed(seed);
}
// Public half of the key above, as base64url without padding. It must change together with the
// seed: start() registers it with the peer, and the signed-request test expects it in the
// x-kivo-device header.
const char* const kVector1Public = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

TEST(ServerClientRules, AddressesKeysAndNames) {
    // Outer spaces and all trailing slashes go before the path is appended, while a base path such
    // as /base stays.
    EXPECT_EQ(*join_api_url(" https://kivo.example/base/// ", "/v1/me"), "https://kivo.example/base/v1/me");
    EXPECT_EQ(*join_api_url("http://127.0.0.1:8080", "/v1/me"), "http://127.0.0.1:8080/v1/me");
    EXPECT_EQ(*join_api_url("http://localhost/api//", "/v1/me"), "http://localhost/api/v1/me");
    const std::string plain =
        "Use an https address for this Kivo server; plain http only works for a server on this computer.";
    EXPECT_EQ(join_api_url("http://kivo.example", "/v1/me").error().message(), plain);
    EXPECT_EQ(server_client_new("t", "T", "http://10.0.0.1/", "key").error().message(), plain);
    EXPECT_EQ(server_client_new("t", "T", "kivo.example", "key").error().message(),
              "Enter a valid URL: relative URL without a base");
    // A key of spaces alone counts as missing, not as damaged.
    EXPECT_EQ(server_client_new("t", "T", "https://kivo.example", "   ").error().message(),
              "Add a Kivo key for this Kivo server.");
    // Trimming does not rescue these keys: the line breaks in the first two sit between other
    // characters, and \x01 is not whitespace. The key " key\n" below is accepted because its line
    // feed is at the end.
    for (const char* key : {"key\r\nX-Other: 1", " a\nb ", "a\x01"})
        EXPECT_EQ(server_client_new("t", "T", "https://kivo.example", key).error().message(),
                  "The stored Kivo key is damaged; sign in to this Kivo server again.")
            << key;
    // Only the address and the key are trimmed. The id and label keep their spaces, and base_url
    // keeps its trailing slash, which join_api_url removes when a request address is built.
    auto client = server_client_new(" t ", " T ", " https://kivo.example/ ", " key\n");
    ASSERT_TRUE(client.ok());
    EXPECT_EQ((*client)->id(), " t ");
    EXPECT_EQ((*client)->label(), " T ");
    EXPECT_EQ((*client)->base_url, "https://kivo.example/");
    EXPECT_EQ((*client)->api_key.str(), "key");
    EXPECT_EQ((*client)->poll_interval, std::chrono::seconds(2));
    EXPECT_EQ((*client)->processing_limit, std::chrono::seconds(300));
    EXPECT_FALSE((*client)->device_key);

    // The method is upper-cased, the parts are joined by line feeds with none at the end, and the
    // last part is the SHA-256 of the body in hex. An empty body is still hashed, which gives the
    // well-known digest here.
    EXPECT_EQ(canonical_request_string("post", "/v1/me/kivo-id", "1700000000", ""),
              "KIVO-SIG-V1\nPOST\n/v1/me/kivo-id\n1700000000\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Names must match exactly: a different case, a leading space or an empty string gives no
    // value.
    for (const char* name : {"any", "member_servers", "private"}) EXPECT_EQ(discord_visibility_name(name), name);
    for (const char* name : {"Any", " any", "MEMBER_SERVERS", ""}) EXPECT_FALSE(discord_visibility_name(name)) << name;

    // Of four entries two survive: "b" has no public_key and 7 is not an object. A wrong type in
    // an optional field does not drop the entry: for "c" the text "yes" reads as false and the
    // number 5 as no creation time.
    const auto devices = read_server_devices(nlohmann::json::parse(
        R"([{"id":"a","public_key":"k1","current":true,"last_ip":"1.2.3.4"},{"id":"b"},{"id":"c","public_key":"k3","current":"yes","created_at":5},7])"));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0].current);
    EXPECT_EQ(devices[0].last_ip, std::optional<std::string>("1.2.3.4"));
    EXPECT_EQ(devices[1].id, "c");
    EXPECT_FALSE(devices[1].current);
    EXPECT_FALSE(devices[1].created_at);

    // The slash is encoded so that an id stays one path segment. Empty, "." and ".." are refused
    // because they would change which path the address names.
    EXPECT_EQ(api_path_segment("clip 1/a"), std::optional<std::string>("clip%201%2Fa"));
    for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(api_path_segment(bad)) << bad;
}

// Runs the client against a peer process that records what it receives under store_, so tests
// check both the client's result and the recorded requests. Members are destroyed in reverse
// order: client and peer go before the directories they use.
class SharingServerTest : public ::testing::Test {
protected:
    // Must run before a test touches client_. It returns void because the ASSERT_ macros require
    // that. Extra arguments go after the common ones.
    void start(const std::string& mode, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--mode", mode, "--store", store_.path().string(), "--device", kVector1Public};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        peer_ = testing::PythonPeer::start("fake_sharing_server.py", args, error);
        ASSERT_TRUE(peer_) << error;
        // The added slash makes the tests go through the trimming of the base address as well.
        auto client = server_client_new("t1", "Kivo", peer_->base() + "/", "account-key");
        ASSERT_TRUE(client.ok()) << client.error().message();
        client_ = *client;
        client_->device_key = vector1_key();
        // Replaces the two-second default so that tests with several polls finish quickly.
        client_->poll_interval = std::chrono::milliseconds(20);
    }

    // Reads the whole log again on each call, one JSON object per line in order of arrival, so
    // back() is the newest request. A missing log gives an empty list.
    std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> out;
        std::ifstream in(store_ / "requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Returns the first header with exactly this name. The comparison is case-sensitive, so pass
    // the spelling found in the log; another spelling looks like a missing header.
    static std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
        for (const auto& h : request["headers"])
            if (h[0].get<std::string>() == name) return h[1].get<std::string>();
        return std::nullopt;
    }

    struct Run {
        // Only a starting value, since a Result has to hold something; upload() overwrites it with
        // what run() returns.
        Result<UploadOutcome> outcome = AppError::cancelled();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    };
    // Uploads item_ on the calling thread and returns the outcome with all progress reports. The
    // optional callback gets the running operation on a second thread, for example to cancel it.
    Run upload(const UploadMeta& meta = {}, std::function<void(UploadOperation&)> during = nullptr) {
        Run run;
        std::mutex mutex;
        auto operation = client_->upload(item_, meta, [&](std::uint64_t a, std::uint64_t b) {
            std::lock_guard lock(mutex);
            run.progress.emplace_back(a, b);
        });
        std::thread helper;
        // Has to start before run(), which blocks until the upload ends.
        if (during) helper = std::thread([&] { during(*operation); });
        run.outcome = operation->run();
        // The helper uses locals of this function by reference, so it must finish before they go.
        // Without a callback the thread is empty and not joinable.
        if (helper.joinable()) helper.join();
        return run;
    }

    void SetUp() override {
        item_.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
        item_.title = "Clip 2026-01-01 10:00:00";
        // The size is chosen to give uneven progress steps: two of 262144 bytes and a last one of
        // 75712.
        item_.path = media_.write("clip.mov", std::string(600000, 'c'));
    }

    testing::TempDir store_{"kivo-server-store"};
    testing::TempDir media_{"kivo-server-media"};
    LibraryItem item_;
    std::unique_ptr<testing::PythonPeer> peer_;
    std::shared_ptr<ServerClient> client_;
};

TEST_F(SharingServerTest, SignedRequestsAreAcceptedAndUnsignedOnesCarryNoSignature) {
    start("share", {"--require-signature"});
    auto request = signed_json_request(*client_, "GET", "/v1/me", std::nullopt);
    ASSERT_TRUE(request.ok());
    auto answer = client_->http->send(*request);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_TRUE(check_response_status(*answer).ok()) << answer->body;
    auto first = requests().back();
    EXPECT_EQ(header(first, "x-kivo-device"), kVector1Public);
    EXPECT_EQ(header(first, "Authorization"), "Bearer account-key");
    EXPECT_FALSE(header(first, "Content-Type"));

    // A body is signed as the bytes sent: compact, keys in order.
    auto post = signed_json_request(*client_, "POST", "/v1/me",
                                    nlohmann::json::parse(R"({"theme":"dark","a":[1,{"z":1,"b":2}]})"));
    ASSERT_TRUE(post.ok());
    ASSERT_TRUE(client_->http->send(*post).ok());
    EXPECT_EQ(requests().back()["body"], R"({"a":[1,{"b":2,"z":1}],"theme":"dark"})");
    EXPECT_EQ(header(requests().back(), "Content-Type"), "application/json");

    // Another device key: the server does not know it.
    auto other = DeviceKey::generate();
    // The key is read when a request is built, so the same client signs the next one with the new
    // key.
    client_->device_key = *other;
    auto unknown = client_->http->send(*signed_json_request(*client_, "GET", "/v1/me", std::nullopt));
    // A refusal is still a successful send; only check_response_status turns the HTTP status into
    // an error.
    ASSERT_TRUE(unknown.ok());
    Status refused = check_response_status(*unknown);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Device);
    EXPECT_EQ(refused.error().message(), "This device is not registered.");

    // Without a device key: the bearer token only, and this server wants a signature.
    client_->device_key.reset();
    auto unsigned_answer = client_->http->send(*signed_json_request(*client_, "GET", "/v1/me", std::nullopt));
    ASSERT_TRUE(unsigned_answer.ok());
    EXPECT_FALSE(header(requests().back(), "x-kivo-device"));
    EXPECT_FALSE(header(requests().back(), "x-kivo-signature"));
    EXPECT_EQ(check_response_status(*unsigned_answer).error().kind(), AppError::Kind::Device);

    // A sign-in request: signed, without the bearer token.
    HttpRequest sign_in;
    sign_in.method = "POST";
    sign_in.url = *join_api_url(peer_->base(), "/v1/auth/device");
    const std::string body = R"({"kivo_id":"abc"})";
    sign_in.header("Content-Type", "application/json");
    sign_in.body = std::make_shared<BytesBody>(body);
    sign_in.body_length = body.size();
    // The method, address and body are passed again for signing, so they must be the same as those
    // set on the request, or the peer's check fails.
    sign_request(sign_in, vector1_key().get(), "POST", *parse_url(sign_in.url).url, body);
    auto signed_in = client_->http->send(sign_in);
    ASSERT_TRUE(signed_in.ok());
    EXPECT_TRUE(check_response_status(*signed_in).ok()) << signed_in->body;
    EXPECT_FALSE(header(requests().back(), "Authorization"));

    // An account key with a line break never reaches the wire.
    client_->api_key = SecretString(std::string("key\r\nX-Injected: 1"));
    auto injected = signed_json_request(*client_, "GET", "/v1/me", std::nullopt);
    // Building the request succeeds and the error comes from send(). The unchanged log length
    // below shows that nothing arrived.
    ASSERT_TRUE(injected.ok());
    const std::size_t before = requests().size();
    EXPECT_EQ(client_->http->send(*injected).error().message(), "builder error");
    EXPECT_EQ(requests().size(), before);
}

TEST_F(SharingServerTest, UploadWithShareLinkAtCompletion) {
    start("share", {"--require-signature"});
    UploadMeta meta;
    // The expected body below shows how each field is treated: the title is trimmed, an empty
    // description stays "", an empty game slug becomes null, and the tags keep their order.
    meta.title = "  My clip  ";
    meta.description = "";
    meta.gameSlug = "";
    meta.visibility = UploadVisibility::Unlisted;
    meta.tags = {"b", "a"};
    Run run = upload(meta);
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().message();
    EXPECT_EQ(run.outcome->url, "https://share.example/c/1");
    EXPECT_EQ(run.outcome->remoteId, "clip 1/a");
    // The link came with the completion answer, so the upload ends without waiting for the video
    // to be ready.
    EXPECT_TRUE(run.outcome->processing);
    // Pairs of bytes sent so far and total size; the last pair must reach the total.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
        {262144, 600000}, {524288, 600000}, {600000, 600000}};
    EXPECT_EQ(run.progress, want);
    EXPECT_EQ(testing::slurp(store_ / "uploads" / "clip-1"), std::string(600000, 'c'));

    const auto log = requests();
    ASSERT_EQ(log.size(), 3u);  // upload-url, PUT, complete: no poll
    EXPECT_EQ(log[0]["body"],
              R"({"content_type":"video/quicktime","description":"","file_size_bytes":600000,"game_slug":null,)"
              R"("tags":["b","a"],"title":"My clip","visibility":"UNLISTED"})");
    EXPECT_EQ(log[1]["method"], "PUT");
    // The file goes to the upload address without the account key or any device header; those
    // belong only to the API requests.
    EXPECT_FALSE(header(log[1], "Authorization"));
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the name
    // begins with the prefix.
    for (const auto& h : log[1]["headers"]) EXPECT_NE(h[0].get<std::string>().rfind("x-kivo-", 0), 0u);
    EXPECT_EQ(header(log[1], "Content-Type"), "video/quicktime");
    EXPECT_EQ(log[2]["path"], "/v1/clips/clip%201%2Fa/complete");
    EXPECT_TRUE(log[2]["signed"].get<bool>());
}

TEST_F(SharingServerTest, PollingOutcomes) {
    struct Case {
        std::string mode;
        bool ok;
        std::string text;  // url, or the error message
    };
    // An empty link counts as success, but an absent one is an error. A clip id that cannot form a
    // path segment is reported like a missing one.
    const Case cases[] = {
        {"ready:3", true, "https://share.example/c/2"},
        {"ready-empty", true, ""},
        {"failed", false, "The server answered HTTP 422: The server could not process this video."},
        {"gone", false, "The server answered HTTP 422: The server could not process this video."},
        {"ready-nourl", false, "The server did not return a share URL."},
        {"no-clip-id", false, "The server did not return a clip id."},
        {"dot-clip-id", false, "The server did not return a clip id."},
        {"no-upload-url", false, "The server did not return an upload URL."},
        {"file-url", false, "builder error"},
    };
    for (const Case& c : cases) {
        start(c.mode);
        UploadMeta meta;
        // A blank title falls back to the title of the library item, which the request body below
        // must show.
        meta.title = "   ";
        Run run = upload(meta);
        ASSERT_EQ(run.outcome.ok(), c.ok)
            << c.mode << ": " << (run.outcome.ok() ? run.outcome->url : run.outcome.error().message());
        if (c.ok) {
            EXPECT_EQ(run.outcome->url, c.text) << c.mode;
            // Here polling saw the clip finished, unlike a link handed out at completion.
            EXPECT_FALSE(run.outcome->processing) << c.mode;
        } else {
            EXPECT_EQ(run.outcome.error().message(), c.text) << c.mode;
        }
        const auto log = requests();
        EXPECT_NE(log.front()["body"].get<std::string>().find(R"("title":"Clip 2026-01-01 10:00:00")"),
                  std::string::npos);
        // A description that was never set is sent as null, while one set to "" is sent as "".
        EXPECT_NE(log.front()["body"].get<std::string>().find(R"("description":null)"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(store_ / "written-by-client"));
        // All cases share store_, so the log is removed to make front() the first request of the
        // next case.
        std::filesystem::remove(store_ / "requests.jsonl");
        peer_.reset();
    }
}

TEST_F(SharingServerTest, ProcessingLimitAndCancelDuringTheWait) {
    start("processing");
    // At 20 ms between polls this leaves room for about ten polls. The expected message is fixed
    // text and names 5 minutes whatever the limit is.
    client_->processing_limit = std::chrono::milliseconds(200);
    Run late = upload();
    ASSERT_FALSE(late.outcome.ok());
    EXPECT_EQ(late.outcome.error().message(), "Uploaded, but the server did not finish processing within 5 minutes.");
    EXPECT_EQ(late.outcome.error().kind(), AppError::Kind::Http);

    client_->processing_limit = std::chrono::minutes(5);
    // Long enough, together with the limit above, that neither a further poll nor the time limit
    // should end this run before cancel() does.
    client_->poll_interval = std::chrono::minutes(1);
    Run cancelled = upload({}, [this](UploadOperation& operation) {
        // Cancel once the first poll has been answered and the wait has begun.
        for (int i = 0; i < 1000; ++i) {
            bool polled = false;
            for (const auto& r : requests()) polled = polled || r["method"] == "GET";
            if (polled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        operation.cancel();
    });
    ASSERT_FALSE(cancelled.outcome.ok());
    EXPECT_EQ(cancelled.outcome.error().message(), "Cancelled.");
}

}  // namespace
}  // namespace kivo
