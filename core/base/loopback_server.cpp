#include "core/base/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/loopback_peer.hpp"

namespace kivo {

Result<LoopbackListener> loopback_listen(int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return AppError::io_errno(errno);
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return AppError::io_errno(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return AppError::io_errno(errno);
    if (::listen(fd.get(), backlog) != 0) return AppError::io_errno(errno);
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return AppError::io_errno(errno);
    LoopbackListener listener;
    listener.socket = std::move(fd);
    listener.port = ntohs(addr.sin_port);
    return listener;
}

Status check_loopback_peer_lookup(int listener, std::uint16_t port) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid()) return AppError::io_errno(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return AppError::io_errno(errno);
    UniqueFd accepted;
    while (!accepted.valid()) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return AppError::io_errno(errno);
        accepted.reset(fd);
    }
    if (!peer_is_own_user(accepted.get()))
        return AppError::io_custom(IoKind::Other, "The owner of a loopback connection cannot be found.");
    return ok_status();
}

namespace {

// Gives its slot back when the connection's thread ends (or when the thread was never made).
struct Slot {
    std::shared_ptr<std::atomic<std::size_t>> live;
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> live_) : live(std::move(live_)) {}
    Slot(Slot&& other) noexcept = default;
    Slot(const Slot&) = delete;
    ~Slot() {
        if (live) live->fetch_sub(1);
    }
};

void serve_guarded(const ConnectionServer& serve, UniqueFd connection) {
    try {
        serve(std::move(connection));
    } catch (...) {
        // The connection ends; the program goes on.
    }
}

}  // namespace

namespace {

// Accepted connections waiting for their peer check, shared by the accepting thread and the
// checkers.
struct CheckQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<UniqueFd> waiting;
    bool closing = false;
};

// Accepted connections waiting at most this many for a check; the accepting thread waits for room
// beyond it (the kernel's backlog holds the next ones meanwhile).
constexpr std::size_t kMaxWaitingChecks = 1024;
// Lookups run at once; one is plenty while the kernel answers each query, more let an own
// connection pass beside a lookup that takes long.
constexpr int kCheckers = 3;

}  // namespace

void loopback_accept_loop(UniqueFd listener, std::shared_ptr<const std::atomic<bool>> stop, AcceptOptions options,
                          ConnectionServer serve) {
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    auto shared_serve = std::make_shared<const ConnectionServer>(std::move(serve));
    if (!options.find_peer) options.find_peer = [](int fd) { return lookup_loopback_peer(fd); };
    const auto back_off = [&] {
        if (!stop->load()) std::this_thread::sleep_for(options.back_off);
    };
    const uid_t own_user = ::geteuid();

    // Hands the connection on, refuses or drops it.
    const auto check_one = [&](UniqueFd connection) {
        auto lookup = options.find_peer(connection.get());
        // Out of descriptors the lookup learnt nothing: the connection waits, as one in the
        // backlog does while accepting fails, and is checked once there are descriptors again.
        while (lookup.short_of_descriptors) {
            if (stop->load()) return;
            back_off();
            lookup = options.find_peer(connection.get());
        }
        const auto& peer = lookup.peer;
        // Another user's process gets nothing, not even an answer that tells it what is here.
        if (!peer || peer->uid != own_user) return;
        const std::size_t before = live->fetch_add(1);
        Slot slot(live);
        const bool room = options.max_connections == 0 || before < options.max_connections ||
                          (before < options.max_connections + options.reserved_connections && options.keeps_room_for &&
                           options.keeps_room_for(*peer));
        if (!room) {
            if (!options.refusal.empty())
                (void)::send(connection.get(), options.refusal.data(), options.refusal.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            return;
        }
        // When no thread can be made the lambda, and with it the connection and its slot, goes
        // at once: the connection is closed.
        std::thread([slot = std::move(slot), shared_serve, connection = std::move(connection)]() mutable {
            serve_guarded(*shared_serve, std::move(connection));
        }).detach();
    };

    CheckQueue queue;
    const auto checker = [&] {
        while (true) {
            UniqueFd connection;
            {
                std::unique_lock lock(queue.mutex);
                queue.changed.wait(lock, [&] { return queue.closing || !queue.waiting.empty(); });
                if (queue.waiting.empty()) return;
                connection = std::move(queue.waiting.front());
                queue.waiting.pop_front();
                if (queue.closing) continue;  // closed unchecked while the loop ends
            }
            queue.changed.notify_all();  // room for the accepting thread
            try {
                check_one(std::move(connection));
            } catch (...) {
                // No thread or no memory for this connection: it is closed; pause as for a
                // failed accept.
                back_off();
            }
        }
    };
    std::vector<std::thread> checkers;
    for (int i = 0; i < kCheckers; ++i) {
        try {
            checkers.emplace_back(checker);
        } catch (...) {
            break;  // fewer checkers: slower under a flood, still correct
        }
    }

    // One accepted connection queued for its check or dropped; false once the loop is to end.
    const auto accept_one = [&]() -> bool {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors (EMFILE, ENFILE) or memory the accept fails at once for as long
            // as the shortage lasts, and the connection waits in the backlog meanwhile.
            if (errno != EINTR && errno != ECONNABORTED) back_off();
            return true;
        }
        UniqueFd connection(fd);
        if (stop->load()) return false;
        if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return true;
        if (checkers.empty()) {
            check_one(std::move(connection));
            return true;
        }
        std::unique_lock lock(queue.mutex);
        queue.changed.wait(lock, [&] { return queue.waiting.size() < kMaxWaitingChecks; });
        queue.waiting.push_back(std::move(connection));
        lock.unlock();
        queue.changed.notify_all();
        return true;
    };
    while (!stop->load()) {
        try {
            if (!accept_one()) break;
        } catch (...) {
            // No thread or no memory for this connection; pause as for a failed accept.
            back_off();
        }
    }
    {
        std::lock_guard lock(queue.mutex);
        queue.closing = true;
    }
    queue.changed.notify_all();
    for (auto& thread : checkers) thread.join();
    // The listener goes with this frame.
}

void loopback_poke(std::uint16_t port, std::chrono::milliseconds limit) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
    if (errno != EINPROGRESS) return;
    pollfd p{fd.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(limit.count()));
}

}  // namespace kivo
