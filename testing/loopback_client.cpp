/*
 * Opens a blocking IPv4 TCP connection to a port on this machine and drains such a connection into
 * a string; the receive timeout set while connecting is what bounds the draining.
 */
#include "testing/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace kivo::testing {

UniqueFd connect_loopback(std::uint16_t port, std::chrono::seconds receive_limit) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{static_cast<time_t>(receive_limit.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is the peer's orderly close, a negative result an error or the expired timeout.
        // Both end the loop alike, so an interrupted answer comes back as the bytes received so
        // far.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace kivo::testing
