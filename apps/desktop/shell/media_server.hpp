// WebKitGTK's media player (GStreamer) cannot read custom schemes, so <video> and <audio> read
// local media from a loopback HTTP server that serves the same asset scope: 127.0.0.1 only, a
// random port, and a random secret as the first path segment, so no other program can guess a
// valid address. The page keeps writing asset URLs; a script the shell puts into its own page
// turns them into this server's addresses for media elements only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/shell/asset_scope.hpp"
#include "core/base/result.hpp"

namespace kivo::shell {

class MediaServer {
public:
    // Listens on 127.0.0.1 (any free port) and serves files of `scope` until destroyed.
    static Result<std::unique_ptr<MediaServer>> start(std::shared_ptr<const AssetScope> scope);
    ~MediaServer();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string origin() const;
    // The address that stands for an asset URL's encoded path: origin + "/" + secret + "/".
    std::string base() const;

    // The script that maps asset URLs of media elements onto this server; it does nothing in a
    // page of any other origin than `page_origin`.
    std::string page_script(std::string_view page_origin) const;

private:
    MediaServer(std::shared_ptr<const AssetScope> scope, int fd, std::uint16_t port, std::string secret);
    void accept_loop();

    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_;
};

// One request of the media server, answered on the connected socket `fd` (exposed for tests).
void serve_media_connection(int fd, const AssetScope& scope, std::string_view secret);

}  // namespace kivo::shell
