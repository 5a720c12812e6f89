// The in-memory segment store: FFmpeg uploads its one-second segments and the segment list over
// loopback HTTP, later FFmpeg runs and the program read the segments back.
//
// The store id in every path is the store's only key, so it is drawn fresh from the kernel's
// CSPRNG and never logged; connections from processes of other users are closed unread.
//
// It follows the rules of all our loopback servers (core/base/loopback_server.hpp), with limits of
// its own (StoreLimits): at most `max_connections` connections of our own user at once, a refused
// one answered 503 and closed at once; beyond that cap `reserved_for_children` more, kept for our
// own child processes only (FFmpeg, whose uploads are the store's reason to exist, and whose
// connections are never refused for room while others fill it). A connection must complete its
// first request's head within `head_time` of its start, or it is closed; a connection that sends
// nothing, or takes no bytes, for `idle_time` is closed. A connection that has shown the store's
// key has no fixed whole life: FFmpeg keeps the segment list's upload open for the whole session.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/guarded.hpp"
#include "core/base/process.hpp"
#include "core/base/result.hpp"

namespace kivo {

// The largest segment that is kept; a bigger upload is read and answered but not stored.
inline constexpr std::uint64_t kMaxStoredSegmentBytes = 536870912;
// The read buffer of a connection and the piece size of body copies.
inline constexpr std::size_t kStoreReadBuffer = 65536;
// Longest request, header, chunk-size or trailer line a connection accepts (CR LF included),
// and the most header lines of one request; beyond either the connection is closed.
inline constexpr std::size_t kStoreMaxLineBytes = 8192;
inline constexpr std::size_t kStoreMaxHeaderLines = 128;

// The bytes of one segment in memory of their own, mapped from the system: a segment grows by
// remapping (no copying) while it arrives, and its pages go straight back to the system when it
// is freed. A rolling buffer of many-megabyte segments allocated from the C heap instead leaves
// the heap fragmented, holding far more memory than the segments it keeps.
class SegmentBuffer {
public:
    SegmentBuffer() = default;
    explicit SegmentBuffer(std::string_view bytes);  // a copy; empty when memory ran out
    SegmentBuffer(SegmentBuffer&& other) noexcept;
    SegmentBuffer& operator=(SegmentBuffer&& other) noexcept;
    SegmentBuffer(const SegmentBuffer&) = delete;
    SegmentBuffer& operator=(const SegmentBuffer&) = delete;
    ~SegmentBuffer();

    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data_, size_}; }
    // Bytes of memory taken (whole pages).
    std::size_t capacity() const noexcept { return capacity_; }

    // Appends, growing the mapping; false when the system has no memory for it.
    bool append(std::string_view bytes);
    // Gives back the pages beyond the size.
    void shrink_to_fit();

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Stored segment bytes: shared and immutable, alive while the map or any reader holds them.
using SegmentBytes = std::shared_ptr<const SegmentBuffer>;

struct StoreNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using SegmentMap = std::unordered_map<std::string, SegmentBytes, StoreNameHash, std::equal_to<>>;

struct MemStore {
    // The bytes of "segments.csv" received so far, in arrival order; only appended to.
    Guarded<std::string> segment_list;
    // Segment name (exact bytes) to its stored bytes.
    Guarded<SegmentMap> segments;
    // Uploads of the list begun so far, and those still open. FFmpeg keeps one open for the whole
    // session and ends it as it quits, after its last line.
    std::atomic<std::uint32_t> list_uploads_begun{0};
    std::atomic<std::uint32_t> list_uploads_open{0};
    // Segment body bytes received by all connections (counted also when not kept).
    std::atomic<std::uint64_t> received_bytes{0};
    // Connections accepted so far (a sign that FFmpeg is alive before its first bytes arrive).
    std::atomic<std::uint64_t> connections{0};
    // Set once by memstore_shutdown; only the accept loop looks at it.
    std::atomic<bool> stop{false};
    // Counts arrivals (the first segment bytes, each stored segment, each piece of the list) and
    // wakes those waiting for one, so nobody polls for FFmpeg's next upload.
    Guarded<std::uint64_t> arrivals;
    std::condition_variable arrived;
};

// The session's in-memory storage record. Dropping it shuts the store down.
struct MemStorage {
    std::string store_id;
    std::shared_ptr<MemStore> store;
    std::uint16_t port = 0;

    MemStorage() = default;
    MemStorage(std::string store_id_, std::shared_ptr<MemStore> store_, std::uint16_t port_)
        : store_id(std::move(store_id_)), store(std::move(store_)), port(port_) {}
    MemStorage(MemStorage&& other) noexcept;
    MemStorage& operator=(MemStorage&& other) noexcept;
    MemStorage(const MemStorage&) = delete;
    MemStorage& operator=(const MemStorage&) = delete;
    ~MemStorage();
};

// "http://127.0.0.1:{port}/{store id}/{name}".
std::string memstore_url(std::uint16_t port, std::string_view store_id, std::string_view name);

struct StoreLimits {
    // FFmpeg keeps two or three connections per capture (the list, the segment being uploaded, a
    // persistent one) and each save reads with one or two; 256 is far above all of them together.
    std::size_t max_connections = 256;
    std::size_t reserved_for_children = 64;
    std::chrono::milliseconds head_time{10000};
    // FFmpeg writes a segment and a list line every second while it captures.
    std::chrono::milliseconds idle_time{60000};
};

// What an accepted connection's thread is handed; it owns all of it.
struct StoreConnection {
    UniqueFd socket;
    std::string prefix;
    std::shared_ptr<MemStore> store;
    StoreLimits limits{};
};
// Serves requests on one connection until it ends, then closes it. Nothing is logged. The
// accept loop has checked the peer.
void memstore_serve_connection(StoreConnection connection);

// Creates a store with a new id, binds its listener and starts the accept loop on its own
// detached thread.
Result<MemStorage> memstore_start(StoreLimits limits = {});

// The stored bytes of a segment, or none.
SegmentBytes memstore_get(const MemStore& store, std::string_view name);
// Counts one arrival and wakes the waiters.
void memstore_note_arrival(MemStore& store);
// The arrivals counted so far.
std::uint64_t memstore_arrivals(MemStore& store);
// Waits until more than `seen` arrivals were counted or `until` has passed.
void memstore_wait_arrival(MemStore& store, std::uint64_t seen, std::chrono::steady_clock::time_point until);

// True once FFmpeg's list upload has begun and ended (cleanly or not): the list gets no more
// lines. Answers the length of the list's complete lines meanwhile.
bool memstore_list_ended(MemStore& store, std::uint64_t& complete_bytes);

// Removes one segment from the map (readers holding its bytes keep them).
void memstore_remove(MemStore& store, std::string_view name);

}  // namespace kivo
