// WebKitGTK's media player (GStreamer) cannot read custom schemes, so <video> and <audio> read
// local media from a loopback HTTP server that serves the same asset scope: 127.0.0.1 only, a
// random port, and a random secret as the first path segment, so no other program can guess a
// valid address. The page keeps writing asset URLs; a script the shell puts into its own page
// turns them into this server's addresses for media elements only.
//
// It follows the rules of all our loopback servers (see core/base/loopback_server.hpp): only
// processes of our own user are served, at most `max_connections` at once. A request whose path
// does not begin with the secret is closed at once, unanswered.
//
// A connection's whole life is bounded. Every answer closes its connection ("Connection:
// close"), so a connection carries one request; its head must be complete within `head_time` of
// the connection's start (trickling bytes does not extend it), and while the answer is sent the
// peer may keep the server waiting, taking no bytes, for at most `stall_time` in all (not per
// gap). Time spent sending to a peer that keeps up is not limited: that peer is reading the file
// as fast as the machine can, so a large file ends soon enough. A fixed limit on the whole life
// would instead cut a long playback. The page's <video> reads a clip as a run of range requests
// (WebKit re-asks from where it stopped every ten megabytes or so, each a fraction of a second),
// and reads each as fast as it comes, so it never comes near either limit; a peer that reads
// slowly or stops reading spends its waiting time and is cut off, however long the file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/shell/asset_scope.hpp"
#include "core/base/result.hpp"

namespace kivo::shell {

struct MediaServerLimits {
    // The page needs a handful at once (a video, a few audio tracks, the odd seek).
    std::size_t max_connections = 32;
    std::chrono::milliseconds head_time{10000};
    std::chrono::milliseconds stall_time{60000};
};

class MediaServer {
public:
    // Listens on 127.0.0.1 (any free port) and serves files of `scope` until destroyed.
    static Result<std::unique_ptr<MediaServer>> start(std::shared_ptr<const AssetScope> scope,
                                                      MediaServerLimits limits = {});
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
    MediaServer(std::shared_ptr<const AssetScope> scope, std::uint16_t port, std::string secret);

    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_;
};

}  // namespace kivo::shell
