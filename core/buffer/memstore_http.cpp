// The segment store's HTTP/1.1 side: one connection's requests read line by line, PUT and POST
// bodies (plain or chunked) stored as segments, GET and HEAD served with single byte ranges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/buffer/memstore.hpp"

namespace kivo {

// ---------------------------------------------------------------------------------------------
// One connection

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// A buffered reader over the connection. Bytes of a following request that arrive early stay
// in the buffer for the next request.
class ConnectionReader {
public:
    enum class Line { Read, End, Failed };

    ConnectionReader(int fd, std::chrono::milliseconds idle) : fd_(fd), idle_(idle), buffer_(kStoreReadBuffer) {}

    // Reads fail once `until` has passed (each read waits at most until then), until cleared.
    void set_deadline(std::chrono::steady_clock::time_point until) { deadline_ = until; }
    void clear_deadline() {
        if (!deadline_) return;
        deadline_.reset();
        set_receive_limit(idle_);
    }

    // Reads up to and including the next line feed (or to the end of the stream). End only when
    // the stream ended before any byte; Failed for a read error, an over-long line or a line that
    // is not UTF-8.
    Line read_line(std::string& line) {
        line.clear();
        while (true) {
            if (pos_ < end_) {
                const char* begin = buffer_.data() + pos_;
                const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
                const std::size_t take = lf ? static_cast<std::size_t>(lf - begin) + 1 : end_ - pos_;
                if (line.size() + take > kStoreMaxLineBytes) return Line::Failed;
                line.append(begin, take);
                pos_ += take;
                if (lf) break;
            }
            const ssize_t n = fill();
            if (n < 0) return Line::Failed;
            if (n == 0) {
                if (line.empty()) return Line::End;
                break;
            }
        }
        return is_valid_utf8(line) ? Line::Read : Line::Failed;
    }

