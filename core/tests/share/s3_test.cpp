// The S3 uploader: presigning, its settings checks, and real uploads to the loopback S3 peer,
// which verifies every signature on its own.
#include "core/share/s3.hpp"

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/share/s3_internal.hpp"
#include "testing/python_peer.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

using testing::slurp;

TEST(SigV4, AwsPresignedUrlExample) {
    // The presigned GET of the service's documentation.
    UrlParse url = parse_url("https://examplebucket.s3.amazonaws.com/test.txt");
    ASSERT_TRUE(url.ok());
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    PresignRequest request;
    request.method = "GET";
    request.url = *url.url;
    request.region = "us-east-1";
    request.access_key = "AKIAIOSFODNN7EXAMPLE";
    request.secret_key = &secret;
    request.time = 1369353600;  // 2013-05-24T00:00:00Z
    request.expires_seconds = 86400;
    EXPECT_EQ(sigv4_signature(request), "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
    EXPECT_EQ(presign_s3_url(request),
              "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
              "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
              "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TargetConfig::S3 target_for(const std::string& endpoint, bool path_style);

// Presigned PUT addresses compared character for character with those of botocore's S3 client
// (testing/share/s3_presign_reference.py) for the same settings, key and clock.
TEST(SigV4, PresignedAddressesMatchTheReferenceSigner) {
    struct Case {
        const char* endpoint;
        bool path_style;
        const char* bucket;
        const char* region;
        const char* key;
        const char* secret;
        std::time_t time;
    };
    const Case cases[] = {
        {"https://s3.amazonaws.com", false, "examplebucket", "us-east-1", "clips/01HZX3K4M5N6P7Q8R9S0T1V2W3.mp4",
         "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", 1369353600},
        {"https://s3.eu-central-1.amazonaws.com", true, "clips", "eu-central-1",
         "my clips/\xC3\xBCn\xC3\xAF+~ (1)/01HZX3K4M5N6P7Q8R9S0T1V2W3.mp4", "secret", 1767225600},
        {"https://acc.r2.cloudflarestorage.com", false, "clips", "auto", "100% fun/a.mkv", "s+/=", 1767225600},
        {"http://127.0.0.1:9000", true, "clips", "us-east-1", "a+b/c~d/e f.mp4", "minio secret", 1767225659},
        {"http://localhost:9000", false, "clips", "auto", "2026/01/02/nested/deep/x.ts", "s", 1767225600},
        {"https://storage.example.net/base", true, "clips", "auto", "day 1/x.mp4", "s", 1767225600},
        {"https://storage.example.net/base/", true, "clips", "auto", "x.mp4", "s", 1767225600},
        {"https://storage.example.net/base", false, "clips", "auto", "x.mp4", "s", 1767225600},
        {"https://storage.example.net:8443/a/b/", false, "clips", "eu-west-3", "p/x.mp4", "s", 1767225600},
        {"http://localhost:8080/s3/v1", true, "clips", "auto", "p q/x.mp4", "s", 1767225600},
        {"https://s3.amazonaws.com", false, "my.clip.bucket", "us-east-1", "x.mp4", "s", 1767225600},
        {"https://s3.ap-northeast-1.amazonaws.com", false, "clips", "ap-northeast-1",
         "\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x82\xAF\xE3\x83\xAA\xE3\x83\x83\xE3\x83\x97.mp4", "s", 1767225600},
        {"https://s3.example.com", true, "clips", "auto", "a=b&c:d@e!f'(g)*$,;[x].mp4", "s", 1767225600},
        {"https://s3.example.com", false, "clips", "auto", "%2F/%41 /..x.mp4", "s", 2000000000},
    };
    testing::TempDir dir("kivo-presign");
    nlohmann::json asked = nlohmann::json::array();
    std::vector<std::string> ours;
    for (const Case& c : cases) {
        TargetConfig::S3 target = target_for(c.endpoint, c.path_style);
        target.bucket = c.bucket;
        target.region = c.region;
        auto built = S3Uploader::create(target, c.secret);
        ASSERT_TRUE(built.ok()) << built.error().message();
        ours.push_back((*built)->presigned_put(c.key, c.time));
        asked.push_back({{"endpoint", c.endpoint},
                         {"bucket", c.bucket},
                         {"key", c.key},
                         {"region", c.region},
                         {"accessKey", "AKIDEXAMPLE"},
                         {"secret", c.secret},
                         {"pathStyle", c.path_style},
                         {"time", c.time},
                         {"expires", 3600}});
    }
    const auto cases_file = dir.write("cases.json", asked.dump());
    auto run = run_to_completion(Command(
        "/usr/bin/python3", {(testing::peer_script_dir() / "s3_presign_reference.py").string(), cases_file.string()}));
    ASSERT_TRUE(run.ok()) << run.error().message();
    const nlohmann::json reference = nlohmann::json::parse(run->out);
    ASSERT_EQ(reference.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], reference[i].get<std::string>()) << cases[i].endpoint << " " << cases[i].key;
}

TargetConfig::S3 target_for(const std::string& endpoint, bool path_style) {
    TargetConfig::S3 target;
    target.id = "s3-1";
    target.label = "My bucket";
    target.endpoint = endpoint;
    target.region = " ";
    target.bucket = " clips ";
    target.accessKey = " AKIDEXAMPLE ";
    target.publicBaseUrl = " https://cdn.Example.com/media// ";
    target.prefix = " //uploads/day 1// ";
    target.pathStyle = path_style;
    return target;
}

TEST(S3Building, SettingsChecksInOrder) {
    struct Case {
        const char* endpoint;
        const char* public_base;
        const char* bucket;
        const char* access_key;
        const char* secret;
        bool path_style;
        const char* prefix;
        const char* message;
    };
    const Case cases[] = {
        {"s3.example.com", "bad", "", "", "", true, "", "Enter a valid URL: relative URL without a base"},
        {"https://s3.example.com?x", "bad", "", "", "", true, "",
         "The URL must use http or https, include a host, and have no credentials, query or fragment."},
        {"https://s3.example.com", "ftp://cdn", "", "", "", true, "",
         "Enter the bucket's public base URL (http or https)."},
        {"https://s3.example.com", "https://cdn", " ", "k", "s", true, "",
         "The bucket name, access key and secret key are required."},
        {"https://s3.example.com", "https://cdn", "b", "  ", "s", true, "",
         "The bucket name, access key and secret key are required."},
        {"https://s3.example.com", "https://cdn", "b", "k", "", true, "",
         "The bucket name, access key and secret key are required."},
        {"https://s3.example.com", "https://cdn", "my bucket", "k", "s", false, "",
         "Invalid bucket settings: invalid domain character"},
        {"https://s3.example.com", "https://cdn", "a/b", "k", "s", true, "",
         "Invalid bucket settings: invalid bucket name"},
        {"https://s3.example.com", "https://cdn", "..", "k", "s", true, "",
         "Invalid bucket settings: invalid bucket name"},
        {"https://s3.example.com", "https://cdn", "b?x", "k", "s", true, "",
         "Invalid bucket settings: invalid bucket name"},
        {"https://s3.example.com", "https://cdn", "b:1", "k", "s", false, "",
         "Invalid bucket settings: invalid bucket name"},
        {"https://s3.example.com", "https://cdn", "b", "k", "s", true, "a/../b",
         "Enter a prefix without \".\" or \"..\" folders, \"?\" or \"#\"."},
        {"https://s3.example.com", "https://cdn", "b", "k", "s", true, "./a",
         "Enter a prefix without \".\" or \"..\" folders, \"?\" or \"#\"."},
        {"https://s3.example.com", "https://cdn", "b", "k", "s", true, "a?b",
         "Enter a prefix without \".\" or \"..\" folders, \"?\" or \"#\"."},
        {"https://s3.example.com", "https://cdn", "b", "k", "s", true, "a#b",
         "Enter a prefix without \".\" or \"..\" folders, \"?\" or \"#\"."},
    };
    for (const Case& c : cases) {
        TargetConfig::S3 target = target_for(c.endpoint, c.path_style);
        target.publicBaseUrl = c.public_base;
        target.bucket = c.bucket;
        target.accessKey = c.access_key;
        target.prefix = c.prefix;
        auto built = S3Uploader::create(target, c.secret);
        ASSERT_FALSE(built.ok()) << c.message;
        EXPECT_EQ(built.error().kind(), AppError::Kind::Invalid);
        EXPECT_EQ(built.error().message(), c.message);
    }
    // A secret of only blanks passes; so do doubled slashes inside the prefix.
    TargetConfig::S3 target = target_for("https://s3.example.com", true);
    target.prefix = "a//b";
    EXPECT_TRUE(S3Uploader::create(target, "   ").ok());
}

TEST(S3Building, BucketAddressesAndKeys) {
    struct Case {
        const char* endpoint;
        bool path_style;
        const char* bucket_url;
        const char* bucket;
    };
    // An endpoint's path is kept whole, with or without its trailing "/"; each of its segments is
    // sent in the form the service signs it. A bucket name with dots goes into the path over https
    // (the service's wildcard certificate covers one label only), in front of the host over http.
    const Case cases[] = {
        {"https://s3.example.com", true, "https://s3.example.com/clips/", "clips"},
        {"https://s3.example.com/base/", true, "https://s3.example.com/base/clips/", "clips"},
        {"https://s3.example.com/base", true, "https://s3.example.com/base/clips/", "clips"},
        {"https://s3.example.com/a/b//", true, "https://s3.example.com/a/b//clips/", "clips"},
        {"https://s3.example.com/my base/a+b", true, "https://s3.example.com/my%20base/a%2Bb/clips/", "clips"},
        {"https://S3.example.com:9000/base", false, "https://clips.s3.example.com:9000/base/", "clips"},
        {"https://s3.example.com/base/", false, "https://clips.s3.example.com/base/", "clips"},
        {"http://localhost:9000", false, "http://clips.localhost:9000/", "clips"},
        {"https://s3.amazonaws.com", false, "https://s3.amazonaws.com/my.clip.bucket/", "my.clip.bucket"},
        {"https://s3.example.com/base", false, "https://s3.example.com/base/my.clip.bucket/", "my.clip.bucket"},
        {"http://localhost:9000", false, "http://my.clip.bucket.localhost:9000/", "my.clip.bucket"},
    };
    for (const Case& c : cases) {
        TargetConfig::S3 target = target_for(c.endpoint, c.path_style);
        target.bucket = c.bucket;
        auto built = S3Uploader::create(target, "secret");
        ASSERT_TRUE(built.ok()) << built.error().message();
        EXPECT_EQ((*built)->bucket_url().href(), c.bucket_url) << c.endpoint;
        EXPECT_EQ((*built)->region(), "auto");
        const std::string object = (*built)->presigned_put("a b/c.mp4", 0);
        EXPECT_EQ(object.substr(0, object.find('?')), c.bucket_url + std::string("a%20b/c.mp4")) << c.endpoint;
    }

    struct KeyCase {
        const char* prefix;
        const char* file;
        const char* key;
    };
    const KeyCase keys[] = {
        {" //uploads/day 1// ", "/x/clip.mp4", "uploads/day 1/ID.mp4"},
        {"/ a /", "/x/clip.MKV", " a /ID.mkv"},
        {"a//b", "/x/clip", "a//b/ID.mp4"},
        {"///", "/x/clip.", "ID."},
        {"   ", "/x/.ts", "ID.mp4"},
        {"", "/x/a.b.TS", "ID.ts"},
    };
    for (const KeyCase& k : keys) {
        TargetConfig::S3 target = target_for("https://s3.example.com", true);
        target.prefix = k.prefix;
        auto built = S3Uploader::create(target, "secret");
        ASSERT_TRUE(built.ok()) << k.prefix;
        LibraryItem item;
        item.id = "ID";
        item.path = k.file;
        EXPECT_EQ((*built)->object_key(item), k.key) << k.prefix << " " << k.file;
    }
}

// The public link joins the key to the base as the URL parser serialises it: what a chat would cut
// or an HTTP client refuse (a space, a quote, "<", ">", "`") is percent-encoded, the host is
// lower-cased, a default port dropped, a "\" read as "/"; what is already encoded stays.
TEST(S3Building, PublicLinksJoinTheKeyToTheSerialisedBase) {
    const std::pair<const char*, const char*> cases[] = {
        {" https://cdn.example.com/my clips ", "https://cdn.example.com/my%20clips/a%20b/c.mp4"},
        {"https://CDN.Example.com:443/q\"u<o>t`e/", "https://cdn.example.com/q%22u%3Co%3Et%60e/a%20b/c.mp4"},
        {"HTTP://cdn.example.com:80//", "http://cdn.example.com/a%20b/c.mp4"},
        {"https://cdn.example.com:8443\\media", "https://cdn.example.com:8443/media/a%20b/c.mp4"},
        {"https://cdn.example.com/a%20b/", "https://cdn.example.com/a%20b/a%20b/c.mp4"},
        {"https://cdn.example.com", "https://cdn.example.com/a%20b/c.mp4"},
    };
    for (const auto& [base, link] : cases) {
        TargetConfig::S3 target = target_for("https://s3.example.com", true);
        target.publicBaseUrl = base;
        auto built = S3Uploader::create(target, "secret");
        ASSERT_TRUE(built.ok()) << base << ": " << built.error().message();
        EXPECT_EQ((*built)->public_link("a b/c.mp4"), link) << base;
    }
}

TEST(UploadBody, ContentTypesAndExtensions) {
    const std::pair<const char*, const char*> types[] = {
        {"clip.MOV", "video/quicktime"},
        {"clip.Mkv", "video/x-matroska"},
        {"clip.m4v", "video/mp4"},
        {"clip.mp4", "video/mp4"},
        {"clip", "video/mp4"},
        {".ts", "video/mp4"},
        {"a.b.ts", "video/mp2t"},
        {"x.webm", "video/webm"},
        {"x.", "video/mp4"},
        {"..", "video/mp4"},
        {"dir.ts/clip", "video/mp4"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(content_type_for(std::string("/v/") + name), type) << name;
    EXPECT_EQ(file_extension("a."), std::optional<std::string>(""));
    EXPECT_EQ(file_extension("..ts"), std::optional<std::string>("ts"));
    EXPECT_EQ(file_extension("x.\xff"), std::nullopt);
}

TEST(UploadBody, StreamsInChunksAndNeverPastItsLength) {
    testing::TempDir dir;
    const auto path = dir.write("clip.mp4", std::string(600000, 'v'));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto opened = open_upload_body(path, [&](std::uint64_t a, std::uint64_t b) { calls.emplace_back(a, b); });
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->total, 600000u);
    // The file grows after it was measured: only the measured length is sent.
    {
        std::ofstream grow(path, std::ios::app);
        grow << "extra";
    }
    std::vector<char> buffer(1 << 20);
    std::uint64_t sent = 0;
    while (true) {
        auto n = opened->body->read(buffer.data(), buffer.size());
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        sent += *n;
    }
    EXPECT_EQ(sent, 600000u);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
        {262144, 600000}, {524288, 600000}, {600000, 600000}};
    EXPECT_EQ(calls, want);

    // A file that shrinks while it is sent fails the body.
    auto shrinking = open_upload_body(path, nullptr);
    ASSERT_TRUE(shrinking.ok());
    std::filesystem::resize_file(path, 300000);
    ASSERT_TRUE(shrinking->body->read(buffer.data(), buffer.size()).ok());
    EXPECT_FALSE(shrinking->body->read(buffer.data(), buffer.size()).ok());

    auto missing = open_upload_body(dir / "missing.mp4", nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
}

TEST(UploadMetaReader, ObjectAndArrayForms) {
    UploadMeta meta;
    JsonReader reader(R"({"title":"T","description":null,"tags":["a"],"visibility":"unlisted","x":1})");
    ASSERT_TRUE(read_upload_meta(reader, meta).ok());
    EXPECT_EQ(meta.title, "T");
    EXPECT_FALSE(meta.description);
    EXPECT_EQ(meta.tags, std::vector<std::string>{"a"});
    EXPECT_EQ(meta.visibility, UploadVisibility::Unlisted);

    UploadMeta positional;
    ASSERT_TRUE(read_upload_meta(nlohmann::json::parse(R"(["T","d","game"])"), positional).ok());
    EXPECT_EQ(positional.description, std::optional<std::string>("d"));
    EXPECT_EQ(positional.gameSlug, std::optional<std::string>("game"));
    EXPECT_EQ(positional.visibility, UploadVisibility::Public);

    for (const char* bad : {R"({"visibility":"Public"})", R"({"title":null})", R"({"tags":null})", "5"}) {
        UploadMeta refused;
        EXPECT_FALSE(read_upload_meta(nlohmann::json::parse(bad), refused).ok()) << bad;
    }
    UploadMeta wrong;
    EXPECT_NE(read_upload_meta(nlohmann::json::parse("5"), wrong).error().message.find("struct UploadMeta"),
              std::string::npos);
}

class S3UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        peer_ = testing::PythonPeer::start(
            "fake_s3.py", {"--access-key", "AKIDEXAMPLE", "--secret", "the secret", "--store", store_.path().string()},
            error);
        ASSERT_TRUE(peer_) << error;
    }

    struct Run {
        Result<UploadOutcome> outcome = AppError::cancelled();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    };

    Run upload(const TargetConfig::S3& target, const std::string& secret, const LibraryItem& item,
               std::function<void(S3Uploader&)> adjust = nullptr,
               std::function<void(UploadOperation&)> during = nullptr) {
        Run run;
        auto built = S3Uploader::create(target, secret);
        if (!built.ok()) {
            run.outcome = built.error();
            return run;
        }
        if (adjust) adjust(**built);
        std::mutex mutex;
        auto operation = (*built)->upload(item, UploadMeta{}, [&](std::uint64_t a, std::uint64_t b) {
            std::lock_guard lock(mutex);
            run.progress.emplace_back(a, b);
        });
        std::thread helper;
        if (during) helper = std::thread([&] { during(*operation); });
        run.outcome = operation->run();
        if (helper.joinable()) helper.join();
        return run;
    }

    nlohmann::json last_request() { return nlohmann::json::parse(slurp(store_ / "last_request.json")); }

    testing::TempDir store_{"kivo-s3-store"};
    testing::TempDir media_{"kivo-s3-media"};
    std::unique_ptr<testing::PythonPeer> peer_;
};

TEST_F(S3UploadTest, PathStyleAndVirtualHostedUploads) {
    std::string content(600000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    LibraryItem item;
    item.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
    item.path = media_.write("clip.mp4", content);

    for (bool path_style : {true, false}) {
        const std::string endpoint =
            path_style ? peer_->base() + "/" : "http://localhost:" + std::to_string(peer_->port());
        TargetConfig::S3 target = target_for(endpoint, path_style);
        target.prefix = "/day one/";
        Run run = upload(target, "the secret", item);
        ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().message();
        const std::string key = "day one/" + item.id + ".mp4";
        EXPECT_EQ(run.outcome->url, "https://cdn.example.com/media/day%20one/" + item.id + ".mp4");
        EXPECT_EQ(run.outcome->remoteId, key);
        EXPECT_FALSE(run.outcome->processing);
        EXPECT_EQ(slurp(store_ / "objects" / "clips" / key), content) << "path style " << path_style;
        EXPECT_EQ(slurp(store_ / "objects" / "clips" / (key + ".content-type")), "video/mp4");
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
            {262144, 600000}, {524288, 600000}, {600000, 600000}};
        EXPECT_EQ(run.progress, want);

        const nlohmann::json request = last_request();
        EXPECT_NE(request["path"].get<std::string>().find("day%20one/"), std::string::npos);
        for (const auto& header : request["headers"]) {
            const std::string name = header[0].get<std::string>();
            EXPECT_NE(name, "Authorization");
            EXPECT_NE(name.rfind("X-Amz-", 0), 0u) << name;
            if (name == "User-Agent") {
                EXPECT_EQ(header[1].get<std::string>(), "kivo/0.1.0");
            }
            if (name == "Content-Length") {
                EXPECT_EQ(header[1].get<std::string>(), "600000");
            }
        }
        std::filesystem::remove_all(store_ / "objects");
    }
}

TEST_F(S3UploadTest, EmptyFileWrongSecretAndClosedPort) {
    LibraryItem item;
    item.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
    item.path = media_.write("empty.MKV", "");
    const TargetConfig::S3 target = target_for(peer_->base(), true);

    Run empty = upload(target, "the secret", item);
    ASSERT_TRUE(empty.outcome.ok()) << empty.outcome.error().message();
    EXPECT_TRUE(empty.progress.empty());
    const std::string key = "uploads/day 1/" + item.id + ".mkv";
    EXPECT_TRUE(std::filesystem::exists(store_ / "objects" / "clips" / key));
    EXPECT_EQ(slurp(store_ / "objects" / "clips" / (key + ".content-type")), "video/x-matroska");
    bool saw_length = false;
    const nlohmann::json sent = last_request();
    for (const auto& header : sent["headers"])
        if (header[0].get<std::string>() == "Content-Length") saw_length = header[1].get<std::string>() == "0";
    EXPECT_TRUE(saw_length) << last_request().dump();

    item.path = media_.write("clip.mp4", std::string(600000, 'w'));
    Run wrong = upload(target, "not the secret", item);
    ASSERT_FALSE(wrong.outcome.ok());
    // The service's answer is over 2 KB, the request it signed in hexadecimal at its end: the
    // message is its code and message.
    EXPECT_EQ(wrong.outcome.error().message(),
              "The server answered HTTP 403: SignatureDoesNotMatch: The request signature we calculated does not "
              "match the signature you provided. Check your key and signing method.");

    const int port = peer_->port();
    peer_.reset();  // nothing listens there any more
    Run closed = upload(target_for("http://127.0.0.1:" + std::to_string(port), true), "the secret", item);
    ASSERT_FALSE(closed.outcome.ok());
    EXPECT_EQ(closed.outcome.error().message(), "error sending request");
}

// The answered link fetches exactly the uploaded object: its key with spaces, Unicode, "+", "~",
// "(" and "%" is encoded as the request address encodes it, under the public base URL as the URL
// parser serialises it.
// An endpoint's path stays in the address, with or without a trailing "/".
TEST_F(S3UploadTest, LinksFetchTheUploadedObjectAndEndpointPathsStay) {
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 256);
    LibraryItem item;
    item.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
    item.path = media_.write("clip.mp4", content);
    const std::string prefix = "my clips/\xC3\xBCn\xC3\xAF+~ (1)/100%";

    struct Case {
        std::string endpoint;
        bool path_style;
        std::string public_base;  // as typed
        std::string stored;       // the folder below the peer's objects
        std::string link_base;    // the base as the link begins
    };
    const std::string port = std::to_string(peer_->port());
    const std::string local = "http://localhost:" + port;
    const Case cases[] = {
        {peer_->base(), true, peer_->base() + "/clips/", "clips", peer_->base() + "/clips"},
        {peer_->base() + "/base", true, peer_->base() + "/base/clips", "base/clips", peer_->base() + "/base/clips"},
        {peer_->base() + "/base/", true, peer_->base() + "/base/clips", "base/clips", peer_->base() + "/base/clips"},
        {local + "/base", false, "http://LOCALHOST:" + port + "/clips/base", "clips/base", local + "/clips/base"},
        // A public folder with a space in its name (the peer serves it as a second name of the
        // bucket's folder).
        {peer_->base(), true, "http://LOCALHOST:" + port + "/my public/", "clips", local + "/my%20public"},
    };
    for (const Case& c : cases) {
        TargetConfig::S3 target = target_for(c.endpoint, c.path_style);
        target.prefix = prefix;
        target.publicBaseUrl = c.public_base;
        std::filesystem::create_directories(store_ / "objects" / "clips");
        std::filesystem::create_directory_symlink("clips", store_ / "objects" / "my public");
        Run run = upload(target, "the secret", item);
        ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().message();
        const std::string key = prefix + "/" + item.id + ".mp4";
        EXPECT_EQ(run.outcome->remoteId, key);
        EXPECT_EQ(run.outcome->url,
                  c.link_base + "/my%20clips/%C3%BCn%C3%AF%2B~%20%281%29/100%25/01HZX3K4M5N6P7Q8R9S0T1V2W3.mp4");
        EXPECT_EQ(slurp(store_ / "objects" / c.stored / key), content) << c.endpoint;

        const auto fetched = media_ / "fetched";
        std::filesystem::remove(fetched);
        auto curl = run_to_completion(Command("curl", {"-sS", "--fail", "-o", fetched.string(), run.outcome->url}));
        ASSERT_TRUE(curl.ok()) << curl.error().message() << " " << run.outcome->url;
        EXPECT_EQ(slurp(fetched), content) << run.outcome->url;
        std::filesystem::remove_all(store_ / "objects");
    }
}

