// The owner of a loopback connection: our loopback servers serve only processes of our own user.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kivo {

// The other end of a loopback TCP connection: its socket's owner and inode.
struct LoopbackPeer {
    uid_t uid = 0;
    std::uint64_t socket_inode = 0;
};

// What one owner lookup learnt: the owner, or none when no process holds the other end any more.
// A lookup needs a descriptor of its own (the netlink socket, or a socket table); when the process
// has none left (EMFILE, ENFILE) it learns nothing, which is no answer about the peer: the lookup
// is to be made again once the shortage has passed.
struct PeerLookup {
    std::optional<LoopbackPeer> peer;
    bool short_of_descriptors = false;
};

// Finds the other end of the connected socket (a loopback TCP connection accepted by us) by
// asking the kernel for that one socket.
PeerLookup lookup_loopback_peer(int fd);

// lookup_loopback_peer's owner; none also when the process was out of descriptors.
std::optional<LoopbackPeer> loopback_peer(int fd);

// Whether the process at the other end of the connected socket runs as our own user.
bool peer_is_own_user(int fd);

// Whether lookups read the kernel's whole socket tables because the one-socket query is not
// available here (settled by the first lookup that found a socket).
bool loopback_peer_reads_tables();

// Whether the socket with this inode is open in a child process of ours (FFmpeg, say).
bool socket_held_by_child(std::uint64_t inode);

}  // namespace kivo
