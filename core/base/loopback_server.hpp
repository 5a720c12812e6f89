// The accept side shared by our loopback HTTP servers (the segment store, the shell's media
// server): a listener on 127.0.0.1, and an accept loop that lets only processes of our own user
// in, keeps at most a given number of connections, backs off while the process is out of
// descriptors or threads, and never lets an exception out (it runs on a detached thread, where
// one would end the program).
//
// The accepting thread only accepts: who is at the other end is found by a few checker threads
// beside it (one query to the kernel for that one socket, see loopback_peer.hpp), so a lookup
// never holds the next accept, and a connection of another user is closed as soon as it is known,
// unread and unanswered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/loopback_peer.hpp"
#include "core/base/process.hpp"
#include "core/base/result.hpp"

namespace kivo {

// A listening socket on 127.0.0.1 at a port the system picks: address reuse, close-on-exec.
struct LoopbackListener {
    UniqueFd socket;
    std::uint16_t port = 0;
};
Result<LoopbackListener> loopback_listen(int backlog);

// Connects to our own listener and checks that the connection is recognised as ours. Where the
// kernel's socket tables cannot be read every client would be refused, so a server that gets an
// error here does not start. The accepted test connection is closed.
Status check_loopback_peer_lookup(int listener, std::uint16_t port);

struct AcceptOptions {
    // Most connections served at once; 0 for no limit. A connection of our own user beyond it is
    // answered `refusal` (best effort, never waiting) and closed.
    std::size_t max_connections = 0;
    std::string refusal;
    // The pause after a failed accept or a thread that could not be made (out of descriptors,
    // threads or memory), so a lasting shortage does not spin a core.
    std::chrono::milliseconds back_off{50};
    // Room beyond `max_connections` kept for the peers `keeps_room_for` picks (the server's own
    // children, say): only they are let in once the others have filled the cap, up to
    // max_connections + reserved_connections.
    std::size_t reserved_connections = 0;
    std::function<bool(const LoopbackPeer&)> keeps_room_for;
    // Finds the other end of an accepted connection; lookup_loopback_peer when empty (tests slow
    // it down). A lookup short of descriptors is made again after `back_off`, as a failed accept.
    std::function<PeerLookup(int fd)> find_peer;
};

// Serves one accepted connection on its own thread; the descriptor is closed when it returns.
// Exceptions it throws are swallowed.
using ConnectionServer = std::function<void(UniqueFd connection)>;

// Thread body: accepts on `listener` until `stop` is set (seen after the next accept returns, so
// whoever sets it pokes the listener, see loopback_poke). A connection from another user's
// process is closed unread, before it costs a thread of its own.
void loopback_accept_loop(UniqueFd listener, std::shared_ptr<const std::atomic<bool>> stop, AcceptOptions options,
                          ConnectionServer serve);

// Connects to 127.0.0.1:port, waiting at most `limit`, and closes the connection at once: wakes
// an accept loop so it sees its stop flag.
void loopback_poke(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace kivo