TEST(S3Answers, XmlErrorsGiveTheirCodeAndMessage) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    std::string hex_tail;
    while (hex_tail.size() < 1800) hex_tail += "39 35 39 5a 26 58 ";
    const Case cases[] = {
        {403,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>The "
         "request signature we calculated does not match the signature you provided. Check your key and signing "
         "method.</Message><AWSAccessKeyId>AKID</AWSAccessKeyId><CanonicalRequestBytes>" +
             hex_tail + "</CanonicalRequestBytes><RequestId>R</RequestId></Error>",
         "The server answered HTTP 403: SignatureDoesNotMatch: The request signature we calculated does not match "
         "the signature you provided. Check your key and signing method."},
        {404,
         "<Error>\n  <Code> NoSuchBucket </Code>\n  <Message>The specified bucket does &amp; not exist</Message>"
         "<BucketName>b</BucketName></Error>\n",
         "The server answered HTTP 404: NoSuchBucket: The specified bucket does & not exist"},
        {403, "<Error><Code>AccessDenied</Code></Error>", "The server answered HTTP 403: AccessDenied"},
        // Anything else as before: the JSON message field, else the trimmed body's end.
        {400, "<Error><Message>no code</Message></Error>",
         "The server answered HTTP 400: <Error><Message>no code</Message></Error>"},
        {400, "<Other><Code>X</Code></Other>", "The server answered HTTP 400: <Other><Code>X</Code></Other>"},
        {400, "<Error><Code>X</Code>", "The server answered HTTP 400: <Error><Code>X</Code>"},
        {502, "Bad gateway\n", "The server answered HTTP 502: Bad gateway"},
        {400, R"({"message":"json"})", "The server answered HTTP 400: json"},
        {500, "", "The server answered HTTP 500: Request failed."},
    };
    for (const Case& c : cases) {
        HttpResponse response;
        response.status = static_cast<std::uint16_t>(c.status);
        response.body = c.body;
        Status status = check_s3_response_status(response);
        ASSERT_FALSE(status.ok()) << c.body;
        EXPECT_EQ(status.error().message(), c.message);
    }
    HttpResponse good;
    good.status = 200;
    good.body = "<Error><Code>X</Code></Error>";
    EXPECT_TRUE(check_s3_response_status(good).ok());
}

