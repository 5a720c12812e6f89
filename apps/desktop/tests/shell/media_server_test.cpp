// The media server without a display: the secret in the path, the scope, byte ranges, files
// swapped for links, other users' connections, the connection cap and a connection's time limits.
#include "apps/desktop/shell/media_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/shell/asset_scope.hpp"
#include "apps/desktop/shell/media_server_internal.hpp"
#include "core/base/process.hpp"
#include "testing/loopback_client.hpp"
#include "testing/sandbox.hpp"
#include "testing/swap_loop.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::connect_loopback;
using testing::read_to_end;
using testing::TempDir;

// One request through the media server's connection handler over a socket pair.
std::string media_request(const AssetScope& scope, const std::string& request) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(::write(pair[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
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
    auto get = [&](const std::string& target, const std::string& headers = "") {
        return media_request(scope, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    };
    std::string whole = get("/s3cret/" + path);
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
    EXPECT_NE(whole.find("Content-Type: video/mp4\r\n"), std::string::npos);
    EXPECT_TRUE(whole.ends_with("\r\n\r\n0123456789"));
    std::string part = get("/s3cret/" + path, "range: bytes=2-4\r\n");
    EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/10\r\n")) << part;
    EXPECT_TRUE(part.ends_with("\r\n\r\n234"));
    EXPECT_TRUE(get("/s3cret/" + path, "Range: bytes=10-\r\n").starts_with("HTTP/1.1 416 "));
    // Without the secret the connection is closed at once, unanswered.
    EXPECT_EQ(get("/wrong/" + path), "");
    EXPECT_EQ(get("/" + path), "");
    EXPECT_EQ(get("/s3creT/" + path), "");
    EXPECT_EQ(media_request(scope, "GET /s3cret HTTP/1.1\r\n\r\n"), "") << "a path that ends before the whole secret";
    EXPECT_TRUE(get("/s3cret/" + asset_uri_for(other).substr(18)).starts_with("HTTP/1.1 403 "));
    EXPECT_TRUE(media_request(scope, "POST /s3cret/" + path + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
    // The user's own clip given a second name (a backup tool's hard link) still plays, by both.
    std::filesystem::create_hard_link(clip, dir / "media/clip two.mp4");
    EXPECT_TRUE(get("/s3cret/" + path).ends_with("\r\n\r\n0123456789"));
    EXPECT_TRUE(get("/s3cret/" + asset_uri_for(dir / "media/clip two.mp4").substr(18)).ends_with("\r\n\r\n0123456789"));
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
        testing::SwapLoop swapper(clip, outside);
        for (int i = 0; i < 2000; ++i) {
            std::string answer = media_request(scope, request);
            ASSERT_EQ(answer.find("root:x"), std::string::npos) << "request " << i << ": " << answer;
            if (answer.ends_with("\r\n\r\nlibrary bytes"))
                ++served;
            else if (answer.starts_with("HTTP/1.1 403 "))
                ++refused;
            else
                ADD_FAILURE() << answer;
        }
    }
    EXPECT_GT(served, 0) << "the file itself is still served between swaps";
    EXPECT_GT(refused, 0) << "the swap did happen while requests were served";
}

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
    for (int i = 0; i < 40; ++i) {
        connections.push_back(connect_loopback((*server)->port(), std::chrono::seconds(60)));
        ASSERT_TRUE(connections.back().valid());
    }
    // A refused connection is answered at once; wait for the answers of all that should be.
    std::vector<bool> answered(connections.size(), false);
    int refused = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         refused < 32 && std::chrono::steady_clock::now() < until;) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (!answered[i]) waiting.push_back({connections[i].get(), POLLIN, 0}), index.push_back(i);
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (!(waiting[k].revents & (POLLIN | POLLHUP))) continue;
            answered[index[k]] = true;
            ++refused;
            EXPECT_EQ(read_to_end(waiting[k].fd),
                      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
    std::vector<UniqueFd> held;
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (!answered[i]) held.push_back(std::move(connections[i]));
    EXPECT_EQ(refused, 32);
    ASSERT_EQ(held.size(), 8u);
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
    auto big = dir.write("media/big.mp4", std::string(64 << 20, 'v'));
    auto middle = dir.write("media/middle.mp4", std::string(8 << 20, 'm'));
    auto scope = std::make_shared<AssetScope>();
    ASSERT_TRUE(scope->allow_dir(dir / "media").ok());
    MediaServerLimits limits;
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
    for (std::size_t i = 0; i + 2 < head.size() && !closed; ++i) {
        if (::send(trickle.get(), head.data() + i, 1, MSG_NOSIGNAL) != 1) closed = true;
        pollfd p{trickle.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) closed = true;
    }
    EXPECT_TRUE(closed) << "the head time counts from the connection's start, not from its last byte";
    EXPECT_EQ(read_to_end(trickle.get()), "");

    // A peer that stops reading in the middle of a large answer is cut off once it has kept the
    // server waiting for the stall time.
    UniqueFd stalled = connect_loopback((*server)->port(), std::chrono::seconds(60));
    ASSERT_EQ(::send(stalled.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // reading nothing, well past the stall time
    std::string answer = read_to_end(stalled.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(answer.size(), std::size_t{64 << 20}) << "the answer was cut off";

    // A peer that reads as it comes gets all of it.
    std::string asked = request(middle);
    UniqueFd reader = connect_loopback((*server)->port(), std::chrono::seconds(60));
    ASSERT_EQ(::send(reader.get(), asked.data(), asked.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asked.size()));
    std::string whole = read_to_end(reader.get());
    ASSERT_NE(whole.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), std::string(8 << 20, 'm'));
}

}  // namespace
}  // namespace kivo::shell
