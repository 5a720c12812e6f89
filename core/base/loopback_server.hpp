// The accept side shared by our loopback HTTP servers (the segment store, the shell's media
// server): a listener on 127.0.0.1, and an accept loop that lets only processes of our own user
// in, keeps at most a given number of connections, backs off while the process is out of
// descriptors or threads, and never lets an exception out (it runs on a detached thread, where
// one would end the program).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
};

// Serves one accepted connection on its own thread; the descriptor is closed when it returns.
// Exceptions it throws are swallowed.
using ConnectionServer = std::function<void(UniqueFd connection)>;

// Thread body: accepts on `listener` until `stop` is set (seen after the next accept returns, so
// whoever sets it pokes the listener, see loopback_poke). A connection from another user's
// process is closed unread, before it costs a thread.
void loopback_accept_loop(UniqueFd listener, std::shared_ptr<const std::atomic<bool>> stop, AcceptOptions options,
                          ConnectionServer serve);

// Connects to 127.0.0.1:port, waiting at most `limit`, and closes the connection at once: wakes
// an accept loop so it sees its stop flag.
void loopback_poke(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace kivo
