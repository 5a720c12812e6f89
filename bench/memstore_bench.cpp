// The in-memory segment store: how fast a buffered segment reaches a reader over loopback
// (against `cat` of the same bytes from tmpfs, measured in the same run) and how much memory
// the store takes beyond the bytes it holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/memstore_internal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSegmentBytes = 2 * 1000 * 1000;

// Failure ends the whole process, so callers use the descriptor without checking it.
kivo::UniqueFd connect_to(std::uint16_t port) {
    kivo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// The kernel may take only part of the data, so the loop moves on by what was accepted until
// nothing is left.
void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            std::perror("send");
            std::exit(1);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads one answer (head and a body of Content-Length bytes) into `buf`; answers the body size.
std::size_t read_answer(int fd, std::vector<char>& buf) {
    std::size_t have = 0;
    std::size_t head_end = std::string::npos;
    std::size_t body = 0;
    while (true) {
        if (have == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0) {
            std::fprintf(stderr, "connection ended early\n");
            std::exit(1);
        }
        have += static_cast<std::size_t>(n);
        // The head may arrive in pieces, so everything read so far is searched again until the
        // blank line turns up; after that `head_end` and `body` stay fixed.
        if (head_end == std::string::npos) {
            const std::string_view view(buf.data(), have);
            head_end = view.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            const auto at = view.find("Content-Length: ");
            // "Content-Length: " is 16 characters long, and the header has to be there in exactly
            // that spelling. The number ends at the carriage return after it.
            body = std::strtoull(buf.data() + at + 16, nullptr, 10);
        }
        // The 4 is the blank line's "\r\n\r\n". With `head_end` at 100 and a body of 2000000, the
        // answer is whole at 2000104 bytes.
        if (have >= head_end + 4 + body) return body;
    }
}

// Uploads like FFmpeg does: one chunked POST per segment, in 32 KiB chunks.
void upload(std::uint16_t port, const std::string& prefix, const std::string& name, const std::string& bytes) {
    auto fd = connect_to(port);
    std::string head = "POST " + prefix + name + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    send_all(fd.get(), head.data(), head.size());
    // A 2000000-byte segment goes out as 61 chunks of 32768 bytes (size line "8000", in hex) and a
    // last one of 1152 ("480").
    for (std::size_t at = 0; at < bytes.size(); at += 32768) {
        const std::size_t n = std::min<std::size_t>(32768, bytes.size() - at);
        char size_line[32];
        const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        send_all(fd.get(), size_line, static_cast<std::size_t>(len));
        send_all(fd.get(), bytes.data() + at, n);
        send_all(fd.get(), "\r\n", 2);
    }
    // The chunk of size zero ends the body; without it the store could not tell that the upload is
    // complete.
    send_all(fd.get(), "0\r\n\r\n", 5);
    std::vector<char> buf(4096);
    // Waiting for the answer keeps uploads one after another and lets a lost connection end the
    // run.
    read_answer(fd.get(), buf);
}

// Memory the stored segments take (whole pages) over their bytes.
double mapped_overhead(const kivo::MemStore& store) {
    // With 4096-byte pages a 2000000-byte segment takes 489 pages, 2002944 bytes, an overhead of
    // about 0.0015. The store must hold some bytes, or the division has no meaning.
    double bytes = 0, taken = 0;
    const auto map = store.segments.lock();
    for (const auto& [name, segment] : *map) {
        bytes += static_cast<double>(segment->size());
        taken += static_cast<double>(segment->capacity());
    }
    return (taken - bytes) / bytes;
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    // The first two fields of statm are the total and the resident size, both in pages, hence the
    // multiplication by the page size.
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Waits until the connection threads have stored everything and let go of their buffers.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

void print(const char* name, double value, const char* unit) { std::printf("%s: %.4f %s\n", name, value, unit); }

}  // namespace

int main() {
    auto started = kivo::memstore_start();
    if (!started) {
        std::fprintf(stderr, "store: %s\n", started.error().message().c_str());
        return 1;
    }
    kivo::MemStorage storage = std::move(started).value();
    const std::string prefix = kivo::memstore_path_prefix(storage.store_id);

    std::string segment(kSegmentBytes, '\0');
    kivo::random_bytes(segment.data(), segment.size());

    // --- memory (resident, whole process): a full buffer, then a rolling one (new in, oldest out)
    constexpr int kHeld = 150;
    // Taken once the source segment is filled, so its 2 MB are in the baseline and not charged to
    // the store. The large read buffer is made only after the last memory figure for the same
    // reason.
    const std::uint64_t rss_before = resident_bytes();
    char name[32];
    for (int i = 0; i < kHeld; ++i) {
        std::snprintf(name, sizeof name, "seg_%08d.ts", i);
        upload(storage.port, prefix, name, segment);
    }
    settle();
    const double held = static_cast<double>(kHeld) * kSegmentBytes;
    print("memstore_mapped_overhead", mapped_overhead(*storage.store), "ratio");
    // Growth beyond the 300 MB of segments, as a share of them: 303 MB of growth gives 0.01.
    print("memstore_rss_overhead_full", (static_cast<double>(resident_bytes() - rss_before) - held) / held, "ratio");
    // Segments 150 to 599 go in while 0 to 449 go out. Each upload comes before its removal, so
    // the store briefly holds 151, and it ends with 150 again, which is why `held` still fits
    // below.
    for (int i = kHeld; i < 4 * kHeld; ++i) {
        std::snprintf(name, sizeof name, "seg_%08d.ts", i);
        upload(storage.port, prefix, name, segment);
        std::snprintf(name, sizeof name, "seg_%08d.ts", i - kHeld);
        kivo::memstore_remove(*storage.store, name);
    }
    settle();
    print("memstore_rss_overhead_rolling", (static_cast<double>(resident_bytes() - rss_before) - held) / held, "ratio");

    // --- GET throughput against cat from tmpfs ------------------------------------------------
    constexpr int kRounds = 300;
    // 599 is 4 * kHeld - 1, the last segment uploaded and so still in the store; a change to
    // `kHeld` must be carried over to this name.
    const std::string get_head = "GET " + prefix + "seg_00000599.ts HTTP/1.1\r\n\r\n";
    // 4 MiB holds a whole segment and its head, so no regrowth falls inside the timed loops.
    std::vector<char> buf(1 << 22);
    double best_keep_alive = 0, best_new_connection = 0, best_cat = 0, best_cat_each = 0;
    const std::filesystem::path shm_file = "/dev/shm/kivo-bench-" + kivo::new_ulid_string() + ".ts";
    {
        // The inner block closes the stream, which flushes the file before any cat opens it.
        std::ofstream out(shm_file, std::ios::binary);
        out.write(segment.data(), static_cast<std::streamsize>(segment.size()));
    }
    // Decimal megabytes: 300 segments are 600 MB, so half a second gives 1200 MB/s.
    const auto mbps = [](std::uint64_t bytes, Clock::duration took) {
        return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
    };
    // All four ways run in each repeat and each keeps its best of three, which leaves out passes
    // slowed by other load.
    for (int repeat = 0; repeat < 3; ++repeat) {
        {  // one keep-alive connection, requests one after another
            // Connected before the clock starts, so this figure holds requests and transfer only.
            auto fd = connect_to(storage.port);
            std::uint64_t bytes = 0;
            const auto t0 = Clock::now();
            for (int i = 0; i < kRounds; ++i) {
                send_all(fd.get(), get_head.data(), get_head.size());
                bytes += read_answer(fd.get(), buf);
            }
            best_keep_alive = std::max(best_keep_alive, mbps(bytes, Clock::now() - t0));
        }
        {  // a new connection per segment, as each FFmpeg input does
            std::uint64_t bytes = 0;
            const auto t0 = Clock::now();
            for (int i = 0; i < kRounds / 3; ++i) {
                // Inside the timed loop, so the cost of connecting is part of each of the 100
                // segments.
                auto fd = connect_to(storage.port);
                send_all(fd.get(), get_head.data(), get_head.size());
                bytes += read_answer(fd.get(), buf);
            }
            best_new_connection = std::max(best_new_connection, mbps(bytes, Clock::now() - t0));
        }
        {  // cat of the same bytes from tmpfs into a pipe: one run over the file kRounds times
            kivo::Command cat("cat");
            // Naming the file 300 times makes one process write the same 600 MB as the keep-alive
            // run.
            for (int i = 0; i < kRounds; ++i) cat.arg(shm_file.string());
            cat.out = kivo::Stdio::Pipe;
            std::uint64_t bytes = 0;
            const auto t0 = Clock::now();
            auto child = kivo::Child::spawn(cat);
            if (!child) return 1;
            // Ends when cat exits and its end of the pipe closes. Starting the process and waiting
            // for it both count in the time.
            for (ssize_t n; (n = ::read((*child)->stdout_pipe().get(), buf.data(), buf.size())) > 0;)
                bytes += static_cast<std::uint64_t>(n);
            (*child)->wait();
            best_cat = std::max(best_cat, mbps(bytes, Clock::now() - t0));
        }
        {  // one cat per segment
            std::uint64_t bytes = 0;
            const auto t0 = Clock::now();
            for (int i = 0; i < kRounds / 3; ++i) {
                // A process per segment is the counterpart of a connection per segment, so the two
                // are compared with each other below.
                kivo::Command cat("cat", {shm_file.string()});
                cat.out = kivo::Stdio::Pipe;
                auto child = kivo::Child::spawn(cat);
                if (!child) return 1;
                for (ssize_t n; (n = ::read((*child)->stdout_pipe().get(), buf.data(), buf.size())) > 0;)
                    bytes += static_cast<std::uint64_t>(n);
                (*child)->wait();
            }
            best_cat_each = std::max(best_cat_each, mbps(bytes, Clock::now() - t0));
        }
    }
    std::filesystem::remove(shm_file);
    print("memstore_get_keepalive_throughput", best_keep_alive, "MB/s");
    print("cat_tmpfs_throughput", best_cat, "MB/s");
    // Above 1 the store delivers faster than cat.
    print("memstore_get_keepalive_vs_cat", best_keep_alive / best_cat, "ratio");
    print("memstore_get_new_connection_throughput", best_new_connection, "MB/s");
    print("cat_tmpfs_one_process_per_segment_throughput", best_cat_each, "MB/s");
    print("memstore_get_new_connection_vs_cat_per_segment", best_new_connection / best_cat_each, "ratio");
    return 0;
}
