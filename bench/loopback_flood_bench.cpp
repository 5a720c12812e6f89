// Our own requests to the segment store and to a second loopback server while another user (run
// as nobody) holds thousands of connections of its own, so the kernel's socket tables are long,
// and floods both ports from sixteen threads: how long our requests take, median and p99, against
// the same requests without the flood, in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/base/loopback_peer.hpp"
#include "core/base/loopback_server.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/memstore_internal.hpp"
#include "testing/loopback_flood.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One request and its whole answer; false when no answer came.
bool ask(std::uint16_t port, const std::string& request) {
    kivo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A receive that waits longer than 30 s fails and ends the reading loop below, so a stalled
    // connection cannot hold up the run for good.
    timeval limit{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    // A short send counts as a failed request, not as something to resume. MSG_NOSIGNAL turns a
    // connection closed by the peer into an error return, where SIGPIPE would end the benchmark.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    ::shutdown(fd.get(), SHUT_WR);
    char buf[4096];
    // Reading goes on until the peer closes or an error comes, so the caller's time includes the
    // wait for the close.
    std::size_t got = 0;
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
    // A single byte is enough: the status line is not looked at, so an error status counts as
    // answered too.
    return got > 0;
}

struct Figures {
    double median_ms = 0, p99_ms = 0;
    int failed = 0, count = 0;
};

// Each round asks every target once, one after another, so both ports weigh the same in the
// figures. A null `flood` means all the rounds are run.
Figures measure(const std::vector<std::pair<std::uint16_t, std::string>>& targets, int rounds,
                kivo::testing::ForeignFlood* flood) {
    std::vector<double> ms;
    Figures figures;
    for (int i = 0; i < rounds; ++i) {
        // Looked at between rounds only, so a round once begun still asks all its targets.
        if (flood && !flood->running()) break;
        for (const auto& [port, request] : targets) {
            const auto began = Clock::now();
            // A failed request is counted and its time still goes into `ms`, so time-outs show in
            // the percentiles too.
            if (!ask(port, request)) ++figures.failed;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    figures.count = static_cast<int>(ms.size());
    if (!ms.empty()) {
        // With 400 samples this takes index 200 of the sorted times, and the p99 below takes index
        // 396. With no samples both stay 0.
        figures.median_ms = ms[ms.size() / 2];
        figures.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return figures;
}

}  // namespace

int main() {
    auto storage = kivo::memstore_start();
    if (!storage) {
        std::fprintf(stderr, "no store: %s\n", storage.error().message().c_str());
        return 1;
    }
    auto listener = kivo::loopback_listen(128);
    if (!listener) return 1;
    const std::uint16_t second = listener->port;
    // Shared because the accept thread is detached: its own copy keeps the flag alive whatever
    // becomes of this one.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread(kivo::loopback_accept_loop, std::move(listener->socket), stop, kivo::AcceptOptions{},
                [](kivo::UniqueFd connection) {
                    // The size sent leaves out the string's terminating zero byte.
                    const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                    (void)::send(connection.get(), answer, sizeof answer - 1, MSG_NOSIGNAL);
                })
        .detach();
    // Nothing is uploaded here, so this request times the store's lookup and answer, not the
    // transfer of a segment.
    const std::string get = "GET " + kivo::memstore_path_prefix(storage->store_id) + "x.ts HTTP/1.1\r\n\r\n";
    const std::vector<std::pair<std::uint16_t, std::string>> targets = {{storage->port, get}, {second, get}};

    // Must come before the flood is constructed, as it is the baseline: 200 rounds over two ports,
    // 400 samples.
    const Figures quiet = measure(targets, 200, nullptr);
    kivo::testing::ForeignFlood flood({storage->port, second}, {.held_connections = 9000, .rounds = 400});
    if (!flood.wait_until_flooding()) {
        std::fprintf(stderr, "%s\n", flood.failure().c_str());
        return 1;
    }
    // The 100000 rounds are a ceiling; measuring stops earlier once the flood is no longer
    // running.
    const Figures flooded = measure(targets, 100000, &flood);
    const auto outcome = flood.finish();
    std::printf("loopback_request_median_quiet: %.2f ms\n", quiet.median_ms);
    std::printf("loopback_request_p99_quiet: %.2f ms\n", quiet.p99_ms);
    std::printf("loopback_request_median_foreign_flood: %.2f ms\n", flooded.median_ms);
    std::printf("loopback_request_p99_foreign_flood: %.2f ms\n", flooded.p99_ms);
    std::printf("loopback_requests_foreign_flood: %d count\n", flooded.count);
    std::printf("loopback_requests_failed_foreign_flood: %d count\n", flooded.failed);
    std::printf("loopback_foreign_connections: %ld count\n", outcome.attempts);
    std::printf("loopback_foreign_connections_answered: %ld count\n", outcome.answered);
    std::printf("loopback_peer_lookup_reads_tables: %d flag\n", kivo::loopback_peer_reads_tables() ? 1 : 0);
    // Set before the poke, so that an accept loop woken by that connection finds the stop already
    // asked for.
    stop->store(true);
    kivo::loopback_poke(second, std::chrono::milliseconds(200));
    return 0;
}
