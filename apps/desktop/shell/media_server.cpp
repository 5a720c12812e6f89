#include "apps/desktop/shell/media_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/shell/page_files.hpp"

namespace kivo::shell {

struct MediaServer::Shared {
    std::shared_ptr<const AssetScope> scope;
    int fd;
    std::string secret;
    std::atomic<bool> stop{false};
};

namespace {

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void answer_status(int fd, int status, std::string_view reason, std::string_view extra = {}) {
    send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n{}\r\n", status, reason, extra));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void serve_media_connection(int fd, const AssetScope& scope, std::string_view secret) {
    // The request head, at most 16 KiB.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 16384) return answer_status(fd, 431, "Request Header Fields Too Large");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    auto line_end = head.find("\r\n");
    std::string_view request_line(head.data(), line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || second_space <= first_space)
        return answer_status(fd, 400, "Bad Request");
    std::string_view method = request_line.substr(0, first_space);
    std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    bool head_only = method == "HEAD";
    if (method != "GET" && !head_only) return answer_status(fd, 405, "Method Not Allowed");

    std::string prefix = "/" + std::string(secret) + "/";
    if (secret.empty() || target.substr(0, prefix.size()) != prefix) return answer_status(fd, 404, "Not Found");
    auto path = asset_path_from_uri("asset://localhost/" + std::string(target.substr(prefix.size())));
    std::optional<std::filesystem::path> real;
    if (path) real = scope.resolve(*path);
    if (!real) return answer_status(fd, 403, "Forbidden");

    std::optional<std::string> range_header;
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        std::string_view header(head.data() + at, end - at);
        auto colon = header.find(':');
        if (colon != std::string_view::npos && lower(header.substr(0, colon)) == "range") {
            std::string_view value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            range_header = std::string(value);
        }
        at = end + 2;
    }

    int file = ::open(real->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0) {
        if (file >= 0) ::close(file);
        return answer_status(fd, 404, "Not Found");
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    RangeAnswer range = parse_byte_range(range_header, size);
    std::string type(media_type_for(real->string()));
    if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
        ::close(file);
        return answer_status(fd, 416, "Range Not Satisfiable", fmt::format("Content-Range: bytes */{}\r\n", size));
    }
    std::string response =
        range.kind == RangeAnswer::Kind::Partial
            ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", range.start,
                          range.start + range.length - 1, size)
            : std::string("HTTP/1.1 200 OK\r\n");
    response += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
                            "Connection: close\r\n\r\n",
                            type, range.length);
    if (!send_all(fd, response) || head_only) {
        ::close(file);
        return;
    }
    off_t offset = static_cast<off_t>(range.start);
    std::uint64_t left = range.length;
    while (left > 0) {
        ssize_t sent = ::sendfile(fd, file, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        left -= static_cast<std::uint64_t>(sent);
    }
    ::close(file);
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::shared_ptr<const AssetScope> scope) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return AppError::io_errno(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int code = errno;
        ::close(fd);
        return AppError::io_errno(code);
    }
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
        ::close(fd);
        return AppError::invalid("no random bytes for the media server");
    }
    std::string secret;
    for (unsigned char byte : random) secret += fmt::format("{:02x}", byte);
    std::unique_ptr<MediaServer> server(new MediaServer(std::move(scope), fd, ntohs(address.sin_port), std::move(secret)));
    std::thread([shared = server->shared_] {
        while (!shared->stop) {
            pollfd p{shared->fd, POLLIN, 0};
            if (::poll(&p, 1, 250) <= 0) continue;
            int client = ::accept4(shared->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::thread([shared, client] {
                serve_media_connection(client, *shared->scope, shared->secret);
                ::close(client);
            }).detach();
        }
        ::close(shared->fd);
    }).detach();
    return server;
}

MediaServer::MediaServer(std::shared_ptr<const AssetScope> scope, int fd, std::uint16_t port, std::string secret)
    : shared_(std::make_shared<Shared>()), port_(port) {
    shared_->scope = std::move(scope);
    shared_->fd = fd;
    shared_->secret = std::move(secret);
}

MediaServer::~MediaServer() { shared_->stop = true; }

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