TEST_F(S3UploadTest, CancelOrLowSpeedLimitEndsAStalledUpload) {
    LibraryItem item;
    item.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
    item.path = media_.write("clip.mp4", std::string(600000, 'x'));
    const TargetConfig::S3 target = target_for(peer_->base() + "/__hang/", true);

    Run cancelled = upload(target, "the secret", item, nullptr, [](UploadOperation& operation) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        operation.cancel();
    });
    ASSERT_FALSE(cancelled.outcome.ok());
    EXPECT_EQ(cancelled.outcome.error().message(), "Cancelled.");

    Run stalled = upload(target, "the secret", item,
                         [](S3Uploader& uploader) { uploader.http().low_speed_time = std::chrono::seconds(2); });
    ASSERT_FALSE(stalled.outcome.ok());
    EXPECT_EQ(stalled.outcome.error().message(), "error sending request");
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// A certificate authority made for this test only, and a certificate for localhost signed by it.
struct TestCa {
    std::filesystem::path ca, cert, key;
    std::string error;
};
TestCa make_test_ca(const testing::TempDir& dir) {
    TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server.key", {}};
    const std::string ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string();
    const auto ext = dir.write("ext.cnf", "subjectAltName=DNS:localhost,DNS:clips.localhost,IP:127.0.0.1\n");
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
         "-out", out.ca.string(), "-days", "2", "-subj", "/CN=Kivo test authority"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key.string(),
         "-out", csr, "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", csr, "-CA", out.ca.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
         out.cert.string(), "-days", "2", "-extfile", ext.string()},
    };
    for (const auto& args : steps) {
        auto run = run_to_completion(Command("openssl", args));
        if (!run.ok()) {
            out.error = run.error().message();
            break;
        }
    }
    return out;
}

