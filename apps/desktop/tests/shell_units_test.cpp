// The shell's pieces that need no display: the page table's key rules and policy, byte ranges,
// asset URLs and scope, window-state.json, the placement rules, the log file's size rule, the
// page permissions and the start-up switches.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/program/setup_hooks.hpp"
#include "apps/desktop/shell/asset_scope.hpp"
#include "apps/desktop/shell/config.hpp"
#include "apps/desktop/shell/config_internal.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/media_server.hpp"
#include "apps/desktop/shell/media_server_internal.hpp"
#include "apps/desktop/shell/page_files.hpp"
#include "apps/desktop/shell/page_files_internal.hpp"
#include "apps/desktop/shell/placement.hpp"
#include "apps/desktop/shell/placement_internal.hpp"
#include "core/base/fsutil.hpp"
#include "testing/env.hpp"
#include "testing/loopback_client.hpp"
#include "testing/sandbox.hpp"
#include "testing/swap_loop.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::connect_loopback;
using testing::read_to_end;
using testing::TempDir;

// Returns the compressed form of text, so that the tests can check that the page table gives back
// the original bytes. It returns a value, and gtest's ASSERT macros work only in void functions,
// so a failed compression is reported with EXPECT and the function carries on.
std::vector<unsigned char> brotli(std::string_view text) {
    // size has two roles: the encoder reads it as the capacity of out and overwrites it with the
    // number of bytes written. The buffer therefore starts at the upper bound and is cut to the
    // real length afterwards; without that cut the table entries would carry trailing zero bytes.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small table in the shape the build makes.
struct TestTable {
    // Declaration order matters here. Members are built from top to bottom, and assets takes
    // pointers into the four compressed buffers while files takes pointers into assets and hashes.
    // Moving a buffer below its user would hand out the address of a vector that does not exist
    // yet.
    std::vector<unsigned char> page = brotli("<!doctype html><title>Kivo</title>");
    std::vector<unsigned char> script = brotli("console.log(1)");
    std::vector<unsigned char> about = brotli("<p>about</p>");
    std::vector<unsigned char> nested = brotli("<p>nested</p>");
    std::vector<EmbeddedAsset> assets{{"/about.html", {about.data(), about.size()}},
                                      {"/assets/app.js", {script.data(), script.size()}},
                                      {"/docs/index.html", {nested.data(), nested.size()}},
                                      {"/index.html", {page.data(), page.size()}}};
    // The hash carries its own single quotes because it goes into the policy as a finished source
    // expression, next to 'self'.
    std::vector<std::string_view> hashes{"'sha256-abc='"};
    PageFiles files{{assets.data(), assets.size()}, {hashes.data(), hashes.size()}, {}};
};

// A path is tried as a key, then with ".html", then with "/index.html", and what matches nothing
// gets the main page. So "/about" gives "/about.html", "/docs" gives "/docs/index.html", and
// "/library", which has no entry, gives "/index.html" for the page to route itself. Extra leading
// slashes and one trailing slash make no difference. "/../etc/passwd" is just another unknown key.
TEST(PageFiles, RequestPathsFindTheirFileOrThePage) {
    TestTable table;
    struct Case {
        std::string_view path, key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/library", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"//assets/app.js", "/assets/app.js"},
        {"/../etc/passwd", "/index.html"},
    };
    for (const auto& c : cases) {
        auto answer = serve_page_file(table.files, c.path, kProductionPolicy);
        EXPECT_EQ(answer.key, c.key) << c.path;
    }
    auto page = serve_page_file(table.files, "/", kProductionPolicy);
    EXPECT_EQ(page.body, "<!doctype html><title>Kivo</title>");
    EXPECT_EQ(page.media_type, "text/html");
    ASSERT_TRUE(page.content_security_policy);
    // The table's hashes are added at the end of script-src, before its semicolon: "script-src
    // 'self'; style-src" becomes "script-src 'self' 'sha256-abc='; style-src". The search text
    // spans both directives, so a hash put into another directive would fail here.
    EXPECT_NE(page.content_security_policy->find("script-src 'self' 'sha256-abc='; style-src"), std::string::npos);
    auto script = serve_page_file(table.files, "/assets/app.js", kProductionPolicy);
    EXPECT_EQ(script.body, "console.log(1)");
    EXPECT_EQ(script.media_type, "text/javascript");
    // The policy accompanies the HTML page; a script answer carries none.
    EXPECT_FALSE(script.content_security_policy);
}

TEST(PageFiles, BuiltInPoliciesAndMediaTypes) {
    // The whole policy is spelled out so that any loosening or tightening of it has to be made
    // here as well.
    EXPECT_EQ(std::string(kProductionPolicy),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src asset: "
              "http://asset.localhost data: https://cdn.discordapp.com; media-src asset: http://asset.localhost; "
              "connect-src ipc: http://ipc.localhost; font-src 'self'; object-src 'none'; base-uri 'none'; "
              "form-action 'none'; frame-src 'none'");
    std::string dev(kDevelopmentPolicy), prod(kProductionPolicy);
    EXPECT_EQ(dev, prod.replace(prod.find("http://ipc.localhost;"), 21, "http://ipc.localhost ws://localhost:1420;"));
    // Extensions are matched without regard to case.
    EXPECT_EQ(media_type_for("/a/b.SVG"), "image/svg+xml");
    EXPECT_EQ(media_type_for("/clip.mp4"), "video/mp4");
    // The dot belongs to a folder name, not to the file, so there is no extension and the type
    // falls back to plain bytes.
    EXPECT_EQ(media_type_for("/dir.v2/noext"), "application/octet-stream");
    // Bytes that are not a Brotli stream give an empty result, so a caller must check it before
    // using the text.
    EXPECT_FALSE(decompress_brotli(std::vector<unsigned char>{1, 2, 3, 4}));
}

TEST(ByteRanges, HeadersGiveExactRanges) {
    using K = RangeAnswer::Kind;
    // Both ends of a range are inclusive, so 0-9 is 10 bytes. An end past the file is clamped:
    // 50-500 of 100 bytes gives 50 from 50. A suffix counts back from the end: -5 starts at 95,
    // and -500 covers everything but is still Partial. A start at or past the size, or a suffix of
    // zero, is Unsatisfiable. A reversed, non-numeric or foreign-unit header is ignored and gives
    // Whole, and of several ranges the first is used.
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        K kind;
        std::uint64_t start, length;
    } cases[] = {
        {std::nullopt, 100, K::Whole, 0, 100},    {"bytes=0-9", 100, K::Partial, 0, 10},
        {"bytes=90-", 100, K::Partial, 90, 10},   {"bytes=-5", 100, K::Partial, 95, 5},
        {"bytes=-500", 100, K::Partial, 0, 100},  {"bytes=50-500", 100, K::Partial, 50, 50},
        {"bytes=99-99", 100, K::Partial, 99, 1},  {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
        {"bytes=0-0", 0, K::Unsatisfiable, 0, 0}, {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
        {"bytes=5-1", 100, K::Whole, 0, 100},     {"items=0-1", 100, K::Whole, 0, 100},
        {"bytes=x-1", 100, K::Whole, 0, 100},     {"bytes=1-2, 5-6", 100, K::Partial, 1, 2},
    };
    for (const auto& c : cases) {
        auto answer = parse_byte_range(c.header, c.size);
        EXPECT_EQ(answer.kind, c.kind) << c.header.value_or("none");
        EXPECT_EQ(answer.start, c.start) << c.header.value_or("none");
        EXPECT_EQ(answer.length, c.length) << c.header.value_or("none");
    }
}

TEST(AssetUrls, PathIsOneEncodedComponentDecodedOnce) {
    std::filesystem::path odd = "/tmp/a b/#1?x%41.mp4";
    std::string uri = asset_uri_for(odd);
    // Slashes are encoded too, so the whole path is one URL component. The literal "%41" in the
    // name becomes "%2541"; decoding once gives "%41" back, while decoding twice would give "A"
    // and name a different file.
    EXPECT_EQ(uri, "asset://localhost/%2Ftmp%2Fa%20b%2F%231%3Fx%2541.mp4");
    EXPECT_EQ(asset_path_from_uri(uri), odd);
    // A raw "?" or "#" ends the path, which is why the same characters inside a file name have to
    // be encoded as above.
    EXPECT_EQ(asset_path_from_uri("asset://localhost/%2Ftmp%2Fa?query#frag"), std::filesystem::path("/tmp/a"));
    // The decoded path must be absolute. An encoded NUL is refused because it would cut the name
    // short in system calls, and an escape with a missing digit is refused rather than taken
    // literally.
    EXPECT_FALSE(asset_path_from_uri("asset://localhost/relative"));
    EXPECT_FALSE(asset_path_from_uri("asset://localhost/%2Fetc%00x"));
    EXPECT_FALSE(asset_path_from_uri("asset://localhost/%2"));
}

TEST(AssetScope, ServesOnlyBelowAllowedFoldersAndPickedFiles) {
    TempDir dir;
    auto media = dir.write("home/user/Kivo/clips/a.mp4", "video");
    auto other = dir.write("home/user/secret.txt", "secret");
    auto picked = dir.write("elsewhere/picked.mp4", "picked");
    std::filesystem::create_symlink("/etc/passwd", dir / "home/user/Kivo/clips/passwd.mp4");
    // HOME points into the temporary folder, so the refusals of the home folder and its parents
    // can be tested without touching the real one.
    testing::ScopedEnv home("HOME", (dir / "home/user").string());

    AssetScope scope;
    EXPECT_FALSE(scope.resolve(media)) << "nothing is served before a folder is allowed";
    // Refused as roots are the file system root, the home folder, the folders above it, a path
    // that reaches home through "..", and a relative path. Allowing any of these would open far
    // more than a media folder, or a folder that depends on the working directory.
    for (auto refused : {std::filesystem::path("/"), dir / "home/user", dir / "home", dir.path(),
                         dir / "home/user/Kivo/..", std::filesystem::path("relative")})
        EXPECT_FALSE(scope.allow_dir(refused).ok()) << refused;
    ASSERT_TRUE(scope.allow_dir(dir / "home/user/Kivo/clips").ok());
    // resolve returns the canonical path, not the one asked for, so the expected value is
    // canonical too; the temporary folder may itself be reached through a link.
    EXPECT_EQ(scope.resolve(media), std::filesystem::canonical(media));
    // Dots in a path are judged by where it ends up: this one leaves the folder and comes back,
    // the next one ends outside it.
    EXPECT_EQ(scope.resolve(dir / "home/user/Kivo/clips/../clips/a.mp4"), std::filesystem::canonical(media));
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips/../../secret.txt"));
    EXPECT_FALSE(scope.resolve(other));
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips/passwd.mp4")) << "a link out of the folder";
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips")) << "folders are not files";
    // Opening a pipe for reading normally blocks until a writer appears. There is no writer here,
    // so an implementation that opened it that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "home/user/Kivo/clips/pipe.mp4").c_str(), 0600), 0);
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips/pipe.mp4")) << "a named pipe is refused, never waited on";
    std::filesystem::create_symlink(media, dir / "home/user/Kivo/clips/alias.mp4");
    EXPECT_EQ(scope.resolve(dir / "home/user/Kivo/clips/alias.mp4"), std::filesystem::canonical(media))
        << "a link that stays in the scope is followed";
    EXPECT_FALSE(scope.resolve(picked));
    // A picked file is allowed by itself although its folder is not in the scope.
    scope.allow_file(picked);
    EXPECT_TRUE(scope.resolve(picked));
    EXPECT_FALSE(scope.resolve(dir / "elsewhere/other.mp4"));

    // A hard link made in the folder to a file outside it has no link to resolve: a file with
    // other names is refused, the file it names too once it has them; a picked file is served by
    // its own name.
    std::filesystem::create_hard_link(other, dir / "home/user/Kivo/clips/secret.mp4");
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips/secret.mp4")) << "a hard link to a file outside";
    std::filesystem::create_hard_link(media, dir / "home/user/Kivo/clips/twin.mp4");
    // The clip was served earlier in this test. Its second name raises its link count to two, and
    // from then on it is refused under its old name as well, even though both names lie inside the
    // folder.
    EXPECT_FALSE(scope.resolve(media));
    std::filesystem::create_hard_link(picked, dir / "home/user/picked-twin.mp4");
    // The picked file also has two names now but is still served, because it was allowed by name
    // and not through a folder.
    EXPECT_TRUE(scope.resolve(picked));
}

// One request through the media server's connection handler over a socket pair.
std::string media_request(const AssetScope& scope, const std::string& request) {
    // pair[0] plays the client and pair[1] the server's accepted socket.
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Everything runs on one thread: the request is written before the handler starts, and the
    // answer is read after it returns. Both must fit in the socket buffers, or the write or the
    // handler would block with nobody reading, so use this helper with small files only.
    EXPECT_EQ(::write(pair[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The handler leaves the descriptor open and the caller closes it. That close also gives the
    // read loop below its end of file; without it the last read would wait forever.
    serve_media_connection(pair[1], scope, "s3cret");
    ::close(pair[1]);
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pair[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(pair[0]);
    return answer;
}

TEST(MediaServer, AnswersOnlyWithTheSecretAndOnlyFilesInScope) {
    TempDir dir;
    auto clip = dir.write("media/clip one.mp4", "0123456789");
    auto other = dir.write("other.txt", "no");
    AssetScope scope;
    ASSERT_TRUE(scope.allow_dir(dir / "media").ok());
    std::string path = asset_uri_for(clip).substr(18);
    // Each extra header must bring its own line ending, since the blank line that ends the head is
    // added directly after it.
    auto get = [&](const std::string& target, const std::string& headers = "") {
        return media_request(scope, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    };
    std::string whole = get("/s3cret/" + path);
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
    EXPECT_NE(whole.find("Content-Type: video/mp4\r\n"), std::string::npos);
    EXPECT_TRUE(whole.ends_with("\r\n\r\n0123456789"));
    // The header name is in lower case here and in mixed case below; both must be recognised.
    // Bytes 2 to 4 of "0123456789" are "234", and the total in Content-Range is the full size, 10.
    std::string part = get("/s3cret/" + path, "range: bytes=2-4\r\n");
    EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/10\r\n")) << part;
    EXPECT_TRUE(part.ends_with("\r\n\r\n234"));
    // The file has 10 bytes, so the last valid start is 9 and a range from 10 cannot be met.
    EXPECT_TRUE(get("/s3cret/" + path, "Range: bytes=10-\r\n").starts_with("HTTP/1.1 416 "));
    // Without the secret the connection is closed at once, unanswered.
    EXPECT_EQ(get("/wrong/" + path), "");
    EXPECT_EQ(get("/" + path), "");
    EXPECT_EQ(get("/s3creT/" + path), "");
    EXPECT_EQ(media_request(scope, "GET /s3cret HTTP/1.1\r\n\r\n"), "") << "a path that ends before the whole secret";
    // With the right secret a refusal is a proper HTTP answer, here and for the wrong method
    // below. Only requests without the secret meet silence.
    EXPECT_TRUE(get("/s3cret/" + asset_uri_for(other).substr(18)).starts_with("HTTP/1.1 403 "));
    EXPECT_TRUE(media_request(scope, "POST /s3cret/" + path + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
}

TEST(MediaServer, AFileSwappedForALinkNeverServesBytesFromOutsideTheScope) {
    TempDir dir;
    auto clip = dir.write("media/clip.mp4", "library bytes");
    auto outside = dir.write("outside/passwd", "root:x:0:0:outside");
    AssetScope scope;
    ASSERT_TRUE(scope.allow_dir(dir / "media").ok());
    std::string request = "GET /s3cret/" + asset_uri_for(clip).substr(18) + " HTTP/1.1\r\n\r\n";
    int served = 0, refused = 0;
    {
        // While swapper lives, the clip's path changes between the real file and a link to the
        // outside file. A server that checked the path and then opened it by name again could be
        // caught between the two steps; 2000 requests give that race many chances.
        testing::SwapLoop swapper(clip, outside);
        for (int i = 0; i < 2000; ++i) {
            std::string answer = media_request(scope, request);
            // This stops at the first leaked byte, and the index tells how many requests it took.
            ASSERT_EQ(answer.find("root:x"), std::string::npos) << "request " << i << ": " << answer;
            // Just two outcomes are accepted, the complete file or a 403. A cut body or any other
            // status is a failure, even when nothing leaked.
            if (answer.ends_with("\r\n\r\nlibrary bytes"))
                ++served;
            else if (answer.starts_with("HTTP/1.1 403 "))
                ++refused;
            else
                ADD_FAILURE() << answer;
        }
    }
    // Both counters must move, or the loop proved nothing: with no refusals the link was never
    // met, and with no successes the server may simply refuse everything.
    EXPECT_GT(served, 0) << "the file itself is still served between swaps";
    EXPECT_GT(refused, 0) << "the swap did happen while requests were served";
}

// Builds the request target for a file. The server's base starts with its origin, so cutting the
// origin's length leaves the path with the secret, and the file's encoded component is appended to
// that.
std::string media_target(const MediaServer& server, const std::filesystem::path& file) {
    return server.base().substr(server.origin().size()) + asset_uri_for(file).substr(18);
}

// Holds many connections from the nobody user, then sends a complete request (secret included)
// on each; exits 3 when any got an answer, 0 when all were closed unanswered.
constexpr const char* kForeignClients = R"(
import socket, sys
port, request, count = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    held.append(s)
answered = 0
for s in held:
    try:
        s.sendall(request)
        if s.recv(100).startswith(b"HTTP/"):
            answered += 1
    except OSError:
        pass
sys.exit(3 if answered else 0)
)";

TEST(MediaServer, AnotherUsersConnectionsAreClosedUnreadAndOursAreCapped) {
    TempDir dir;
    auto clip = dir.write("media/clip.mp4", "0123456789");
    auto scope = std::make_shared<AssetScope>();
    ASSERT_TRUE(scope->allow_dir(dir / "media").ok());
    MediaServerLimits limits;
    // The cap is small so that 40 connections exceed it clearly: 8 held and 32 refused. The 300
    // foreign connections above that number come first, so if they kept any slots, fewer than 8 of
    // ours would be held later.
    limits.max_connections = 8;
    limits.head_time = std::chrono::minutes(10);  // held connections stay held while the test looks
    auto server = MediaServer::start(scope, limits);
    ASSERT_TRUE(server.ok()) << server.error().message();
    const std::string request = "GET " + media_target(**server, clip) + " HTTP/1.1\r\n\r\n";

    // Another user, even one that learnt the secret, gets nothing from any of 300 connections.
    EXPECT_EQ(testing::run_as_nobody(
                  {"/usr/bin/python3", "-c", kForeignClients, std::to_string((*server)->port()), request, "300"}),
              0);

    // Our own slow connections: the first eight are held, every further one is refused at once.
    std::vector<UniqueFd> connections;
    // The descriptors stay in the vector because closing one would free its slot and let a later
    // connection in. Nothing is sent yet, so an accepted connection waits for its head while a
    // refused one becomes readable.
    for (int i = 0; i < 40; ++i) {
        connections.push_back(connect_loopback((*server)->port(), std::chrono::seconds(60)));
        ASSERT_TRUE(connections.back().valid());
    }
    // A refused connection is answered at once; wait for the answers of all that should be.
    std::vector<bool> answered(connections.size(), false);
    // The loop ends when all 32 refusals have arrived or after 60 seconds, so a server that
    // refuses too few fails the count below instead of hanging.
    int refused = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         refused < 32 && std::chrono::steady_clock::now() < until;) {
        // The poll list is rebuilt each round from the connections still unanswered, so its
        // positions shift; index maps a poll position back to its connection.
        std::vector<pollfd> waiting;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (!answered[i]) waiting.push_back({connections[i].get(), POLLIN, 0}), index.push_back(i);
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            // A hang-up counts as an answer too, so a connection closed without the 503 text
            // reaches the comparison and fails there.
            if (!(waiting[k].revents & (POLLIN | POLLHUP))) continue;
            answered[index[k]] = true;
            ++refused;
            EXPECT_EQ(read_to_end(waiting[k].fd),
                      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
    std::vector<UniqueFd> held;
    // Ownership moves to held, leaving empty handles behind for these entries. The refused ones
    // stay in connections and keep their descriptors until the test ends.
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (!answered[i]) held.push_back(std::move(connections[i]));
    EXPECT_EQ(refused, 32);
    ASSERT_EQ(held.size(), 8u);
    // Being held did no harm: each of the eight still gets a full answer once its request arrives.
    for (auto& connection : held) {
        ASSERT_EQ(::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(read_to_end(connection.get()).ends_with("\r\n\r\n0123456789"));
    }
    held.clear();
    // Slots are given back as connections end.
    UniqueFd later = connect_loopback((*server)->port(), std::chrono::seconds(60));
    ASSERT_EQ(::send(later.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(read_to_end(later.get()).ends_with("\r\n\r\n0123456789"));
}

TEST(MediaServer, AConnectionsLifeIsBoundedWhenItsPeerTricklesOrStopsReading) {
    TempDir dir;
    // 64 MiB is far more than the socket buffers take in, so the server has to wait for the
    // client; a small file would be sent completely even to a peer that reads nothing.
    auto big = dir.write("media/big.mp4", std::string(64 << 20, 'v'));
    auto middle = dir.write("media/middle.mp4", std::string(8 << 20, 'm'));
    auto scope = std::make_shared<AssetScope>();
    ASSERT_TRUE(scope->allow_dir(dir / "media").ok());
    MediaServerLimits limits;
    // The head time is short against the pace of the trickle below: at up to 100 ms a byte, about
    // three bytes pass before it runs out.
    limits.head_time = std::chrono::milliseconds(300);
    limits.stall_time = std::chrono::seconds(1);
    auto server = MediaServer::start(scope, limits);
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto request = [&](const std::filesystem::path& file) {
        return "GET " + media_target(**server, file) + " HTTP/1.1\r\n\r\n";
    };

    // A head sent a byte at a time, each byte well inside any idle limit, never completes.
    std::string head = request(big);
    UniqueFd trickle = connect_loopback((*server)->port(), std::chrono::seconds(60));
    bool closed = false;
    // The loop stops two bytes before the end, so the head stays incomplete even if it runs to the
    // last round. The connection can therefore end only through the server's time limit, not
    // through an answer.
    for (std::size_t i = 0; i + 2 < head.size() && !closed; ++i) {
        if (::send(trickle.get(), head.data() + i, 1, MSG_NOSIGNAL) != 1) closed = true;
        pollfd p{trickle.get(), POLLIN, 0};
        // The poll does two jobs: it waits up to 100 ms between bytes, and it notices when the
        // server closes. A close can show up here or as a failed send on the next round.
        if (::poll(&p, 1, 100) > 0) closed = true;
    }
    EXPECT_TRUE(closed) << "the head time counts from the connection's start, not from its last byte";
    // A head that ran out of time is closed without any HTTP answer.
    EXPECT_EQ(read_to_end(trickle.get()), "");

    // A peer that stops reading in the middle of a large answer is cut off once it has kept the
    // server waiting for the stall time.
    UniqueFd stalled = connect_loopback((*server)->port(), std::chrono::seconds(60));
    ASSERT_EQ(::send(stalled.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // reading nothing, well past the stall time
    // This collects what was already in the buffers when the server gave up: the head and the
    // start of the body.
    std::string answer = read_to_end(stalled.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(answer.size(), std::size_t{64 << 20}) << "the answer was cut off";

    // A peer that reads as it comes gets all of it.
    std::string asked = request(middle);
    UniqueFd reader = connect_loopback((*server)->port(), std::chrono::seconds(60));
    ASSERT_EQ(::send(reader.get(), asked.data(), asked.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asked.size()));
    std::string whole = read_to_end(reader.get());
    // Without this check a missing blank line would give npos, and adding 4 would wrap round to 3
    // and compare the wrong text.
    ASSERT_NE(whole.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), std::string(8 << 20, 'm'));
}

TEST(WindowState, FileTextRoundTripsAndBadFilesNameTheirFault) {
    Geometry geometry{120, -64, 1180, 820, true};
    std::string text = geometry_to_json(geometry);
    // The text is compared exactly: two-space indent, fixed field order and no line feed at the
    // end. The negative y is valid, since a screen may lie above the main one.
    EXPECT_EQ(text,
              "{\n  \"x\": 120,\n  \"y\": -64,\n  \"width\": 1180,\n  \"height\": 820,\n  \"maximized\": true\n}");
    auto read = read_geometry(text);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), geometry);
    // Reading is looser than writing: fields may come in any order, white space around the object
    // is accepted and unknown fields are skipped, nested values included.
    auto reordered = read_geometry(R"( {"maximized":false,"height":1,"width":2,"y":3,"x":4,"extra":[1,{"a":2}]} )");
    ASSERT_TRUE(reordered.ok());
    EXPECT_EQ(reordered.value(), (Geometry{4, 3, 2, 1, false}));

    // Every known field must be present exactly once and have the right type. The width may not be
    // negative, and 2147483648 is one more than a signed 32-bit x can hold. Text after the object
    // is a fault too, and so is a top level that is not an object.
    struct Case {
        std::string_view text, fault;
    } cases[] = {
        {R"({"x":1,"y":2,"width":3,"height":4})", "maximized"},
        {R"({"x":1,"x":1,"y":2,"width":3,"height":4,"maximized":true})", "duplicate field `x`"},
        {R"({"x":1,"y":2,"width":-3,"height":4,"maximized":true})", "-3"},
        {R"({"x":2147483648,"y":2,"width":3,"height":4,"maximized":true})", "2147483648"},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":1})", "boolean"},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":true} x)", "line 1"},
        {R"([1,2])", "struct Geometry"},
    };
    for (const auto& c : cases) {
        auto bad = read_geometry(c.text);
        ASSERT_FALSE(bad.ok()) << c.text;
        EXPECT_NE(bad.error().describe().find(c.fault), std::string::npos) << bad.error().describe();
    }
}

TEST(Placement, FirstStartFitsTheSmallestWorkArea) {
    WindowConfig config;
    // Areas are in physical pixels with their scale last. 2880x1800 at scale 2 counts as 1440x900
    // and fits, while 2880x1200 counts as 1440x600 and does not, although the first screen is
    // large enough. A height of 740 is too small for the default window but needs no new minimum;
    // a height of 600 also brings the minimum down to 920x600. With no known areas nothing is
    // changed.
    struct Case {
        std::vector<WorkArea> areas;
        std::optional<std::pair<double, double>> min_size;
        bool too_big;
    } cases[] = {
        {{{0, 0, 1920, 1040, 1}}, std::nullopt, false},
        {{{0, 0, 1366, 740, 1}}, std::nullopt, true},
        {{{0, 0, 1024, 600, 1}}, std::make_pair(920.0, 600.0), true},
        {{{0, 0, 1280, 1024, 1}, {1280, 0, 2880, 1800, 2}}, std::nullopt, false},
        {{{0, 0, 1280, 1024, 1}, {1280, 0, 2880, 1200, 2}}, std::make_pair(920.0, 600.0), true},
        {{}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto plan = plan_placement(config, std::nullopt, c.areas);
        EXPECT_EQ(plan.min_size, c.min_size);
        EXPECT_EQ(plan.too_big, c.too_big);
        // There was no saved placement, so nothing is placed and nothing can be off screen, even
        // on a screen that is too small.
        EXPECT_FALSE(plan.placed);
        EXPECT_FALSE(plan.off_screen);
    }
}

TEST(Placement, SavedPlacementLandsOnTheWorkAreaThatHoldsIt) {
    WindowConfig config;
    const std::vector<WorkArea> one{{0, 0, 1920, 1040, 1}};
    const std::vector<WorkArea> two{{0, 0, 1920, 1080, 1}, {1920, 0, 1920, 1080, 1}};
    // At x 1800 on a 1920-wide area 120 pixels overlap, enough to keep the window, which moves to
    // 1920 - 1180 = 740 to fit. An overlap of 70 is too little. Vertically a 32-pixel band at the
    // top of the window decides: from -31 it reaches 1 pixel into the area, from -40 it ends at
    // -8. At x 1330 each screen holds 590 pixels, and the tie goes to the later one.
    struct Case {
        Geometry saved;
        std::vector<WorkArea> areas;
        std::optional<Geometry> placed;
    } cases[] = {
        {{100, 50, 1180, 820, false}, one, Geometry{100, 50, 1180, 820, false}},
        {{1800, 100, 1180, 820, false}, one, Geometry{740, 100, 1180, 820, false}},       // overlap 120
        {{1850, 100, 1180, 820, false}, one, std::nullopt},                               // overlap 70
        {{100, -40, 1180, 820, false}, one, std::nullopt},                                // band above the area
        {{100, -31, 1180, 820, false}, one, Geometry{100, 0, 1180, 820, false}},          // band reaches in by 1
        {{500, 500, 2500, 1500, true}, one, Geometry{0, 0, 1920, 1040, true}},            // wider and taller
        {{1920 - 590, 10, 1180, 820, false}, two, Geometry{1920, 10, 1180, 820, false}},  // equal overlap: later wins
        {{100, 50, 1180, 820, false}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto plan = plan_placement(config, c.saved, c.areas);
        EXPECT_EQ(plan.placed, c.placed) << c.saved.x << "," << c.saved.y;
        // off_screen tells that a saved placement existed but could not be used, which includes
        // the case with no areas at all.
        EXPECT_EQ(plan.off_screen, !c.placed);
    }
}

TEST(Placement, SavesAreSpacedForcedSavesAlwaysWriteAndFailuresKeepTheOldFiles) {
    TempDir dir;
    WindowState window;
    window.path = dir / "window-state.json";
    // Force skips the spacing, not the need for a geometry: with none known there is nothing to
    // write.
    save_window_placement(window, true);
    EXPECT_FALSE(std::filesystem::exists(window.path)) << "nothing before a placement is known";

    *window.geometry.lock() = Geometry{1, 2, 3, 4, false};
    // This unforced save is written although another call came just before it, because that call
    // wrote nothing and so did not start the one-second spacing. The lock taken in the line above
    // ends with its statement and is not held during the save.
    save_window_placement(window, false);
    EXPECT_EQ(testing::slurp(window.path), geometry_to_json({1, 2, 3, 4, false}));
    // The .bak file gets the same text as the main file, not the previous version.
    EXPECT_EQ(testing::slurp(dir / "window-state.json.bak"), geometry_to_json({1, 2, 3, 4, false}));
    *window.geometry.lock() = Geometry{5, 6, 7, 8, false};
    save_window_placement(window, false);
    EXPECT_EQ(testing::slurp(window.path), geometry_to_json({1, 2, 3, 4, false})) << "within a second: skipped";
    save_window_placement(window, true);
    EXPECT_EQ(testing::slurp(window.path), geometry_to_json({5, 6, 7, 8, false}));

    // A save that cannot write (as another user, in a folder that is not theirs) keeps both files.
    auto result = testing::run_sandboxed({.as_nobody = true, .tmpfs_at = std::nullopt}, [&] {
        *window.geometry.lock() = Geometry{9, 9, 9, 9, true};
        save_window_placement(window, true);
        return std::string("saved");
    });
    // If the sandbox could not run, the unchanged files below would prove nothing, so the test
    // stops here.
    ASSERT_TRUE(result.ran) << result.skip_reason;
    // Reaching the return value shows that a failed save comes back normally to its caller.
    EXPECT_EQ(result.output, "saved");
    EXPECT_EQ(testing::slurp(window.path), geometry_to_json({5, 6, 7, 8, false}));
    EXPECT_EQ(testing::slurp(dir / "window-state.json.bak"), geometry_to_json({5, 6, 7, 8, false}));
}

TEST(LogFile, LinesHaveTheirFormAndTheFileStartsAfreshAtTheLimit) {
    TempDir dir;
    auto path = dir / "logs" / "Kivo.log";
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream big(path);
        // 40,000 bytes is exactly the limit, so a file that has just reached it already counts as
        // full.
        big << std::string(40000, 'x');
    }
    ASSERT_TRUE(init_logging(dir / "logs", "Kivo").ok());
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "a full file is started afresh when opened";
    log_target("kivo_lib")->info("hello {}", 1);
    log_target("kivo_lib::window")->warn("careful");
    spdlog::default_logger()->error("from the core");
    spdlog::default_logger()->debug("not written");
    // The file is read straight after the calls with no flush in between, so each line must have
    // reached it by the time its call returns.
    std::string text = testing::slurp(path);
    // The pattern's own line breaks are part of it, and regex_match needs the whole text to fit. A
    // written debug line or any extra output would therefore fail, and the order of the three
    // lines is fixed too.
    std::regex form(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kivo_lib\]\[INFO\] hello 1
\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kivo_lib::window\]\[WARN\] careful
\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kivo_core\]\[ERROR\] from the core
)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;

    // 39,990 bytes in the file and a line that would pass 40,000: the file is restarted first.
    std::string filler(39990 - text.size() - 40, 'y');  // 40: the prefix and the line feed
    log_target("kivo_lib")->info("{}", filler);
    ASSERT_EQ(std::filesystem::file_size(path), 39990u);
    // This line takes 40 + 10 = 50 bytes and would bring the file to 40,040. The restart comes
    // before the write, so the new line is kept whole and is the file's sole content.
    log_target("kivo_lib")->info("0123456789");
    std::string after = testing::slurp(path);
    EXPECT_TRUE(after.starts_with("[")) << after.substr(0, 40);
    EXPECT_NE(after.find("][kivo_lib][INFO] 0123456789\n"), std::string::npos);
    EXPECT_LT(after.size(), 100u);
    // spdlog's default logger is shared by the whole process, so later tests would otherwise
    // inherit a logger set up for this temporary folder.
    init_stdout_logging();
}

TEST(StartUp, AutostartCountsOnlyAsAWholeArgumentAfterTheProgram) {
    // The first argument is the program's own name and is skipped, so "--autostart" alone does not
    // count. The match is exact in case and length, may be at any later position, and repeats do
    // no harm.
    struct Case {
        std::vector<std::string> args;
        bool autostart;
    } cases[] = {
        {{"kivo"}, false},
        {{"kivo", "--autostart"}, true},
        {{"--autostart"}, false},
        {{"kivo", "--Autostart"}, false},
        {{"kivo", "--autostart=1"}, false},
        {{"kivo", "-autostart"}, false},
        {{"kivo", "x", "--autostart", "--autostart"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(launched_with_autostart(c.args), c.autostart);
}

TEST(ExitPolicy, RequestsWithACodePassOthersOnlyWhenQuitting) {
    TempDir dir;
    auto shell = Shell::create(ShellOptions{});
    using Kind = RunEvent::Kind;
    // An exit request with a code passes even while the app is not quitting, and a restart uses
    // such a code. Without one it passes when quitting is set, or when no state is registered yet.
    // The one blocked case is a registered state, no quitting and no code.
    struct Case {
        bool registered, quitting;
        std::optional<int> code;
        bool passes;
    } cases[] = {
        {true, false, 0, true},           {true, false, kRestartExitCode, true}, {false, false, std::nullopt, true},
        {true, true, std::nullopt, true}, {true, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // An empty pointer stands for the time before setup has registered the state, and the
        // handler must accept it.
        std::shared_ptr<AppState> state;
        if (c.registered) {
            state = std::make_shared<AppState>();
            state->quitting = c.quitting;
        }
        // The handler answers through the event itself: it sets prevented to keep the app running,
        // so each case needs a fresh event.
        RunEvent request{Kind::ExitRequested, c.code};
        on_run_event(*shell, state, request);
        EXPECT_EQ(!request.prevented, c.passes) << c.registered << c.quitting << c.code.value_or(-1);
    }
    // The exit work saves the placement with force, even right after another save.
    auto state = std::make_shared<AppState>();
    state->window.path = dir / "window-state.json";
    *state->window.geometry.lock() = Geometry{1, 2, 3, 4, false};
    // This save starts the one-second spacing, so an unforced save in the exit handler would be
    // skipped and the file would still hold 1, 2, 3, 4.
    save_window_placement(state->window, false);
    *state->window.geometry.lock() = Geometry{5, 6, 7, 8, true};
    RunEvent exit{Kind::Exit, 0};
    on_run_event(*shell, state, exit);
    EXPECT_EQ(testing::slurp(dir / "window-state.json"), geometry_to_json({5, 6, 7, 8, true}));
    // An exit before setup has no state to save from. There is nothing to compare; the test is
    // that the handler returns without using the empty pointer.
    RunEvent exit_before_setup{Kind::Exit, std::nullopt};
    on_run_event(*shell, nullptr, exit_before_setup);
}

TEST(PagePermissions, OnlyTheShellCommandsThePageCallsAreOpenToWindowMain) {
    // The fixed count catches a command added to the list without a look at this test, which the
    // sample keys below would not notice.
    EXPECT_EQ(allowed_shell_commands().size(), 17u);
    for (auto key : {"plugin:window|minimize", "plugin:dialog|open", "plugin:event|listen", "plugin:app|version",
                     "plugin:process|restart", "plugin:updater|check", "plugin:resources|close"})
        EXPECT_TRUE(shell_command_allowed(key, "main")) << key;
    // Other commands of the same plugins stay closed, so permission goes by command and not by
    // plugin. The last two keys differ from an allowed one by a trailing space and a capital
    // letter, which shows that keys are compared exactly.
    for (auto key :
         {"plugin:window|set_title", "plugin:notification|notify", "plugin:dialog|message", "plugin:process|exit",
          "plugin:window|show", "plugin:global-shortcut|register", "plugin:window|minimize ", "plugin:Window|minimize"})
        EXPECT_FALSE(shell_command_allowed(key, "main")) << key;
    // Permission also depends on the window's label: an allowed command is refused to any label
    // but the right one, as "other" shows here.
    EXPECT_FALSE(shell_command_allowed("plugin:window|minimize", "other"));
    auto context = build_context(PageFiles{});
    // The lines below dereference this result, so a missing window has to stop the test here.
    ASSERT_TRUE(context.window("main"));
    EXPECT_FALSE(context.window("main")->create);
    EXPECT_FALSE(context.window("main")->decorations);
    // This is a literal, so it has to change together with the version that the context carries.
    EXPECT_EQ(context.version, "0.3.7");
}

}  // namespace
}  // namespace kivo::shell
