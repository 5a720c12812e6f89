/*
 * Answers HTTP requests for files of an asset scope on a loopback port, and builds the page script
 * that sends media elements there. start() draws the secret, fills the shared state and leaves a
 * detached thread accepting connections, each handed to serve_media_connection(). A request passes
 * the secret, the method, the scope and the range in that order before file bytes are sent. Every
 * send on a connection draws on one stall budget passed by reference, so waits add up across
 * header and body. The destructor stops the accept loop but does not wait for it.
 */
#include "apps/desktop/shell/media_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "apps/desktop/shell/media_server_internal.hpp"
#include "apps/desktop/shell/page_files.hpp"
#include "core/base/digest.hpp"
#include "core/base/loopback_server.hpp"

namespace kivo::shell {

// Owned jointly by the MediaServer, the accept loop's stop pointer and the connection handler, so
// a connection still being answered keeps its scope and secret after the server object is gone.
// All fields but `stop` are set before the thread starts and only read afterwards, which is why
// they need no lock.
struct MediaServer::Shared {
    std::shared_ptr<const AssetScope> scope;
    std::string secret;
    MediaServerLimits limits;
    std::atomic<bool> stop{false};
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the peer takes bytes again, at most what is left of `stall`, and subtracts the wait
// from it.
bool wait_writable(int fd, Clock::duration& stall) {
    if (stall <= Clock::duration::zero()) return false;
    auto began = Clock::now();
    pollfd p{fd, POLLOUT, 0};
    // Rounding up keeps a remainder below one millisecond from becoming a zero timeout, which
    // would make poll return at once.
    int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(stall).count()));
    stall -= Clock::now() - began;
    // An interrupted wait counts as success: the caller tries its send again and comes back here
    // with the budget already reduced.
    if (ready < 0 && errno == EINTR) return true;
    return ready > 0 && (p.revents & POLLOUT) != 0;
}

// Sends all of `data` on the non-blocking socket, waiting for the peer at most what is left of
// `stall` (which the waits use up).
bool send_all(int fd, std::string_view data, Clock::duration& stall) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        // Tested only after a result of zero or below, when errno belongs to this send; anything
        // but a full socket buffer ends the connection.
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (!wait_writable(fd, stall)) return false;
    }
    return true;
}

