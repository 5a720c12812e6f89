/*
 * Drives the in-memory segment store over real loopback sockets with hand-written HTTP requests
 * and compares complete answers byte for byte, then looks at the store's own map, list and
 * counters to see what was kept. Most tests start a store of their own, whose record shuts it down
 * when it goes out of scope. Small helpers send a request, half-close and collect everything until
 * the server closes. Later tests hold connections open, lower process limits or run clients as a
 * child or another user, to check shutdown, connection caps, timeouts and the refusal of foreign
 * clients.
 */
#include "core/buffer/memstore.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/memstore_internal.hpp"
#include "testing/loopback_client.hpp"
#include "testing/loopback_flood.hpp"
#include "testing/sandbox.hpp"

namespace {

using kivo::testing::connect_loopback;
using kivo::testing::read_to_end;

using kivo::MemStorage;
using kivo::UniqueFd;

// The caller has to keep the returned record for as long as it needs the store, because destroying
// the record shuts the store down. ADD_FAILURE is used since an ASSERT cannot stand in a function
// that returns a value.
MemStorage start_store() {
    auto storage = kivo::memstore_start();
    if (!storage) ADD_FAILURE() << storage.error().message();
    return std::move(storage).value();
}

// A failed send returns quietly on purpose of the callers: in the over-long line cases the server
// may close while bytes are still on their way, and what counts is the answer read afterwards.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        // send may take less than it was given, as with the megabyte blocks of the oversized
        // upload, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until `marker` has arrived (or the connection ends).
std::string read_until(int fd, std::string_view marker) {
    // Reading one byte at a time stops exactly at the marker, so whatever follows stays in the
    // socket for the next read. The continue test relies on this to see the interim and the final
    // answer apart.
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
    return out;
}

// Sends the bytes, half-closes, answers all the server wrote before closing.
std::string round_trip(std::uint16_t port, std::string_view request) {
    // The half-close after sending lets the server see the end of the stream once it has answered
    // every pipelined request, so it closes and the read ends even without "Connection: close".
    // The requests "ends inside a chunk" and "ends inside a body" get their truncation from it
    // too.
    UniqueFd fd = connect_loopback(port);
    // A distinct text keeps a refused connection apart from one that was accepted and closed
    // unanswered, which gives an empty string.
    if (!fd.valid()) return "<no connection>";
    send_all(fd.get(), request);
    ::shutdown(fd.get(), SHUT_WR);
    return read_to_end(fd.get());
}

void put_segment(const MemStorage& storage, const std::string& name, const std::string& bytes) {
    const std::string request = "PUT " + kivo::memstore_path_prefix(storage.store_id) + name +
                                " HTTP/1.1\r\nContent-Length: " + std::to_string(bytes.size()) +
                                "\r\nConnection: close\r\n\r\n" + bytes;
    // A failing ASSERT leaves just this helper, and the calling test runs on. The expected answer
    // carries no Connection header although the request asked for closing.
    ASSERT_EQ(round_trip(storage.port, request), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

constexpr const char* kStored = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
// A malformed path and a missing segment both answer 404; the difference is the Connection header.
// After a bad name the connection ends, while after a missing segment the next pipelined request
// is still answered.
constexpr const char* kBadName = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kNotStored = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kNotAllowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Length and body are separate arguments because a HEAD answer announces the full size and sends
// nothing: whole(10, "") is the answer to HEAD on the 10-byte segment.
std::string whole(std::size_t length, std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nAccept-Ranges: bytes\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + std::string(body);
}
// `range` is the Content-Range text with inclusive ends and the total, while `length` counts the
// bytes of the part: "5-9/10" goes with 9 - 5 + 1 = 5.
std::string partial(std::string_view range, std::size_t length, std::string_view body) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::string(range) +
           "\r\nContent-Type: video/mp2t\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + std::string(body);
}
std::string unsatisfiable(std::size_t total) {
    return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
           "\r\nContent-Length: 0\r\n\r\n";
}

// 42 has two digits, so six zeros are put before it: "seg_00000042.ts". The min keeps the unsigned
// subtraction from wrapping for numbers over eight digits, which get no zeros.
std::string fmt_segment_name(int n) {
    std::string digits = std::to_string(n);
    return "seg_" + std::string(8 - std::min<std::size_t>(8, digits.size()), '0') + digits + ".ts";
}

TEST(MemStoreIds, StoreIdIsALowerCaseUlidWithFreshRandomBits) {
    auto a = kivo::new_store_id();
    auto b = kivo::new_store_id();
    // Both ids must exist before they are dereferenced below. A ULID has 10 characters of time
    // followed by 16 random ones; the slice compared below starts at the random part and leaves
    // out the last two characters, where a counter would show first.
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(kivo::is_ulid(*a));
    EXPECT_EQ(*a, kivo::ascii_lower(*a));
    // Two ids made in the same millisecond must not differ only in their last digit, as
    // counted-up ids would: the random 80 bits are drawn anew every time.
    EXPECT_NE(a->substr(10, 14), b->substr(10, 14));
    EXPECT_EQ(kivo::memstore_path_prefix("abc"), "/abc/");
    EXPECT_EQ(kivo::memstore_url(8080, "abc", "seg_00000001.ts"), "http://127.0.0.1:8080/abc/seg_00000001.ts");
}

TEST(SegmentBuffers, GrowWithoutLosingBytesAndGiveBackTheirSpareRoom) {
    // An empty buffer must read as an empty view, and building one from an empty view must reserve
    // nothing, since uploads without a body store such segments.
    kivo::SegmentBuffer empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.view(), "");
    EXPECT_EQ(kivo::SegmentBuffer(std::string_view()).capacity(), 0u);

    // Grows over several remaps; every byte stays where it was written.
    kivo::SegmentBuffer buffer;
    std::string expected;
    for (int i = 0; expected.size() < (5u << 20); ++i) {
        // The sizes 65536, 65537, 65538 and so on keep the writes from staying aligned to pages,
        // and the changing letter makes a lost or misplaced piece visible. It takes 80 pieces to
        // pass 5 MiB, 5246040 bytes in all.
        const std::string piece(65536 + i, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(buffer.append(piece));
        expected += piece;
    }
    EXPECT_EQ(buffer.view(), expected);
    buffer.shrink_to_fit();
    EXPECT_EQ(buffer.view(), expected);
    // Shrinking may leave a remainder because memory is mapped in whole pages. With 4096-byte
    // pages, 5246040 bytes need 1281 pages or 5246976 bytes, so 936 bytes stay spare, less than
    // one page.
    EXPECT_GE(buffer.capacity(), buffer.size());
    EXPECT_LT(buffer.capacity() - buffer.size(), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));

    // The source has to read as empty after the move: two buffers that both held the same mapping
    // would release it twice.
    kivo::SegmentBuffer moved = std::move(buffer);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(moved.view(), expected);
    EXPECT_EQ(kivo::SegmentBuffer("abc").view(), "abc");
}

// Children started while the buffer holds gigabytes must not copy its page tables: the segment
// mappings are not inherited, before or after they grow and move.
TEST(SegmentBuffers, AreNotInheritedByChildren) {
    // Two buffers are tested because the setting has to hold for a first small mapping and also
    // survive growth: 40 pieces of 262144 bytes make 10 MiB, reached in many steps.
    kivo::SegmentBuffer small("abc");
    kivo::SegmentBuffer grown;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(grown.append(std::string(262144, 'x')));
    for (const kivo::SegmentBuffer* buffer : {&small, &grown}) {
        // The address is taken before the fork, so the child uses the parent's pointer and has
        // nothing to do but read through it.
        const char* bytes = buffer->data();
        ASSERT_NE(bytes, nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The fault must end the child as it would any program (a sanitizer catches it otherwise).
            ::signal(SIGSEGV, SIG_DFL);
            // volatile keeps the compiler from dropping a read whose value is unused. If the page
            // were inherited, the read would succeed and the child would leave with status 0,
            // which the parent reports as a failure; _exit skips the test framework's exit
            // handlers.
            volatile char first = bytes[0];  // not mapped in the child: the read faults
            (void)first;
            ::_exit(0);
        }
        int status = 0;
        // The child is collected before the next fork, and its status must show death by SIGSEGV:
        // a normal exit with any code does not pass.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "child status " << status;
    }
}

struct DialectCase {
    const char* label;
    std::string request;   // "{p}" stands for the path prefix
    std::string expected;  // everything the server sends before it closes
};

std::string with_prefix(std::string text, const std::string& prefix) {
    // Each search starts over from the beginning, which ends because the inserted prefix, of the
    // form "/id/", does not itself contain "{p}". The id is drawn anew for each store, so the
    // tables cannot spell it out.
    for (std::size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, prefix);
    return text;
}

// Requests against a store that holds "seg_00000001.ts" = "0123456789" and an empty "empty.ts".
TEST(MemStoreDialect, AnswersEveryRequestByteForByte) {
    // One store serves the whole table because no row changes it: the rows read, or are refused. A
    // row that uploads belongs in the other table, where each case has its own store.
    MemStorage storage = start_store();
    put_segment(storage, "seg_00000001.ts", "0123456789");
    // The empty segment covers the edge of the range check: position 0 is already past the end of
    // zero bytes, so "bytes=0-" is unsatisfiable while a plain GET answers 200 with length 0.
    put_segment(storage, "empty.ts", "");
    const std::string seg = "{p}seg_00000001.ts";
    // An expected empty string means closed without any answer. In the range rows,
    // 18446744073709551615 is the largest 64-bit number and is clamped to the last position 9, so
    // "2-" up to it gives 9 - 2 + 1 = 8 bytes; one more does not fit, and the end counts as not
    // given, with the same result. A range starting at or past the end gives 416, but one that
    // cannot be read as a range, such as "-5" or "9-3", gives the whole segment with 200.
    const std::vector<DialectCase> cases = {
        {"plain GET", "GET " + seg + " HTTP/1.1\r\n\r\n", whole(10, "0123456789")},
        {"lower-case method", "get " + seg + " HTTP/1.1\r\n\r\n", whole(10, "0123456789")},
        {"HEAD has no body", "HEAD " + seg + " HTTP/1.1\r\n\r\n", whole(10, "")},
        {"stream ends after the request line", "GET " + seg + " HTTP/1.1\r\n", whole(10, "0123456789")},
        {"tabs and extra spaces split words", "GET\t  " + seg + "   HTTP/1.1\r\n\r\n", whole(10, "0123456789")},
        {"not stored", "GET {p}seg_00000002.ts HTTP/1.1\r\n\r\n", kNotStored},
        {"names are compared byte for byte", "GET {p}SEG_00000001.ts HTTP/1.1\r\n\r\n", kNotStored},
        {"the list is never served", "GET {p}segments.csv HTTP/1.1\r\n\r\n", kNotStored},
        {"HEAD of the list", "HEAD {p}segments.csv HTTP/1.1\r\n\r\n", kNotStored},
        {"hyphen in the name", "GET {p}seg-1.ts HTTP/1.1\r\n\r\n", kBadName},
        {"slash in the name", "GET {p}a/seg_1.ts HTTP/1.1\r\n\r\n", kBadName},
        {"query", "GET " + seg + "?x=1 HTTP/1.1\r\n\r\n", kBadName},
        {"percent sign", "GET {p}seg%5F1.ts HTTP/1.1\r\n\r\n", kBadName},
        {"prefix alone", "GET {p} HTTP/1.1\r\n\r\n", kBadName},
        {"another prefix", "GET /0123456789abcdefghjkmnpqrs/seg_00000001.ts HTTP/1.1\r\n\r\n", kBadName},
        {"no target", "GET\r\n\r\n", kBadName},
        {"empty request line", "\r\n\r\n", kBadName},
        {"bad name wins over the method", "BREW {p}seg-1.ts HTTP/1.1\r\n\r\n", kBadName},
        {"DELETE", "DELETE " + seg + " HTTP/1.1\r\n\r\n", kNotAllowed},
        {"DELETE with a bad name", "DELETE {p}seg-1.ts HTTP/1.1\r\n\r\n", kBadName},
        {"closing answers end the connection", "DELETE " + seg + " HTTP/1.1\r\n\r\nGET " + seg + " HTTP/1.1\r\n\r\n",
         kNotAllowed},
        // Ranges on the 10-byte segment.
        {"open range", "GET " + seg + " HTTP/1.1\r\nRange: bytes=5-\r\n\r\n", partial("5-9/10", 5, "56789")},
        {"range end clamped", "GET " + seg + " HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n",
         partial("0-9/10", 10, "0123456789")},
        {"range at the end", "GET " + seg + " HTTP/1.1\r\nRange: bytes=10-\r\n\r\n", unsatisfiable(10)},
        {"range beyond the end", "GET " + seg + " HTTP/1.1\r\nRange: bytes=11-12\r\n\r\n", unsatisfiable(10)},
        {"suffix range is no range", "GET " + seg + " HTTP/1.1\r\nRange: bytes=-5\r\n\r\n", whole(10, "0123456789")},
        {"unit is case-sensitive", "GET " + seg + " HTTP/1.1\r\nRange: Bytes=0-4\r\n\r\n", whole(10, "0123456789")},
        {"largest end", "GET " + seg + " HTTP/1.1\r\nRange: bytes=2-18446744073709551615\r\n\r\n",
         partial("2-9/10", 8, "23456789")},
        {"end overflow reads as open", "GET " + seg + " HTTP/1.1\r\nRange: bytes=2-18446744073709551616\r\n\r\n",
         partial("2-9/10", 8, "23456789")},
        {"several ranges read as open from the first", "GET " + seg + " HTTP/1.1\r\nRange: bytes=0-1,5-9\r\n\r\n",
         partial("0-9/10", 10, "0123456789")},
        {"closed range", "GET " + seg + " HTTP/1.1\r\nrange:  bytes=3-4 \r\n\r\n", partial("3-4/10", 2, "34")},
        {"plus sign and spaces", "GET " + seg + " HTTP/1.1\r\nRange: bytes= +3 - 4\r\n\r\n",
         partial("3-4/10", 2, "34")},
        {"end before start is no range", "GET " + seg + " HTTP/1.1\r\nRange: bytes=9-3\r\n\r\n",
         whole(10, "0123456789")},
        {"a later bad range clears an earlier one",
         "GET " + seg + " HTTP/1.1\r\nRange: bytes=3-4\r\nRange: bytes=x-\r\n\r\n", whole(10, "0123456789")},
        {"a range without hyphen changes nothing",
         "GET " + seg + " HTTP/1.1\r\nRange: bytes=3-4\r\nRange: bytes=7\r\n\r\n", partial("3-4/10", 2, "34")},
        {"HEAD with a range", "HEAD " + seg + " HTTP/1.1\r\nRange: bytes=5-\r\n\r\n", partial("5-9/10", 5, "")},
        {"empty segment whole", "GET {p}empty.ts HTTP/1.1\r\n\r\n", whole(0, "")},
        {"empty segment with a range", "GET {p}empty.ts HTTP/1.1\r\nRange: bytes=0-\r\n\r\n", unsatisfiable(0)},
        {"expect on a GET is ignored", "GET " + seg + " HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
         whole(10, "0123456789")},
        // Keep-alive: pipelined requests answered in order, until close or the stream's end.
        {"pipelined requests",
         "GET " + seg + " HTTP/1.1\r\nRange: bytes=0-0\r\n\r\nHEAD " + seg +
             " HTTP/1.1\r\n\r\nGET {p}nothing.ts\r\n\r\n"
             "GET " +
             seg + " HTTP/1.1\r\n\r\n",
         partial("0-0/10", 1, "0") + whole(10, "") + kNotStored + whole(10, "0123456789")},
        {"Connection: Close ends after the answer",
         "GET " + seg + " HTTP/1.1\r\nConnection: Close\r\n\r\nGET " + seg + " HTTP/1.1\r\n\r\n",
         whole(10, "0123456789")},
        {"close, keep-alive does not close",
         "GET {p}x.ts HTTP/1.1\r\nConnection: close, keep-alive\r\n\r\nGET {p}x.ts HTTP/1.1\r\n\r\n",
         std::string(kNotStored) + kNotStored},
        {"a later keep-alive cancels close",
         "GET {p}x.ts HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\nGET {p}x.ts HTTP/1.1\r\n\r\n",
         std::string(kNotStored) + kNotStored},
        {"a GET body is not read", "GET {p}x.ts HTTP/1.1\r\nContent-Length: 5\r\n\r\nGET " + seg + " HTTP/1.1\r\n\r\n",
         std::string(kNotStored) + whole(10, "0123456789")},
        {"request line that is not UTF-8", "GET {p}seg_\xff.ts HTTP/1.1\r\n\r\n", ""},
        {"header line that is not UTF-8", "GET " + seg + " HTTP/1.1\r\nX-A: \xc3\x28\r\n\r\n", ""},
        {"over-long request line", "GET {p}" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", ""},
        {"over-long header line", "GET " + seg + " HTTP/1.1\r\nX-A: " + std::string(20000, 'a') + "\r\n\r\n", ""},
        {"too many header lines",
         "GET " + seg + " HTTP/1.1\r\n" +
             [] {
                 // Each line has 8 bytes, so all 500 come to 4000, far less than the 20000-byte
                 // lines in the rows above: here the number of lines has to trigger the refusal,
                 // not their length.
                 std::string many;
                 for (int i = 0; i < 500; ++i) many += "X-A: 1\r\n";
                 return many;
             }() +
             "\r\n",
         ""},
        {"nothing sent", "", ""},
    };
    const std::string prefix = kivo::memstore_path_prefix(storage.store_id);
    // Each row gets a connection of its own, so one that ends in a close cannot affect the next,
    // and the label tells which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip(storage.port, with_prefix(c.request, prefix)), with_prefix(c.expected, prefix)) << c.label;
    }
}

// Answer and stored bytes are checked apart, since an upload that breaks off must give neither.
// For `stored`, an empty string and none differ: a PUT without framing keeps a segment of zero
// bytes, while a cut body leaves no entry at all.
struct UploadCase {
    const char* label;
    std::string request;                // "{p}" stands for the path prefix; uploads to "{p}up.ts"
    std::string expected;               // what the server sends
    std::optional<std::string> stored;  // the segment afterwards (none: not stored)
};

TEST(MemStoreDialect, StoresUploadsWithEveryFraming) {
    const std::string up = "{p}up.ts";
    // Chunk sizes are hexadecimal: "a;name=value" announces 10 bytes with the extension ignored,
    // and "+B " announces 11, which makes the 21 bytes expected. 10000000000000000 is 2 to the
    // power 64, one more than 64 bits hold, so it is refused. An unreadable chunk size ends the
    // connection unanswered, while an unreadable Content-Length counts as no body and is answered
    // with 200.
    const std::vector<UploadCase> cases = {
        {"content length", "PUT " + up + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", kStored, "hello"},
        {"POST", "POST " + up + " HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", kStored, "hello"},
        {"lower-case put", "put " + up + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", kStored, "hi"},
        {"no framing stores an empty segment", "PUT " + up + " HTTP/1.1\r\n\r\n", kStored, ""},
        {"bad content length means no body", "PUT " + up + " HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", kStored, ""},
        {"chunked",
         "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", kStored,
         "hello world"},
        {"chunked wins over a content length",
         "PUT " + up + " HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kStored, "hello"},
        {"chunk extensions and upper-case hex",
         "PUT " + up +
             " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na;name=value\r\n0123456789\r\n+B \r\n"
             "abcdefghijk\r\n0\r\nTrailer: x\r\n\r\n",
         kStored, "0123456789abcdefghijk"},
        {"stream ends after the last chunk",
         "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n", kStored, "ok"},
        {"chunk size 0x10", "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x10\r\n", "", std::nullopt},
        {"empty chunk size", "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "", std::nullopt},
        {"lone hyphen", "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-\r\n", "", std::nullopt},
        {"not hex", "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\ng\r\n", "", std::nullopt},
        {"sign alone", "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n", "", std::nullopt},
        {"chunk size overflow", "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         "", std::nullopt},
        {"stream ends inside a chunk", "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", "",
         std::nullopt},
        {"stream ends before the chunk size", "PUT " + up + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "",
         std::nullopt},
        {"stream ends inside a body", "PUT " + up + " HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", "", std::nullopt},
        {"keep-alive after an upload",
         "PUT " + up + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET " + up + " HTTP/1.1\r\n\r\n",
         std::string(kStored) + whole(3, "abc"), "abc"},
    };
    for (const auto& c : cases) {
        // Every case writes the same name, so each needs a fresh store; otherwise a segment left
        // by an earlier success would be found by a case that expects none.
        MemStorage storage = start_store();
        const std::string prefix = kivo::memstore_path_prefix(storage.store_id);
        EXPECT_EQ(round_trip(storage.port, with_prefix(c.request, prefix)), with_prefix(c.expected, prefix)) << c.label;
        // The answer has been read to the end of the connection by now, so the upload is over and
        // the lookup does not race with it.
        const auto bytes = kivo::memstore_get(*storage.store, "up.ts");
        if (c.stored) {
            ASSERT_TRUE(bytes) << c.label;
            EXPECT_EQ(bytes->view(), *c.stored) << c.label;
        } else {
            EXPECT_FALSE(bytes) << c.label;
        }
    }
}

TEST(MemStoreDialect, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    MemStorage storage = start_store();
    UniqueFd fd = connect_loopback(storage.port);
    send_all(fd.get(), "PUT " + kivo::memstore_path_prefix(storage.store_id) +
                           "seg_00000003.ts HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // Not one body byte has been sent yet, so a server that waited for the body before answering
    // would fail here. Reading exactly to the blank line leaves the final answer to be checked by
    // itself below.
    EXPECT_EQ(read_until(fd.get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    send_all(fd.get(), "data");
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(fd.get()), kStored);
    EXPECT_EQ(kivo::memstore_get(*storage.store, "seg_00000003.ts")->view(), "data");
}

TEST(MemStoreDialect, SegmentListGrowsWhileItsUploadIsOpen) {
    MemStorage storage = start_store();
    UniqueFd fd = connect_loopback(storage.port);
    // The chunk "5", "line1" is complete, but the closing chunk of size 0 is held back, so the
    // server has to treat the upload as still running.
    send_all(fd.get(), "POST " + kivo::memstore_path_prefix(storage.store_id) +
                           "segments.csv HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nline1\r\n");
    // The first chunk is visible while the upload is still open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The lock is taken anew in each test of the condition and is let go before the sleep, which
    // leaves the connection's thread room to append.
    while (*storage.store->segment_list.lock() != "line1" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop also ends at the deadline, so the content has to be checked once more.
    EXPECT_EQ(*storage.store->segment_list.lock(), "line1");
    send_all(fd.get(), "5\r\nline2\r\n0\r\n\r\n");
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(fd.get()), kStored);
    // A second upload is appended, never replaces; the list bytes do not count as segment bytes.
    EXPECT_EQ(round_trip(storage.port, "PUT " + kivo::memstore_path_prefix(storage.store_id) +
                                           "segments.csv HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
              kStored);
    // This request has neither a version nor any framing, so it is an upload with an empty body:
    // it is answered with 200 and adds nothing to the list, which stays "line1line2abc".
    EXPECT_EQ(round_trip(storage.port, "PUT " + kivo::memstore_path_prefix(storage.store_id) + "segments.csv\r\n\r\n"),
              kStored);
    EXPECT_EQ(*storage.store->segment_list.lock(), "line1line2abc");
    EXPECT_FALSE(kivo::memstore_get(*storage.store, "segments.csv"));
    EXPECT_EQ(storage.store->received_bytes.load(), 0u);
}

TEST(MemStoreDialect, OversizedSegmentIsCountedAndAnsweredButNotKept) {
    MemStorage storage = start_store();
    // An earlier segment under the same name shows that the refused upload does not replace or
    // delete what was there. Its 7 bytes are already counted, hence the difference taken from
    // `before`.
    put_segment(storage, "seg_00000009.ts", "earlier");
    const std::uint64_t before = storage.store->received_bytes.load();
    UniqueFd fd = connect_loopback(storage.port);
    // One byte over the limit is the smallest upload that must not be kept.
    const std::uint64_t size = kivo::kMaxStoredSegmentBytes + 1;
    send_all(fd.get(), "PUT " + kivo::memstore_path_prefix(storage.store_id) +
                           "seg_00000009.ts HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
                           "\r\n\r\n");
    const std::string block(1 << 20, 'x');
    for (std::uint64_t sent = 0; sent < size;) {
        // The last block is cut to what is left, so exactly the announced number of bytes is sent;
        // a surplus byte would be taken as the start of another request.
        const auto n = std::min<std::uint64_t>(block.size(), size - sent);
        send_all(fd.get(), std::string_view(block).substr(0, n));
        sent += n;
    }
    // The uploader still gets its 200 after the whole body has been read, so it cannot tell from
    // the answer that the segment was not kept.
    EXPECT_EQ(read_to_end(fd.get()), kStored);
    EXPECT_EQ(storage.store->received_bytes.load() - before, size);
    EXPECT_EQ(kivo::memstore_get(*storage.store, "seg_00000009.ts")->view(), "earlier");
}

// A request line or header line past the line bound, or more header lines than allowed, closes the
// connection without an answer and stores nothing; at the bounds the request is served.
TEST(MemStoreDialect, LineAndHeaderBoundsAreExactAndCloseTheConnection) {
    MemStorage storage = start_store();
    // Every upload brings two header lines of its own, Content-Length and Connection, which the
    // line counts in the table have to allow for.
    auto upload = [&](const std::string& name, const std::string& extra_headers) {
        return "PUT " + kivo::memstore_path_prefix(storage.store_id) + name + " HTTP/1.1\r\n" + extra_headers +
               "Content-Length: 4\r\nConnection: close\r\n\r\nbody";
    };
    auto long_header = [](std::size_t line_bytes) {  // CR LF included
        // "X-Long: " takes 8 bytes and CR LF 2, so 10 are subtracted: a line of 100 bytes gets 90
        // letters.
        return "X-Long: " + std::string(line_bytes - 10, 'a') + "\r\n";
    };
    auto many_headers = [](std::size_t count) {  // with Content-Length and Connection, count + 2 lines
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += "X-Pad-" + std::to_string(i) + ": v\r\n";
        return out;
    };
    struct Case {
        const char* what;
        std::string name;
        std::string headers;
        bool served;
    };
    // The two counts lie on either side of the bound: the maximum minus 2, plus the 2 lines from
    // `upload`, is exactly the maximum and is served; the maximum minus 1 comes to one line too
    // many.
    const Case cases[] = {
        {"a header line of the longest length", "seg_00000001.ts", long_header(kivo::kStoreMaxLineBytes), true},
        {"a header line one byte longer", "seg_00000002.ts", long_header(kivo::kStoreMaxLineBytes + 1), false},
        {"the most header lines", "seg_00000003.ts", many_headers(kivo::kStoreMaxHeaderLines - 2), true},
        {"one header line more", "seg_00000004.ts", many_headers(kivo::kStoreMaxHeaderLines - 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(round_trip(storage.port, upload(c.name, c.headers)), c.served ? kStored : "");
        // Each case has its own segment name, so an entry stored by an earlier case cannot pass
        // for one of a refused upload.
        EXPECT_EQ(static_cast<bool>(kivo::memstore_get(*storage.store, c.name)), c.served);
    }
    // A request line past the bound: nothing is answered either.
    const std::string long_target = "GET " + kivo::memstore_path_prefix(storage.store_id) +
                                    std::string(kivo::kStoreMaxLineBytes, 'x') + " HTTP/1.1\r\n\r\n";
    // The run of x alone is as long as the bound, so the method, prefix and version around it put
    // the line over.
    EXPECT_EQ(round_trip(storage.port, long_target), "");
    // The store still serves after every refusal.
    EXPECT_EQ(round_trip(storage.port, "GET " + kivo::memstore_path_prefix(storage.store_id) +
                                           "seg_00000001.ts HTTP/1.1\r\nConnection: close\r\n\r\n"),
              whole(4, "body"));
}

TEST(MemStoreLifecycle, ReplacedAndRemovedSegmentsStayWithTheirReaders) {
    MemStorage storage = start_store();
    put_segment(storage, "seg_00000001.ts", "first");
    // The reader's handle is taken before the replacement and the removal. Both may change the map
    // entry but not the bytes a reader holds, or an answer being sent would change or lose its
    // content halfway.
    const auto held = kivo::memstore_get(*storage.store, "seg_00000001.ts");
    put_segment(storage, "seg_00000001.ts", "second");
    EXPECT_EQ(held->view(), "first");
    EXPECT_EQ(kivo::memstore_get(*storage.store, "seg_00000001.ts")->view(), "second");
    kivo::memstore_remove(*storage.store, "seg_00000001.ts");
    EXPECT_FALSE(kivo::memstore_get(*storage.store, "seg_00000001.ts"));
    EXPECT_EQ(held->view(), "first");
}

TEST(MemStoreLifecycle, AfterShutdownNothingIsServed) {
    MemStorage storage = start_store();
    put_segment(storage, "seg_00000001.ts", "0123456789");
    const std::string get = "GET " + kivo::memstore_path_prefix(storage.store_id) + "seg_00000001.ts HTTP/1.1\r\n\r\n";
    // A connection opened before the shutdown keeps running, but the map is empty.
    UniqueFd open = connect_loopback(storage.port);
    // Reading a full answer first proves that the connection was accepted and is being served. One
    // that had merely connected could still be waiting in the backlog and would be closed unserved
    // by the shutdown.
    send_all(open.get(), get);
    EXPECT_EQ(read_until(open.get(), "0123456789"), whole(10, "0123456789"));
    const auto held = kivo::memstore_get(*storage.store, "seg_00000001.ts");

    kivo::memstore_shutdown(storage);
    EXPECT_TRUE(storage.store->stop.load());
    EXPECT_TRUE(storage.store->segments.lock()->empty());
    EXPECT_EQ(held->view(), "0123456789");
    send_all(open.get(), get);
    ::shutdown(open.get(), SHUT_WR);
    // The old connection still gets a regular 404 and not a cut stream, because shutdown empties
    // the map while the thread serving this connection goes on.
    EXPECT_EQ(read_to_end(open.get()), kNotStored);
    // New connections are closed unserved, or refused once the listener is gone.
    for (int i = 0; i < 3; ++i) {
        const std::string answer = round_trip(storage.port, get);
        EXPECT_TRUE(answer.empty() || answer == "<no connection>") << answer;
    }
}

TEST(MemStoreLifecycle, DroppingTheStorageRecordShutsTheStoreDown) {
    // Declared outside the block so that the store object outlives both records and can be
    // inspected after they are gone.
    std::shared_ptr<kivo::MemStore> store;
    {
        MemStorage storage = start_store();
        put_segment(storage, "seg_00000001.ts", "abc");
        store = storage.store;
        // From here two records exist, and the check below runs while both are alive. At the end
        // of the block `moved`, which now holds the store, is the one whose destruction has to
        // stop it.
        MemStorage moved = std::move(storage);  // a moved-from record does not shut anything down
        EXPECT_FALSE(store->stop.load());
    }
    EXPECT_TRUE(store->stop.load());
    EXPECT_TRUE(store->segments.lock()->empty());
}

// Out of descriptors, the accept loop waits and serves the connection once it can; out of
// threads, it closes the connection and goes on. Run as nobody, where the process limit holds.
TEST(MemStoreLifecycle, OutOfDescriptorsOrThreadsTheStoreClosesOrWaitsAndGoesOn) {
    // The body reports through the string it returns, not through EXPECT: each step adds one
    // answer in brackets, and the whole sequence is compared at the end.
    const auto result = kivo::testing::run_sandboxed({.as_nobody = true, .tmpfs_at = std::nullopt}, [] {
        auto started = kivo::memstore_start();
        if (!started) return std::string("no store: ") + started.error().message();
        MemStorage storage = std::move(started).value();
        const std::string get = "GET " + kivo::memstore_path_prefix(storage.store_id) + "x.ts HTTP/1.1\r\n\r\n";
        std::string out;

        // No descriptor for the accepted connection: it waits in the backlog meanwhile. (First,
        // while no connection of the store's is open that could free a descriptor meanwhile.)
        UniqueFd waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // If the store did not recover, the read further down would give up after 20 seconds
        // instead of hanging.
        timeval limit{20, 0};
        ::setsockopt(waiting.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        rlimit few = files;
        // The limit is one above the highest descriptor number allowed, so with `waiting` at 7 it
        // becomes 8 and numbers 0 to 7 remain usable. Just the soft limit is lowered: an
        // unprivileged user can raise it again up to the hard limit, but could not restore a
        // lowered hard limit.
        few.rlim_cur = static_cast<rlim_t>(waiting.get() + 1);
        ::setrlimit(RLIMIT_NOFILE, &few);
        std::vector<UniqueFd> fillers;  // every free number below the limit taken
        // dup hands out the lowest free number each time and fails once none is left, which closes
        // the gaps below `waiting`. The client socket had to be made beforehand, since no new one
        // can be opened now.
        for (int fd; (fd = ::dup(waiting.get())) >= 0;) fillers.emplace_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(storage.port);
        // Connecting works although the store cannot accept: the kernel completes the handshake
        // and queues the connection, and the request sent next waits in the socket's buffer.
        if (::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            out += "[no connection]";
        send_all(waiting.get(), get);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // accept fails meanwhile
        ::setrlimit(RLIMIT_NOFILE, &files);
        fillers.clear();
        ::shutdown(waiting.get(), SHUT_WR);
        out += "[" + read_to_end(waiting.get()) + "]";

        // No thread can be made: the connection is closed unanswered.
        rlimit processes{};
        ::getrlimit(RLIMIT_NPROC, &processes);
        rlimit none = processes;
        // This limit counts the user's processes and threads together, so with the running ones
        // already at or above 1, starting another thread fails.
        none.rlim_cur = 1;
        ::setrlimit(RLIMIT_NPROC, &none);
        out += "[" + round_trip(storage.port, get) + "]";
        ::setrlimit(RLIMIT_NPROC, &processes);
        // With the limit restored the same request is answered again, which shows that the failed
        // thread did not end the accept loop.
        out += "[" + round_trip(storage.port, get) + "]";

        return out;
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    // The three results in order: served late after the descriptor shortage, closed unanswered
    // without a thread, and served as usual.
    EXPECT_EQ(result.output, std::string("[") + kNotStored + "][][" + kNotStored + "]");
}

// A small client: sends the request, exits 0 when an HTTP answer came back, 3 when the
// connection was closed (or reset) without one.
constexpr const char* kClient = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(sys.argv[2].encode())
try:
    answer = s.recv(100)
except ConnectionResetError:
    answer = b""
sys.exit(0 if answer.startswith(b"HTTP/1.1 ") else 3)
)";

// Our peer check must let our own clients in and keep another user's out, with the same client
// program on both sides of the comparison.
TEST(MemStoreSecurity, RefusesAnotherLocalUser) {
    MemStorage storage = start_store();
    put_segment(storage, "seg_00000001.ts", "secret screen");
    const std::string prefix = kivo::memstore_path_prefix(storage.store_id);
    const std::string get = "GET " + prefix + "seg_00000001.ts HTTP/1.1\r\n\r\n";
    const std::string put = "PUT " + prefix + "seg_00000001.ts HTTP/1.1\r\nContent-Length: 3\r\n\r\nbad";
    // Both users run the identical command line, so the user is the one thing that differs between
    // the runs.
    const auto client = [&](const std::string& request) {
        return std::vector<std::string>{"/usr/bin/python3", "-c", kClient, std::to_string(storage.port), request};
    };

    // The run as our own user is the control: it shows that the script, the interpreter and the
    // store work, so that a refusal below can be put down to the other user.
    const auto own_argv = client(get);
    auto own = kivo::run_to_completion(kivo::Command(own_argv[0], {own_argv.begin() + 1, own_argv.end()}));
    ASSERT_TRUE(own) << own.error().message();

    // Exit code 3 means connected but closed without an HTTP answer. An uncaught Python error,
    // such as a refused connection or a timeout, exits with 1 and so does not pass for a refusal.
    EXPECT_EQ(kivo::testing::run_as_nobody(client(get)), 3);
    EXPECT_EQ(kivo::testing::run_as_nobody(client(put)), 3);
    EXPECT_EQ(kivo::memstore_get(*storage.store, "seg_00000001.ts")->view(), "secret screen");
    // The counter still stands at the 13 bytes of the first upload, so the 3 bytes of the refused
    // one were not taken in as segment data.
    EXPECT_EQ(storage.store->received_bytes.load(), std::string("secret screen").size());
}

TEST(MemStoreSecurity, FindsThePeerOwnerOfAnIpv6Client) {
    // A client on an IPv6 socket that reaches the IPv4 listener through a v4-mapped address.
    MemStorage storage = start_store();
    // On Linux such a socket is listed among the IPv6 sockets although its peer is an IPv4
    // listener, so an owner lookup confined to the IPv4 table would miss it and turn away our own
    // client.
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
    addr.sin6_port = htons(storage.port);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    send_all(fd.get(), "GET " + kivo::memstore_path_prefix(storage.store_id) + "x.ts HTTP/1.1\r\n\r\n");
    ::shutdown(fd.get(), SHUT_WR);
    // The 404 is the proof of admission: a client that fails the owner check gets no answer at
    // all, as the tests with another user show.
    EXPECT_EQ(read_to_end(fd.get()), kNotStored);
}

// A client run as a child of ours (where FFmpeg stands): uploads a segment, exits 0 when it was
// stored, 3 otherwise.
constexpr const char* kChildUpload = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(sys.argv[2].encode())
answer = s.recv(100)
sys.exit(0 if answer.startswith(b"HTTP/1.1 200 OK") else 3)
)";

// Our own user's connections fill the store's cap: the next one is refused at once, while a child
// of ours still gets its upload in; connections that fall idle are closed after the idle time, and
// one that trickles its head is closed after the head time however often it sends a byte.
TEST(MemStoreLimits, OwnFloodIsCappedAndCutOffWhileChildrenKeepTheirRoom) {
    kivo::StoreLimits limits;
    // All eight connections below are answered, so the two places for children come on top of this
    // number and are not taken out of it.
    limits.max_connections = 8;
    limits.reserved_for_children = 2;
    limits.head_time = std::chrono::milliseconds(1500);
    limits.idle_time = std::chrono::milliseconds(1500);
    auto started = kivo::memstore_start(limits);
    ASSERT_TRUE(started) << started.error().message();
    MemStorage storage = std::move(started).value();
    const std::string prefix = kivo::memstore_path_prefix(storage.store_id);
    const std::string get = "GET " + prefix + "x.ts HTTP/1.1\r\n\r\n";

    // Eight connections, each known to be served (one answer in), then held open.
    std::vector<UniqueFd> flood;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(connect_loopback(storage.port));
        send_all(flood.back().get(), get);
        // The answer proves that the connection occupies a place and is not just queued, so the
        // count is exactly eight before the ninth tries. It also empties the socket, so that the
        // later read to the end must give an empty string.
        ASSERT_EQ(read_until(flood.back().get(), "\r\n\r\n"), kNotStored);
    }
    EXPECT_EQ(round_trip(storage.port, get),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    const std::string put = "PUT " + prefix + "seg_00000001.ts HTTP/1.1\r\nContent-Length: 5\r\n\r\nbytes";
    // The script runs as a child process of the test, and this is what sets it apart from the held
    // connections, which the test process opened itself under the same user.
    auto child = kivo::run_to_completion(
        kivo::Command("/usr/bin/python3", {"-c", kChildUpload, std::to_string(storage.port), put}));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    const auto stored = kivo::memstore_get(*storage.store, "seg_00000001.ts");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->view(), "bytes");

    // Idle past the idle time: closed by the store, and there is room again.
    for (auto& fd : flood) EXPECT_EQ(read_to_end(fd.get()), "");
    flood.clear();
    // A regular 404 in place of the earlier 503 shows that the closed connections gave their
    // places back.
    EXPECT_EQ(round_trip(storage.port, get), kNotStored);

    // A head trickled a byte at a time never gets old enough to be idle, but its connection ends.
    UniqueFd trickle = connect_loopback(storage.port);
    // The head lacks its closing blank line, so it stays incomplete. It has over 250 bytes, sent
    // one every 100 ms: each pause is far below the idle time of 1500 ms, while the head time of
    // 1500 ms is reached after about 15 bytes.
    const std::string head = "GET " + prefix + "x.ts HTTP/1.1\r\nX-Padding: " + std::string(200, 'a');
    bool closed = false;
    for (const char c : head) {
        pollfd p{trickle.get(), POLLIN, 0};
        // A poll with no waiting looks for a close before each byte. Readable with nothing to
        // receive, or an error, means closed; a byte of an answer leaves `closed` false and fails
        // the test.
        if (::poll(&p, 1, 0) > 0) {
            char byte;
            closed = ::recv(trickle.get(), &byte, 1, MSG_DONTWAIT) <= 0;
            break;
        }
        // The close may also show up first as a failed send, which counts just the same.
        if (::send(trickle.get(), &c, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed) << "a head sent over twenty seconds was still read";
}

// Another user's flood against the store, with a long socket table: its connections get nothing,
// and our uploads and reads go on meanwhile.
TEST(MemStoreSecurity, AnotherUsersFloodGetsNothingAndOurUploadsGoOn) {
    MemStorage storage = start_store();
    kivo::testing::ForeignFlood flood({storage.port}, {.held_connections = 3000, .rounds = 150});
    // Uploads start once the flood is under way; begun earlier, they could be finished before
    // there was anything to disturb them.
    ASSERT_TRUE(flood.wait_until_flooding()) << flood.failure();
    int n = 0;
    while (flood.running() && n < 500) {
        // Each round uses a new name, from seg_00000001.ts up to at most seg_00000500.ts, so the
        // lookup cannot find the bytes of an earlier round.
        const std::string name = fmt_segment_name(++n);
        put_segment(storage, name, "segment " + std::to_string(n));
        ASSERT_EQ(kivo::memstore_get(*storage.store, name)->view(), "segment " + std::to_string(n));
    }
    const auto outcome = flood.finish();
    // If the flood had ended before the first round, the loop would have checked nothing; this and
    // the check on attempts keep the test from passing empty.
    EXPECT_GT(n, 0);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.report;
    EXPECT_GT(outcome.attempts, 0) << outcome.report;
}

}  // namespace