TEST(S3Https, UploadsThroughTlsCheckedAgainstTheAuthority) {
    testing::TempDir dir("kivo-tls");
    const TestCa ca = make_test_ca(dir);
    ASSERT_TRUE(ca.error.empty()) << ca.error;
    std::string error;
    auto peer = testing::PythonPeer::start("fake_s3.py",
                                           {"--access-key", "AKIDEXAMPLE", "--secret", "s", "--store",
                                            dir.path().string(), "--cert", ca.cert.string(), "--key", ca.key.string()},
                                           error);
    ASSERT_TRUE(peer) << error;
    LibraryItem item;
    item.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
    item.path = dir.write("clip.mp4", std::string(300000, 'z'));
    TargetConfig::S3 target = target_for("https://localhost:" + std::to_string(peer->port()), false);
    target.prefix = "";

    for (bool trusted : {false, true}) {
        auto built = S3Uploader::create(target, "s");
        ASSERT_TRUE(built.ok());
        if (trusted) (*built)->http().ca_file = ca.ca;
        auto outcome = (*built)->upload(item, {}, nullptr)->run();
        if (!trusted) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().message(), "error sending request");
            continue;
        }
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        EXPECT_EQ(testing::slurp(dir / "objects" / "clips" / (item.id + ".mp4")), std::string(300000, 'z'));
    }
}

