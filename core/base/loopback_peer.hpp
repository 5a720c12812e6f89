// The owner of a loopback connection: our loopback servers serve only processes of our own user.
#pragma once

#include <optional>

#include <sys/socket.h>
#include <sys/types.h>

namespace kivo {

// The owner (uid) of the local process socket at the other end of an accepted loopback
// connection, read from the kernel's socket tables; none when no live socket matches.
// `peer` and `local` are the accepted socket's remote and local addresses.
std::optional<uid_t> loopback_peer_uid(const sockaddr_storage& peer, const sockaddr_storage& local);

// Whether the process at the other end of the connected socket runs as our own user.
bool peer_is_own_user(int fd);

}  // namespace kivo
