/*
 * Keeps captured segments in anonymous memory mappings and runs the loopback listener through
 * which they are uploaded and read. `memstore_start` draws an id, binds a port and hands the
 * socket to a detached accept thread, which serves each connection under the path prefix made from
 * that id. Everything meets in one `MemStore`, held by shared pointers, so threads still running
 * after `memstore_shutdown` keep valid memory. Waiters read the arrival count, look at the store,
 * then sleep until the count moves.
 */
#include "core/buffer/memstore.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/loopback_server.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/memstore_internal.hpp"

namespace kivo {

// ---------------------------------------------------------------------------------------------
// Segment buffers

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192, while 8192 and 0 stay as they
// are.
std::size_t round_to_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

}  // namespace

// A first append maps at least 1 MiB, so the constructor trims the mapping to the pages the copy
// really uses.
SegmentBuffer::SegmentBuffer(std::string_view bytes) {
    if (!append(bytes)) return;
    shrink_to_fit();
}

// The source is left with a null pointer and zero sizes, so its destructor does not unmap memory
// that now belongs to this buffer.
SegmentBuffer::SegmentBuffer(SegmentBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SegmentBuffer& SegmentBuffer::operator=(SegmentBuffer&& other) noexcept {
    if (this != &other) {
        // Unmapping goes by `capacity_`, not `size_`: the whole mapping has to go, including pages
        // never written.
        if (data_) ::munmap(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SegmentBuffer::~SegmentBuffer() {
    if (data_) ::munmap(data_, capacity_);
}

// A failed growth leaves the old bytes, size and mapping untouched. A successful one may move the
// mapping, so pointers and views taken earlier must not be used after an append. For example, a
// full 1 MiB buffer given 64 KiB more grows to 2 MiB.
bool SegmentBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (size_ + bytes.size() > capacity_) {
        // Doubling keeps the number of remaps small; untouched pages take no memory.
        const std::size_t wanted =
            round_to_pages(std::max(size_ + bytes.size(), std::max<std::size_t>(capacity_ * 2, 1 << 20)));
        void* grown = data_ ? ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                            : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED) return false;
        // Children (FFmpeg, ffprobe) never need the buffer; without this every fork copies the
        // page tables of gigabytes of segments. The mark stays with the mapping through mremap.
        if (!data_) ::madvise(grown, wanted, MADV_DONTFORK);
        data_ = static_cast<char*>(grown);
        capacity_ = wanted;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

// With 4096-byte pages, 1,500,000 bytes in a 2 MiB mapping keep 367 pages (1,503,232 bytes) and
// the tail is unmapped. An empty buffer gives up its mapping altogether, and a later append starts
// a new one.
void SegmentBuffer::shrink_to_fit() {
    if (!data_) return;
    if (size_ == 0) {
        ::munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
        return;
    }
    const std::size_t wanted = round_to_pages(size_);
    // The capacity drops only if the unmap succeeded, because later remaps and the destructor rely
    // on it matching the real mapping.
    if (wanted < capacity_ && ::munmap(data_ + wanted, capacity_ - wanted) == 0) capacity_ = wanted;
}

// ---------------------------------------------------------------------------------------------
// Storage record, ids and URLs

MemStorage::MemStorage(MemStorage&& other) noexcept
    : store_id(std::move(other.store_id)), store(std::move(other.store)), port(other.port) {
    other.store.reset();
}

MemStorage& MemStorage::operator=(MemStorage&& other) noexcept {
    if (this != &other) {
        // The store being replaced is shut down first; otherwise its detached accept thread would
        // go on running with nobody left to stop it.
        if (store) memstore_shutdown(*this);
        store_id = std::move(other.store_id);
        store = std::move(other.store);
        port = other.port;
        other.store.reset();
    }
    return *this;
}

MemStorage::~MemStorage() {
    if (store) memstore_shutdown(*this);
}

// The id is a ULID: 6 bytes of milliseconds since the epoch, then 10 random bytes, written in
// lower case. Without random bytes the call fails rather than answer a guessable id.
Result<std::string> new_store_id() {
    Ulid id;
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Most significant byte first: byte 0 takes the shift by 40, byte 5 the shift by 0.
    for (int i = 0; i < 6; ++i) id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    if (!random_bytes(id.bytes.data() + 6, 10))
        return AppError::io_custom(IoKind::Other, "The system's random number source is not available.");
    return ascii_lower(id.to_string());
}

// The closing slash makes the prefix end at the whole id, so a longer id that merely begins the
// same does not match.
std::string memstore_path_prefix(std::string_view store_id) { return fmt::format("/{}/", store_id); }

std::string memstore_url(std::uint16_t port, std::string_view store_id, std::string_view name) {
    return fmt::format("http://127.0.0.1:{}/{}/{}", port, store_id, name);
}

// ---------------------------------------------------------------------------------------------
// Map access

SegmentBytes memstore_get(const MemStore& store, std::string_view name) {
    // The lock covers just the lookup and the copy of the shared pointer; the caller then reads
    // the bytes unlocked, even if the segment is removed meanwhile.
    const auto locked = store.segments.lock();
    const auto it = locked->find(name);
    return it == locked->end() ? nullptr : it->second;
}

// The count changes under the same lock the waiters use for their test, so a wake-up cannot slip
// in between a waiter's test and its sleep.
void memstore_note_arrival(MemStore& store) {
    {
        auto count = store.arrivals.lock();
        ++*count;
    }
    store.arrived.notify_all();
}

std::uint64_t memstore_arrivals(MemStore& store) { return *store.arrivals.lock(); }

// Take `seen` from `memstore_arrivals` before examining the store: an arrival in between then
// makes the wait return at once. A timeout is not reported, so callers have to look again
// themselves.
void memstore_wait_arrival(MemStore& store, std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    auto count = store.arrivals.lock();
    store.arrived.wait_until(count.unique_lock(), until, [&] { return *count != seen; });
}

// `complete_bytes` is set whatever the answer is. For a list "a,0\nb,1\nc" it is 8: the last line
// feed is at index 7, and the unfinished "c" is left out.
bool memstore_list_ended(MemStore& store, std::uint64_t& complete_bytes) {
    // Read before the list: an upload that ended has appended all it ever will.
    const bool ended = store.list_uploads_begun.load() != 0 && store.list_uploads_open.load() == 0;
    const auto list = store.segment_list.lock();
    const auto last_lf = list->rfind('\n');
    complete_bytes = last_lf == std::string::npos ? 0 : last_lf + 1;
    return ended;
}

void memstore_remove(MemStore& store, std::string_view name) {
    // Declared before the lock, so it is destroyed after it; unmapping a large segment then does
    // not hold up other users of the map.
    SegmentBytes dropped;  // freed after the lock is released
    auto locked = store.segments.lock();
    const auto it = locked->find(name);
    if (it == locked->end()) return;
    dropped = std::move(it->second);
    locked->erase(it);
}

// ---------------------------------------------------------------------------------------------
// Listener, accept loop, shutdown

namespace {

// The listening socket: 127.0.0.1, a port the system picks, address reuse, backlog 128,
// close-on-exec. Answers the socket and its port.
struct StoreListener {
    UniqueFd socket;
    std::uint16_t port = 0;
};

Result<StoreListener> memstore_listen() {
    KIVO_ASSIGN_OR_RETURN(LoopbackListener listener, loopback_listen(128));
    StoreListener out;
    out.socket = std::move(listener.socket);
    out.port = listener.port;
    return out;
}

// Thread body: accepts connections until the store is stopped, one detached thread each; only
// processes of our own user are served (the loopback accept loop's rules), room kept for our own
// children.
void memstore_accept_loop(UniqueFd listener, std::string prefix, std::shared_ptr<MemStore> store, StoreLimits limits) {
    // This pointer leads to the stop flag but shares ownership of the whole store, so the flag
    // stays valid for as long as the accept loop reads it.
    std::shared_ptr<const std::atomic<bool>> stop(store, &store->stop);
    AcceptOptions options;
    options.max_connections = limits.max_connections;
    options.refusal = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    options.reserved_connections = limits.reserved_for_children;
    options.keeps_room_for = [](const LoopbackPeer& peer) { return socket_held_by_child(peer.socket_inode); };
    loopback_accept_loop(std::move(listener), std::move(stop), std::move(options),
                         [prefix = std::move(prefix), store, limits](UniqueFd connection) {
                             // Counted before serving begins, so the connection shows even while
                             // it has sent nothing.
                             store->connections.fetch_add(1);
                             // Each connection gets its own copy of the prefix and its own share
                             // of the store, as its thread may outlive the accept loop.
                             memstore_serve_connection(StoreConnection{std::move(connection), prefix, store, limits});
                         });
}

}  // namespace

// The flag is set before the poke, so an accept loop woken by it finds the stop already requested.
// Connections being served are not ended here, and readers holding a segment keep its bytes.
void memstore_shutdown(const MemStorage& storage) {
    if (!storage.store) return;
    storage.store->stop.store(true);
    loopback_poke(storage.port, std::chrono::milliseconds(200));
    SegmentMap dropped;  // the bytes are freed after the lock is released
    {
        auto map = storage.store->segments.lock();
        dropped.swap(*map);
    }
}

// The thread starts last, so a failure in any earlier step returns with nothing running to stop.
Result<MemStorage> memstore_start(StoreLimits limits) {
    KIVO_ASSIGN_OR_RETURN(std::string store_id, new_store_id());
    KIVO_ASSIGN_OR_RETURN(StoreListener listener, memstore_listen());
    KIVO_TRY(check_loopback_peer_lookup(listener.socket.get(), listener.port));
    auto store = std::make_shared<MemStore>();
    // Copied out for the record, which needs the port later to wake the accept loop at shutdown.
    const std::uint16_t port = listener.port;
    // `std::thread` reports a refused thread by throwing; it is turned into an error result here
    // like the other failures.
    try {
        std::thread(memstore_accept_loop, std::move(listener.socket), memstore_path_prefix(store_id), store, limits)
            .detach();
    } catch (const std::system_error& error) {
        return AppError::io_errno(error.code().value());
    }
    return MemStorage(std::move(store_id), std::move(store), port);
}

}  // namespace kivo