// `extra` holds whole header lines, each with its own "\r\n", because the blank line that ends the
// head follows directly. The send result is dropped since the connection closes after the answer
// either way.
void answer_status(int fd, Clock::duration& stall, int status, std::string_view reason, std::string_view extra = {}) {
    send_all(fd,
             fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n{}\r\n", status, reason, extra),
             stall);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 can be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether the request line begins with the method, a space and `prefix` (compared in constant
// time); none while too few bytes have come to tell.
std::optional<bool> has_secret_prefix(std::string_view head, std::string_view prefix) {
    constexpr std::size_t kLongestMethod = 16;
    auto space = head.find(' ');
    if (space == std::string_view::npos || space > kLongestMethod) {
        // Seventeen bytes without a space, or a line end before one, can no longer become a valid
        // start; "GE" still can, so it stays undecided.
        if (head.size() > kLongestMethod || head.find('\n') != std::string_view::npos) return false;
        return std::nullopt;
    }
    std::string_view target = head.substr(space + 1);
    // For a secret of 32 hex digits the prefix is 34 bytes with its two slashes. Nothing is
    // compared until that many have come, and the comparison time does not show how many of them
    // matched.
    if (target.size() >= prefix.size()) return CRYPTO_memcmp(target.data(), prefix.data(), prefix.size()) == 0;
    // A target that has already ended while shorter than the prefix cannot match, so "GET /x
    // HTTP/1.1" is refused without waiting for more bytes.
    if (target.find_first_of(" \r\n") != std::string_view::npos) return false;
    return std::nullopt;
}

}  // namespace

void serve_media_connection(int fd, const AssetScope& scope, std::string_view secret, const MediaServerLimits& limits) {
    // With an empty secret the prefix would be "//", which anyone could send, so nothing is
    // served.
    if (secret.empty()) return;
    int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode is what makes a full socket buffer return EAGAIN, so that waiting happens
    // in wait_writable() and is charged to the budget.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
    Clock::duration stall = limits.stall_time;
    const std::string prefix = "/" + std::string(secret) + "/";

    // The request head, at most 16 KiB, complete within the head time; a request that does not
    // carry the secret is closed as soon as that shows.
    const auto head_deadline = Clock::now() + limits.head_time;
    std::string head;
    char buffer[4096];
    bool secret_seen = false;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 16384) return answer_status(fd, stall, 431, "Request Header Fields Too Large");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline - Clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return;
        head.append(buffer, static_cast<std::size_t>(got));
        if (!secret_seen) {
            auto verdict = has_secret_prefix(head, prefix);
            // Returning without an answer leaves the closing to the caller, which owns `fd`.
            if (verdict && !*verdict) return;
            secret_seen = verdict.has_value();
        }
    }
    // A head can be complete with the verdict still open, for instance when it begins with blank
    // lines and the text after them stops inside the prefix.
    if (!secret_seen) return;
    auto line_end = head.find("\r\n");
    std::string_view request_line(head.data(), line_end);
    auto first_space = request_line.find(' ');
    // The last space is taken as the one before the HTTP version. With a single space both
    // searches find the same position and the request gets 400.
    auto second_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || second_space <= first_space)
        return answer_status(fd, stall, 400, "Bad Request");
    std::string_view method = request_line.substr(0, first_space);
    std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    bool head_only = method == "HEAD";
    if (method != "GET" && !head_only) return answer_status(fd, stall, 405, "Method Not Allowed");
    // Guards the substr below, which throws when its start lies past the end of the target.
    if (target.size() < prefix.size()) return;
    auto path = asset_path_from_uri("asset://localhost/" + std::string(target.substr(prefix.size())));
    std::optional<AssetScope::Opened> file;
    if (path) file = scope.open(*path);
    // A path that does not decode and a file the scope does not open get the same answer, so the
    // reply does not tell which it was.
    if (!file) return answer_status(fd, stall, 403, "Forbidden");

    std::optional<std::string> range_header;
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        // `end == at` is the empty line that closes the head; whatever was read after it is
        // ignored.
        if (end == std::string::npos || end == at) break;
        std::string_view header(head.data() + at, end - at);
        auto colon = header.find(':');
        if (colon != std::string_view::npos && lower(header.substr(0, colon)) == "range") {
            std::string_view value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // A repeated Range header replaces the earlier one, so the last counts.
            range_header = std::string(value);
        }
        at = end + 2;
    }

    // Everything below reads the opened descriptor only.
    const std::uint64_t size = file->size;
    RangeAnswer range = parse_byte_range(range_header, size);
    std::string type(media_type_for(file->real.string()));
    if (range.kind == RangeAnswer::Kind::Unsatisfiable)
        return answer_status(fd, stall, 416, "Range Not Satisfiable",
                             fmt::format("Content-Range: bytes */{}\r\n", size));
    // The end in Content-Range is inclusive: start 200 and length 100 in a file of 1000 bytes give
    // "bytes 200-299/1000" with a Content-Length of 100.
    std::string response = range.kind == RangeAnswer::Kind::Partial
                               ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                                             range.start, range.start + range.length - 1, size)
                               : std::string("HTTP/1.1 200 OK\r\n");
    response += fmt::format(
        "Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n",
        type, range.length);
    // HEAD stops here, after the same headers, Content-Length included, that GET would receive.
    if (!send_all(fd, response, stall) || head_only) return;
    off_t offset = static_cast<off_t>(range.start);
    std::uint64_t left = range.length;
    while (left > 0) {
        // sendfile advances `offset` itself, so a retry continues where the last call ended. One
        // call asks for at most 1 GiB (1 << 30), and longer ranges take several rounds.
        ssize_t sent =
            ::sendfile(fd, file->fd.get(), &offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
        if (sent > 0) {
            left -= static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd, stall)) continue;
        break;  // the file ended early, the peer went or it kept us waiting too long
    }
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::shared_ptr<const AssetScope> scope,
                                                        MediaServerLimits limits) {
    KIVO_ASSIGN_OR_RETURN(LoopbackListener listener, loopback_listen(64));
    // Runs before any connection is accepted, so a failed check makes start() fail instead of
    // leaving a running server.
    KIVO_TRY(check_loopback_peer_lookup(listener.socket.get(), listener.port));
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return AppError::invalid("no random bytes for the media server");
    // Sixteen random bytes become 32 hex digits, which need no escaping in a URL or in the page
    // script.
    std::string secret = lower_hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    OPENSSL_cleanse(random, sizeof random);
    std::unique_ptr<MediaServer> server(new MediaServer(std::move(scope), listener.port, std::move(secret)));
    auto shared = server->shared_;
    shared->limits = limits;
    AcceptOptions options;
    options.max_connections = limits.max_connections;
    options.refusal = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Points at the flag but shares ownership of the whole Shared, so the loop can read it after
    // the MediaServer is destroyed.
    std::shared_ptr<const std::atomic<bool>> stop(shared, &shared->stop);
    try {
        std::thread(loopback_accept_loop, std::move(listener.socket), std::move(stop), std::move(options),
                    [shared](UniqueFd connection) {
                        serve_media_connection(connection.get(), *shared->scope, shared->secret, shared->limits);
                    })
            .detach();
    } catch (const std::system_error& error) {
        // Creating a thread can throw; the exception becomes an error result, and `server` is
        // destroyed on the way out.
        return AppError::io_errno(error.code().value());
    }
    return server;
}

MediaServer::MediaServer(std::shared_ptr<const AssetScope> scope, std::uint16_t port, std::string secret)
    : shared_(std::make_shared<Shared>()), port_(port) {
    shared_->scope = std::move(scope);
    shared_->secret = std::move(secret);
}

MediaServer::~MediaServer() {
    // The flag must be set before the poke: the poke connects to wake a blocked accept, and the
    // loop has to find the flag set when it wakes.
    shared_->stop = true;
    loopback_poke(port_, std::chrono::milliseconds(200));
}

std::string MediaServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string MediaServer::base() const { return origin() + "/" + shared_->secret + "/"; }

std::string MediaServer::page_script(std::string_view page_origin) const {
    std::string page_origin_(page_origin);
    return fmt::format(R"((() => {{
  if (location.origin !== '{}') return;
  const prefix = 'asset://localhost/';
  const base = '{}';
  const map = (value) => (typeof value === 'string' && value.startsWith(prefix) ? base + value.slice(prefix.length) : value);
  for (const proto of [HTMLMediaElement.prototype, HTMLSourceElement.prototype]) {{
    const src = Object.getOwnPropertyDescriptor(proto, 'src');
    if (!src) continue;
    Object.defineProperty(proto, 'src', {{
      configurable: true, enumerable: src.enumerable,
      get() {{ return src.get.call(this); }},
      set(value) {{ src.set.call(this, map(String(value))); }},
    }});
  }}
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {{
    if ((this instanceof HTMLMediaElement || this instanceof HTMLSourceElement) && String(name).toLowerCase() === 'src')
      value = map(String(value));
    return setAttribute.call(this, name, value);
  }};
}})();)",
                       page_origin_, base());
}

}  // namespace kivo::shell