// The target test, when its upload reaches no one: the host and port it tried, the cause in plain
// words and what to check; never the signed address. An upload keeps "error sending request".
TEST(S3TargetTest, AnUploadThatReachesNoOneNamesHostPortAndCause) {
    testing::TempDir dir("kivo-s3-reach");
    const TestCa ca = make_test_ca(dir);
    ASSERT_TRUE(ca.error.empty()) << ca.error;
    std::string error;
    const std::vector<std::string> plain_args = {"--access-key", "AKIDEXAMPLE",      "--secret", "s",
                                                 "--store",      dir.path().string()};
    auto plain = testing::PythonPeer::start("fake_s3.py", plain_args, error);
    ASSERT_TRUE(plain) << error;
    std::vector<std::string> tls_args = plain_args;
    tls_args.insert(tls_args.end(), {"--cert", ca.cert.string(), "--key", ca.key.string()});
    auto tls = testing::PythonPeer::start("fake_s3.py", tls_args, error);
    ASSERT_TRUE(tls) << error;
    auto gone = testing::PythonPeer::start("fake_s3.py", plain_args, error);
    ASSERT_TRUE(gone) << error;
    const std::string closed = std::to_string(gone->port());
    gone.reset();  // nothing listens there any more
    const std::string p = std::to_string(plain->port());
    const std::string t = std::to_string(tls->port());

    struct Case {
        std::string endpoint;
        bool path_style;
        std::string reached;  // "{host} port {port}: {cause}."
        std::string check;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + closed, true, "127.0.0.1 port " + closed + ": connection refused.",
         "Check that the S3 service runs there and that the endpoint's address and port are right."},
        {"https://localhost:" + t, false, "clips.localhost port " + t + ": certificate not accepted.",
         "Check that the endpoint's host name is the one its certificate names, and that this computer trusts the "
         "authority that issued it."},
        {"http://127.0.0.1:" + p + "/__hang/", true, "127.0.0.1 port " + p + ": timed out.",
         "Check the endpoint's address and port, and that no firewall holds the connection back."},
    };
    for (const Case& c : cases) {
        TargetConfig::S3 target = target_for(c.endpoint, c.path_style);
        auto built = S3Uploader::create(target, "s");
        ASSERT_TRUE(built.ok()) << built.error().message();
        (*built)->http().low_speed_time = std::chrono::seconds(2);
        auto tested = (*built)->test();
        ASSERT_FALSE(tested.ok()) << c.endpoint;
        EXPECT_EQ(tested.error().kind(), AppError::Kind::Http);
        EXPECT_EQ(tested.error().message(), "The test upload could not reach " + c.reached + " " + c.check)
            << c.endpoint;
        EXPECT_EQ(tested.error().message().find("X-Amz"), std::string::npos);
    }

    // An upload to the closed port keeps the one line without an address.
    LibraryItem item;
    item.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
    item.path = dir.write("clip.mp4", "x");
    auto built = S3Uploader::create(target_for("http://127.0.0.1:" + closed, true), "s");
    ASSERT_TRUE(built.ok());
    auto uploaded = (*built)->upload(item, {}, nullptr)->run();
    ASSERT_FALSE(uploaded.ok());
    EXPECT_EQ(uploaded.error().message(), "error sending request");

    // A host name that does not resolve, and the other causes, in our own words.
    TransportFailure unknown{TransportCause::NameNotFound, "clips.s3.example.invalid", 443};
    EXPECT_EQ(test_failure_text(unknown, true),
              "The test upload could not reach clips.s3.example.invalid port 443: name not found. Check the "
              "endpoint's host name. Without path-style URLs the bucket's name is put in front of it; turn them on "
              "for a service that has no such names.");
    unknown.host = "s3.example.invalid";
    EXPECT_EQ(test_failure_text(unknown, false),
              "The test upload could not reach s3.example.invalid port 443: name not found. Check the endpoint's "
              "host name.");
}

}  // namespace
}  // namespace kivo
