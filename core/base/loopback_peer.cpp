// Which local user owns the other end of a loopback TCP connection, read from the kernel's socket
// tables (/proc/net/tcp and tcp6).
#include "core/base/loopback_peer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/text.hpp"

namespace kivo {

namespace {

struct Endpoint {
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
    std::size_t address_size = 0;
    std::uint16_t port = 0;
    bool operator==(const Endpoint& other) const {
        return address_size == other.address_size && port == other.port &&
               std::equal(address.begin(), address.begin() + static_cast<long>(address_size), other.address.begin());
    }
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& storage) {
    Endpoint e;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        std::memcpy(e.address.data(), &in.sin_addr, 4);
        e.address_size = 4;
        e.port = ntohs(in.sin_port);
        return e;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(e.address.data(), &in6.sin6_addr, 16);
        e.address_size = 16;
        e.port = ntohs(in6.sin6_port);
        return e;
    }
    return std::nullopt;
}

bool is_v4_mapped(const Endpoint& e) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return e.address_size == 16 && std::memcmp(e.address.data(), kPrefix, 12) == 0;
}

Endpoint to_v4(const Endpoint& mapped) {
    Endpoint e;
    std::memcpy(e.address.data(), mapped.address.data() + 12, 4);
    e.address_size = 4;
    e.port = mapped.port;
    return e;
}

Endpoint to_v4_mapped(const Endpoint& v4) {
    Endpoint e;
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, v4.address.data(), 4);
    e.address_size = 16;
    e.port = v4.port;
    return e;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit word
// of the address as it lies in memory, so storing the parsed words natively restores the bytes.
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    const std::string_view port_hex = text.substr(colon + 1);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    Endpoint e;
    e.address_size = hex.size() / 2;
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = 0;
        const char* begin = hex.data() + word * 8;
        const auto [ptr, ec] = std::from_chars(begin, begin + 8, value, 16);
        if (ec != std::errc() || ptr != begin + 8) return std::nullopt;
        std::memcpy(e.address.data() + word * 4, &value, 4);
    }
    unsigned port = 0;
    const auto [ptr, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
    if (ec != std::errc() || ptr != port_hex.data() + port_hex.size() || port > 0xffff) return std::nullopt;
    e.port = static_cast<std::uint16_t>(port);
    return e;
}

// Looks for the socket whose local end is `from` and remote end is `to`; answers its owner when
// a process still holds it (a socket without an inode is orphaned).
std::optional<uid_t> find_socket_owner(const char* table, const Endpoint& from, const Endpoint& to) {
    std::ifstream in(table);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::string_view fields[10];
        std::size_t count = 0;
        std::string_view rest(line);
        while (count < 10) {
            const auto start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto end = rest.find(' ');
            fields[count++] = rest.substr(0, end);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        if (count < 10) continue;
        const auto local = parse_table_endpoint(fields[1]);
        if (!local || !(*local == from)) continue;
        const auto remote = parse_table_endpoint(fields[2]);
        if (!remote || !(*remote == to)) continue;
        const auto uid = parse_uint(fields[7]);
        const auto inode = parse_uint(fields[9]);
        if (!uid || !inode || *inode == 0) continue;
        return static_cast<uid_t>(*uid);
    }
    return std::nullopt;
}

// The owner (uid) of the local process socket at the other end of an accepted loopback
// connection, read from the kernel's socket tables; none when no live socket matches.
// `peer` and `local` are the accepted socket's remote and local addresses.
std::optional<uid_t> loopback_peer_uid(const sockaddr_storage& peer, const sockaddr_storage& local) {
    const auto from = endpoint_of(peer);
    const auto to = endpoint_of(local);
    if (!from || !to || from->address_size != to->address_size) return std::nullopt;
    if (from->address_size == 4) {
        if (auto uid = find_socket_owner("/proc/net/tcp", *from, *to)) return uid;
        // A client on an IPv6 socket reaches an IPv4 listener through a v4-mapped address.
        return find_socket_owner("/proc/net/tcp6", to_v4_mapped(*from), to_v4_mapped(*to));
    }
    if (auto uid = find_socket_owner("/proc/net/tcp6", *from, *to)) return uid;
    if (is_v4_mapped(*from) && is_v4_mapped(*to)) return find_socket_owner("/proc/net/tcp", to_v4(*from), to_v4(*to));
    return std::nullopt;
}

}  // namespace

// Whether the process at the other end of the connection runs as our own user.
bool peer_is_own_user(int fd) {
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
    const auto owner = loopback_peer_uid(peer, local);
    return owner && *owner == ::geteuid();
}

}  // namespace kivo
