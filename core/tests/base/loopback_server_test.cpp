#include "core/base/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/loopback_peer.hpp"
#include "core/base/process.hpp"
#include "testing/loopback_client.hpp"
#include "testing/loopback_flood.hpp"
#include "testing/sandbox.hpp"

namespace {

using kivo::testing::connect_loopback;
using kivo::testing::read_to_end;

using kivo::UniqueFd;

// Sends a line, answers what came back before the server closed.
std::string ask(std::uint16_t port) {
    UniqueFd fd = connect_loopback(port);
    if (!fd.valid()) return "<no connection>";
    (void)::send(fd.get(), "hi\n", 3, MSG_NOSIGNAL);
    return read_to_end(fd.get());
}

// A loopback server that answers "ok" to every connection it lets in.
struct OkServer {
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    explicit OkServer(kivo::AcceptOptions options = {}) {
        auto listener = kivo::loopback_listen(128);
        if (!listener) {
            ADD_FAILURE() << listener.error().message();
            return;
        }
        port = listener->port;
        std::thread(kivo::loopback_accept_loop, std::move(listener->socket), stop, std::move(options),
                    [](UniqueFd connection) { (void)::send(connection.get(), "ok", 2, MSG_NOSIGNAL); })
            .detach();
    }
    ~OkServer() {
        stop->store(true);
        kivo::loopback_poke(port, std::chrono::milliseconds(200));
    }
};

// The owner of a connection comes from the kernel's answer for that one socket: with the socket
// tables hidden from the process the check still finds our own client, and a server still starts.
TEST(LoopbackPeer, FoundByAskingTheKernelForTheOneSocket) {
    const auto result = kivo::testing::run_sandboxed({.tmpfs_at = "/proc/net"}, [] {
        std::string out;
        if (::access("/proc/net/tcp", F_OK) == 0) out += "[tables still there]";
        auto listener = kivo::loopback_listen(8);
        if (!listener) return "no listener: " + listener.error().message();
        const auto checked = kivo::check_loopback_peer_lookup(listener->socket.get(), listener->port);
        out += checked ? "[checked]" : "[" + checked.error().message() + "]";
        UniqueFd client = connect_loopback(listener->port);
        UniqueFd accepted(::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const auto peer = kivo::loopback_peer(accepted.get());
        out += peer && peer->uid == ::geteuid() && peer->socket_inode != 0 ? "[own]" : "[not found]";
        if (kivo::loopback_peer_reads_tables()) out += "[reads tables]";
        // A client that has gone is no one's.
        client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out += kivo::peer_is_own_user(accepted.get()) ? "[gone but own]" : "[gone]";
        return out;
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    EXPECT_EQ(result.output, "[checked][own][gone]");
}

// Out of descriptors, a lookup cannot ask the kernel (the netlink socket) nor read a socket table:
// it learns nothing, and says so rather than answer that the peer is no one's. With descriptors
// again the same connection is found to be ours. Run in a process of its own (the limit is the
// process's).
TEST(LoopbackPeer, OutOfDescriptorsALookupSaysSoAndFindsThePeerLater) {
    const auto result = kivo::testing::run_sandboxed({}, [] {
        std::string out;
        auto listener = kivo::loopback_listen(8);
        if (!listener) return "no listener: " + listener.error().message();
        UniqueFd client = connect_loopback(listener->port);
        UniqueFd accepted(::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        rlimit few = files;
        few.rlim_cur = static_cast<rlim_t>(accepted.get() + 1);
        ::setrlimit(RLIMIT_NOFILE, &few);
        std::vector<UniqueFd> fillers;  // every free number below the limit taken
        for (int fd; (fd = ::dup(accepted.get())) >= 0;) fillers.emplace_back(fd);
        const auto starved = kivo::lookup_loopback_peer(accepted.get());
        out += starved.short_of_descriptors ? "[short]" : "[not short]";
        out += starved.peer ? "[peer]" : "[no peer]";
        ::setrlimit(RLIMIT_NOFILE, &files);
        fillers.clear();
        const auto found = kivo::lookup_loopback_peer(accepted.get());
        out += found.peer && found.peer->uid == ::geteuid() && !found.short_of_descriptors ? "[own]" : "[not found]";
        return out;
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    EXPECT_EQ(result.output, "[short][no peer][own]");
}

// A lookup short of descriptors is no refusal: the accept loop waits and looks again, and the
// connection is served.
TEST(LoopbackAccept, ALookupShortOfDescriptorsIsMadeAgain) {
    std::atomic<int> lookups{0};
    kivo::AcceptOptions options;
    options.back_off = std::chrono::milliseconds(20);
    options.find_peer = [&](int fd) {
        if (lookups.fetch_add(1) < 3) return kivo::PeerLookup{std::nullopt, true};
        return kivo::lookup_loopback_peer(fd);
    };
    OkServer server(std::move(options));
    EXPECT_EQ(ask(server.port), "ok");
    EXPECT_EQ(lookups.load(), 4);
}

// A lookup that takes long does not hold the next connection: the accepting thread goes on and
// another checker lets the next client in meanwhile.
TEST(LoopbackAccept, ALookupThatTakesLongHoldsNoOtherConnection) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::atomic<int> lookups{0};
    kivo::AcceptOptions options;
    options.find_peer = [&](int fd) {
        if (lookups.fetch_add(1) == 0) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        }
        return kivo::lookup_loopback_peer(fd);
    };
    OkServer server(std::move(options));
    UniqueFd slow = connect_loopback(server.port);
    while (lookups.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string second = ask(server.port);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(second, "ok");
    EXPECT_EQ(read_to_end(slow.get()), "ok");
}

// The cap counts our own connections; room beyond it is kept for the peers the server picks.
TEST(LoopbackAccept, CapRefusesAtOnceAndKeepsRoomForPickedPeers) {
    std::atomic<bool> pick{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    kivo::AcceptOptions options;
    options.max_connections = 2;
    options.reserved_connections = 1;
    options.refusal = "full";
    options.keeps_room_for = [&](const kivo::LoopbackPeer&) { return pick.load(); };
    auto listener = kivo::loopback_listen(16);
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->port;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> serving{0};
    std::thread(kivo::loopback_accept_loop, std::move(listener->socket), stop, std::move(options),
                [&, stop](UniqueFd connection) {
                    serving.fetch_add(1);
                    std::unique_lock lock(mutex);
                    changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
                    (void)::send(connection.get(), "ok", 2, MSG_NOSIGNAL);
                })
        .detach();
    std::vector<UniqueFd> held;
    for (int i = 0; i < 2; ++i) held.push_back(connect_loopback(port));
    while (serving.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ask(port), "full");
    pick = true;
    UniqueFd picked = connect_loopback(port);
    while (serving.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ask(port), "full");  // the reserve is used up too
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(read_to_end(picked.get()), "ok");
    for (auto& fd : held) EXPECT_EQ(read_to_end(fd.get()), "ok");
    stop->store(true);
    kivo::loopback_poke(port, std::chrono::milliseconds(200));
}

// Another user holds thousands of connections of its own (a long socket table) and connects to two
// of our servers from sixteen threads: none of its connections gets a byte, and every request of
// ours is served meanwhile. (How fast they are served is measured by the benchmark.)
TEST(LoopbackAccept, AnotherUsersFloodGetsNothingAndOurRequestsAreServed) {
    OkServer first, second;
    kivo::testing::ForeignFlood flood({first.port, second.port}, {.held_connections = 3000, .rounds = 150});
    ASSERT_TRUE(flood.wait_until_flooding()) << flood.failure();
    int served = 0, asked = 0;
    while (flood.running() && asked < 2000) {
        for (const auto port : {first.port, second.port}) {
            ++asked;
            if (ask(port) == "ok") ++served;
        }
    }
    const auto outcome = flood.finish();
    EXPECT_GT(asked, 0);
    EXPECT_EQ(served, asked);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.report;  // 3: a connection of its own got an answer
    EXPECT_GT(outcome.attempts, 0) << outcome.report;
}

}  // namespace
