// The owner of a loopback connection: our loopback servers serve only processes of our own user.
#pragma once

#include <optional>

#include <sys/socket.h>
#include <sys/types.h>

namespace kivo {

// Whether the process at the other end of the connected socket runs as our own user.
bool peer_is_own_user(int fd);

}  // namespace kivo