    // Up to `max` bytes: what the buffer holds, otherwise one read from the socket.
    // Answers the count, 0 at the end of the stream, -1 on failure.
    ssize_t read_some(char* out, std::size_t max) {
        if (pos_ == end_) {
            if (max >= buffer_.size()) return recv_retry(out, max);  // big stretch: skip the buffer
            const ssize_t n = fill();
            if (n <= 0) return n;
        }
        const std::size_t take = std::min(max, end_ - pos_);
        std::memcpy(out, buffer_.data() + pos_, take);
        pos_ += take;
        return static_cast<ssize_t>(take);
    }

private:
    void set_receive_limit(std::chrono::milliseconds limit) {
        const auto ms = std::max<std::int64_t>(1, limit.count());
        const timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }
    ssize_t recv_retry(char* out, std::size_t max) {
        while (true) {
            if (deadline_) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
                if (left.count() <= 0) return -1;
                set_receive_limit(std::min(left, idle_));
            }
            const ssize_t n = ::recv(fd_, out, max, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    ssize_t fill() {
        pos_ = 0;
        end_ = 0;
        const ssize_t n = recv_retry(buffer_.data(), buffer_.size());
        if (n > 0) end_ = static_cast<std::size_t>(n);
        return n;
    }

    int fd_;
    std::chrono::milliseconds idle_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // last byte wanted, inclusive
};

struct StoreRequest {
    std::string method;
    std::optional<std::string> name;
    std::optional<std::uint64_t> content_length;
    std::optional<ByteRange> range;
    bool chunked = false;
    bool expect_continue = false;
    bool close = false;
};

// Length of the white-space run at the start of `s` (0 when it does not start with white space).
std::size_t space_run(std::string_view s) { return s.size() - trim_unicode_start(s).size(); }

// Words of a line separated by runs of Unicode white space; only the first two are wanted.
std::vector<std::string_view> first_words(std::string_view line, std::size_t wanted) {
    std::vector<std::string_view> words;
    std::size_t i = space_run(line);
    while (i < line.size() && words.size() < wanted) {
        std::size_t j = i;
        while (j < line.size() && space_run(line.substr(j)) == 0) ++j;
        words.push_back(line.substr(i, j - i));
        i = j + space_run(line.substr(j));
    }
    return words;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

std::optional<std::string> name_from_target(std::string_view target, std::string_view prefix) {
    if (target.size() <= prefix.size() || target.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = target.substr(prefix.size());
    if (!std::all_of(rest.begin(), rest.end(), is_name_char)) return std::nullopt;
    return std::string(rest);
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Unsigned decimal or hexadecimal with at most one leading "+"; none for anything else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

void apply_range(StoreRequest& request, std::string_view value) {
    constexpr std::string_view kUnit = "bytes=";
    if (value.substr(0, kUnit.size()) != kUnit) return;
    const std::string_view spec = value.substr(kUnit.size());
    const auto hyphen = spec.find('-');
    if (hyphen == std::string_view::npos) return;
    const auto start = parse_unsigned(trim_unicode(spec.substr(0, hyphen)), 10);
    if (!start) {
        request.range.reset();
        return;
    }
    request.range = ByteRange{*start, parse_unsigned(trim_unicode(spec.substr(hyphen + 1)), 10)};
}

void apply_header(StoreRequest& request, std::string_view line) {
    line = trim_unicode(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = ascii_lower(trim_unicode(line.substr(0, colon)));
    const std::string_view value = trim_unicode(line.substr(colon + 1));
    if (name == "content-length") {
        request.content_length = parse_unsigned(value, 10);
    } else if (name == "transfer-encoding") {
        request.chunked = ascii_lower(value).find("chunked") != std::string::npos;
    } else if (name == "connection") {
        request.close = iequals_ascii(value, "close");
    } else if (name == "expect") {
        request.expect_continue = ascii_lower(value).find("100") != std::string::npos;
    } else if (name == "range") {
        apply_range(request, value);
    }
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kStored = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kBadName = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotStored = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Copies exactly `count` body bytes in pieces of at most kStoreReadBuffer, each handed to the
// sink before the next is read. False when the stream ends early or a read fails.
template <class Sink>
bool copy_body(ConnectionReader& reader, std::uint64_t count, std::vector<char>& piece, Sink&& sink) {
    while (count > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, piece.size()));
        const ssize_t n = reader.read_some(piece.data(), want);
        if (n <= 0) return false;
        if (!sink(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return false;
        count -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// A segment body as it arrives, in a buffer that grows without copying and is trimmed to its
// length at the end.
class SegmentBuilder {
public:
    // False when memory ran out.
    bool append(std::string_view bytes) {
        if (too_large_) return true;
        if (buffer_.size() + bytes.size() > kMaxStoredSegmentBytes) {
            too_large_ = true;
            buffer_ = SegmentBuffer();
            return true;
        }
        return buffer_.append(bytes);
    }
    bool too_large() const { return too_large_; }
    SegmentBytes finish() {
        buffer_.shrink_to_fit();
        return std::make_shared<const SegmentBuffer>(std::move(buffer_));
    }

private:
    SegmentBuffer buffer_;
    bool too_large_ = false;
};

bool copy_body_to_segment(ConnectionReader& reader, std::uint64_t count, std::vector<char>& piece,
                          SegmentBuilder& segment, MemStore& store) {
    return copy_body(reader, count, piece, [&](std::string_view bytes) {
        const bool first = store.received_bytes.fetch_add(bytes.size()) == 0 && !bytes.empty();
        const bool kept = segment.append(bytes);
        if (first) memstore_note_arrival(store);
        return kept;
    });
}

bool copy_body_to_segment_list(ConnectionReader& reader, std::uint64_t count, std::vector<char>& piece,
                               MemStore& store) {
    return copy_body(reader, count, piece, [&](std::string_view bytes) {
        store.segment_list.lock()->append(bytes);
        memstore_note_arrival(store);
        return true;
    });
}

enum class Next { Continue, Close };

// Reads a chunked body; each stretch of data goes through `copy`. False ends the connection.
template <class Copy>
bool read_chunked(ConnectionReader& reader, Copy&& copy) {
    std::string line;
    while (true) {
        if (reader.read_line(line) != ConnectionReader::Line::Read) return false;
        std::string_view size_text = trim_unicode(line);
        size_text = trim_unicode(size_text.substr(0, size_text.find(';')));
        const auto size = parse_unsigned(size_text, 16);
        if (!size) return false;
        if (*size == 0) break;
        if (!copy(*size)) return false;
        if (reader.read_line(line) == ConnectionReader::Line::Failed) return false;  // the data's line end
    }
    for (std::size_t trailers = 0;; ++trailers) {
        const auto got = reader.read_line(line);
        if (got == ConnectionReader::Line::Failed) return false;
        if (got == ConnectionReader::Line::End || trim_unicode(line).empty()) return true;
        if (trailers >= kStoreMaxHeaderLines) return false;
    }
}

std::optional<Next> store_upload(int fd, ConnectionReader& reader, const StoreRequest& request, MemStore& store,
                                 std::vector<char>& piece) {
    if (request.expect_continue && !write_all(fd, kContinue)) return std::nullopt;
    const bool is_list = *request.name == "segments.csv";
    // An ended list upload, however it ended, wakes whoever waits for the list's last line.
    struct ListUpload {
        MemStore* store = nullptr;
        ~ListUpload() {
            if (!store) return;
            store->list_uploads_open.fetch_sub(1);
            memstore_note_arrival(*store);
        }
    } list_upload;
    if (is_list) {
        store.list_uploads_open.fetch_add(1);
        store.list_uploads_begun.fetch_add(1);
        list_upload.store = &store;
    }
    SegmentBuilder segment;
    auto copy = [&](std::uint64_t count) {
        return is_list ? copy_body_to_segment_list(reader, count, piece, store)
                       : copy_body_to_segment(reader, count, piece, segment, store);
    };
    if (request.chunked) {
        if (!read_chunked(reader, copy)) return std::nullopt;
    } else if (request.content_length) {
        if (!copy(*request.content_length)) return std::nullopt;
    }
    if (!is_list && !segment.too_large()) {
        SegmentBytes bytes = segment.finish();
        SegmentBytes replaced;  // released after the lock
        {
            auto map = store.segments.lock();
            auto& slot = (*map)[*request.name];
            replaced = std::move(slot);
            slot = std::move(bytes);
        }
        memstore_note_arrival(store);
    }
    if (!write_all(fd, kStored)) return std::nullopt;
    return request.close ? Next::Close : Next::Continue;
}

std::optional<Next> serve_segment(int fd, const StoreRequest& request, const MemStore& store) {
    const SegmentBytes bytes = memstore_get(store, *request.name);
    const Next next = request.close ? Next::Close : Next::Continue;
    if (!bytes) return write_all(fd, kNotStored) ? std::optional(next) : std::nullopt;
    const std::uint64_t total = bytes->size();
    std::uint64_t first = 0;
    std::uint64_t length = total;
    std::string head;
    if (request.range && request.range->start >= total) {
        head = fmt::format(
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\n\r\n", total);
        return write_all(fd, head) ? std::optional(next) : std::nullopt;
    }
    // A range whose end lies before its start is read as no range at all.
    if (request.range && !(request.range->end && *request.range->end < request.range->start)) {
        first = request.range->start;
        const std::uint64_t last = request.range->end ? std::min(*request.range->end, total - 1) : total - 1;
        length = last - first + 1;
        head = fmt::format(
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: video/mp2t\r\n"
            "Accept-Ranges: bytes\r\nContent-Length: {}\r\n\r\n",
            first, last, total, length);
    } else {
        head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nAccept-Ranges: bytes\r\nContent-Length: {}\r\n\r\n", total);
    }
    if (!write_all(fd, head)) return std::nullopt;
    if (request.method == "GET" && length > 0 &&
        !write_all(fd, bytes->data() + first, static_cast<std::size_t>(length)))
        return std::nullopt;
    return next;
}

// One request; none ends the connection without a further answer.
std::optional<Next> serve_request(int fd, ConnectionReader& reader, std::string_view prefix, MemStore& store,
                                  std::vector<char>& piece) {
    std::string line;
    if (reader.read_line(line) != ConnectionReader::Line::Read) return std::nullopt;
    StoreRequest request;
    const auto words = first_words(line, 2);
    if (!words.empty()) request.method = ascii_upper(words[0]);
    if (words.size() > 1) request.name = name_from_target(words[1], prefix);

    for (std::size_t count = 0;; ++count) {
        const auto got = reader.read_line(line);
        if (got == ConnectionReader::Line::Failed) return std::nullopt;
        if (got == ConnectionReader::Line::End || trim_unicode(line).empty()) break;
        if (count >= kStoreMaxHeaderLines) return std::nullopt;
        apply_header(request, line);
    }
    reader.clear_deadline();  // a whole head came in time

    if (!request.name) {
        write_all(fd, kBadName);
        return Next::Close;
    }
    if (request.method == "PUT" || request.method == "POST") return store_upload(fd, reader, request, store, piece);
    if (request.method == "GET" || request.method == "HEAD") return serve_segment(fd, request, store);
    write_all(fd, kNotAllowed);
    return Next::Close;
}


}  // namespace

void memstore_serve_connection(StoreConnection connection) {
    const auto started = std::chrono::steady_clock::now();
    const int fd = connection.socket.get();
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return;
    // A peer that sends nothing, or takes nothing, for the idle time is cut off (a blocked send or
    // receive fails with EAGAIN).
    const auto idle_ms = std::max<std::int64_t>(1, connection.limits.idle_time.count());
    const timeval idle{static_cast<time_t>(idle_ms / 1000), static_cast<suseconds_t>(idle_ms % 1000 * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle) != 0)
        return;
    ConnectionReader reader(fd, connection.limits.idle_time);
    // Until it has shown a whole request head, a connection lives at most the head time.
    reader.set_deadline(started + connection.limits.head_time);
    std::vector<char> piece(kStoreReadBuffer);
    while (true) {
        const auto next = serve_request(fd, reader, connection.prefix, *connection.store, piece);
        if (!next || *next == Next::Close) break;
    }
}

}  // namespace kivo
