// Which local user owns the other end of a loopback TCP connection. The kernel is asked for that
// one socket over NETLINK_SOCK_DIAG (an exact inet_diag lookup by addresses and ports, which
// answers its owner and inode); only where that query is not available are the kernel's socket
// tables (/proc/net/tcp and tcp6) read, which costs a pass over every TCP socket of the machine.
#include "core/base/loopback_peer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/base/process.hpp"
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

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Looks for the socket whose local end is `from` and remote end is `to`; answers its owner when
// a process still holds it (a socket without an inode is orphaned). `short_of` is set when the
// table could not be opened for want of a descriptor.
std::optional<LoopbackPeer> find_socket_owner(const char* table, const Endpoint& from, const Endpoint& to,
                                              bool& short_of) {
    std::ifstream in;
    errno = 0;
    in.open(table);
    if (!in) {
        short_of = short_of || out_of_descriptors(errno);
        return std::nullopt;
    }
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
        return LoopbackPeer{static_cast<uid_t>(*uid), *inode};
    }
    return std::nullopt;
}

enum class Diag { Found, Missing, Unavailable, OutOfDescriptors };

// Asks the kernel for the one TCP socket of `family` whose local end is `from` and remote end is
// `to` (an exact lookup, not a dump). Missing also stands for "no handler for this family" (the
// kernel answers ENOENT for both), which is why the first lookup of the process settles, with a
// socket known to exist, whether the query works here at all.
Diag diag_socket_owner(int family, const Endpoint& from, const Endpoint& to, LoopbackPeer& out) {
    UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.valid()) return out_of_descriptors(errno) ? Diag::OutOfDescriptors : Diag::Unavailable;
    const timeval limit{2, 0};  // the kernel answers at once; only against a hang
    ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(from.port);
    message.request.id.idiag_dport = htons(to.port);
    std::memcpy(message.request.id.idiag_src, from.address.data(), from.address_size);
    std::memcpy(message.request.id.idiag_dst, to.address.data(), to.address_size);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return Diag::Unavailable;
    alignas(nlmsghdr) char buffer[8192];
    while (true) {
        sockaddr_nl sender{};
        socklen_t sender_len = sizeof sender;
        const ssize_t n =
            ::recvfrom(nl.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Diag::Unavailable;
        if (sender.nl_pid != 0) continue;  // only the kernel's answer counts
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != 1) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::Unavailable;
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                return error->error == -ENOENT ? Diag::Missing : Diag::Unavailable;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (found->id.idiag_sport != htons(from.port) || found->id.idiag_dport != htons(to.port)) continue;
            // A socket no process holds any more (orphaned) has no inode.
            if (found->idiag_inode == 0) return Diag::Missing;
            out = LoopbackPeer{static_cast<uid_t>(found->idiag_uid), found->idiag_inode};
            return Diag::Found;
        }
    }
}

// How owners are looked up in this process: settled by the first lookup that finds a socket.
enum class Way : int { Unknown, Netlink, Tables };
std::atomic<Way> g_way{Way::Unknown};

std::optional<LoopbackPeer> table_owner(const Endpoint& from, const Endpoint& to, bool& short_of) {
    if (from.address_size == 4) {
        if (auto found = find_socket_owner("/proc/net/tcp", from, to, short_of)) return found;
        // A client on an IPv6 socket reaches an IPv4 listener through a v4-mapped address.
        return find_socket_owner("/proc/net/tcp6", to_v4_mapped(from), to_v4_mapped(to), short_of);
    }
    if (auto found = find_socket_owner("/proc/net/tcp6", from, to, short_of)) return found;
    if (is_v4_mapped(from) && is_v4_mapped(to))
        return find_socket_owner("/proc/net/tcp", to_v4(from), to_v4(to), short_of);
    return std::nullopt;
}

// The owner of the local process socket at the other end of an accepted loopback connection;
// none when no live socket matches. `peer` and `local` are the accepted socket's remote and local
// addresses.
PeerLookup loopback_peer_of(const sockaddr_storage& peer, const sockaddr_storage& local) {
    const auto from = endpoint_of(peer);
    const auto to = endpoint_of(local);
    if (!from || !to || from->address_size != to->address_size) return {};
    const Way way = g_way.load(std::memory_order_relaxed);
    if (way != Way::Tables) {
        LoopbackPeer found{};
        // The kernel finds a v6 client of a v4 listener (v4-mapped) by the v4 addresses too.
        const int family = from->address_size == 4 ? AF_INET : AF_INET6;
        const Diag answer = diag_socket_owner(family, *from, *to, found);
        if (answer == Diag::Found) {
            g_way.store(Way::Netlink, std::memory_order_relaxed);
            return {found, false};
        }
        // No descriptor for the query: the tables would need one too.
        if (answer == Diag::OutOfDescriptors) return {std::nullopt, true};
        // Once the query has worked, a missing socket is missing: a peer that is gone by now
        // must not send every later lookup to the tables.
        if (answer == Diag::Missing && way == Way::Netlink) return {};
    }
    bool short_of = false;
    auto found = table_owner(*from, *to, short_of);
    if (found && way == Way::Unknown) g_way.store(Way::Tables, std::memory_order_relaxed);
    return {found, !found && short_of};
}

}  // namespace

PeerLookup lookup_loopback_peer(int fd) {
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return {};
    return loopback_peer_of(peer, local);
}

std::optional<LoopbackPeer> loopback_peer(int fd) { return lookup_loopback_peer(fd).peer; }

bool peer_is_own_user(int fd) {
    const auto owner = loopback_peer(fd);
    return owner && owner->uid == ::geteuid();
}

bool loopback_peer_reads_tables() { return g_way.load(std::memory_order_relaxed) == Way::Tables; }

bool socket_held_by_child(std::uint64_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    // Every thread's children: a child belongs to the thread that made it.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (std::string pid; children >> pid;) {
            if (!parse_uint(pid)) continue;
            const std::string fds = "/proc/" + pid + "/fd";
            DIR* dir = ::opendir(fds.c_str());
            if (!dir) continue;
            bool held = false;
            while (const dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] == '.') continue;
                char target[64];
                const std::string link = fds + "/" + entry->d_name;
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
                if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
                    held = true;
                    break;
                }
            }
            ::closedir(dir);
            if (held) return true;
        }
    }
    return false;
}

}  // namespace kivo
