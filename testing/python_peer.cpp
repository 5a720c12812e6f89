/*
 * Starts a Python script as a child process and holds the caller until the script names its port
 * on standard output. The object is handed out only after that line has been parsed, so base() has
 * a real port to put into its URL. Failures detected on the way return null with the reason in
 * `error`, and the half-built peer is dropped with its child.
 */
#include "testing/python_peer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kivo::testing {

std::filesystem::path peer_script_dir() { return std::filesystem::path(KIVO_SOURCE_DIR) / "testing" / "share"; }

std::unique_ptr<PythonPeer> PythonPeer::start(const std::string& script, const std::vector<std::string>& args,
                                              std::string& error) {
    // -u turns off Python's output buffering; with a pipe as standard output, the port line could
    // otherwise sit in the buffer.
    Command command("/usr/bin/python3", {"-u", (peer_script_dir() / script).string()});
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.out = Stdio::Pipe;
    command.err = Stdio::Inherit;
    auto child = Child::spawn(command);
    if (!child.ok()) {
        error = "python3 did not start: " + child.error().message();
        return nullptr;
    }
    auto peer = std::make_unique<PythonPeer>();
    peer->child_ = std::move(child).value();
    std::string line;
    const int fd = peer->child_->stdout_pipe().get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        // Recomputed on each pass, so bytes that trickle in share one 30-second budget instead of
        // renewing it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            if (errno == EINTR) continue;
            error = "the peer " + script + " did not report its port";
            return nullptr;
        }
        char c = 0;
        if (::read(fd, &c, 1) != 1) {
            error = "the peer " + script + " ended before it listened";
            return nullptr;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (line.rfind("PORT ", 0) != 0) {
        error = "unexpected first line from " + script + ": " + line;
        return nullptr;
    }
    // "PORT 8123" passes the prefix test, and dropping its first 5 characters leaves "8123".
    peer->port_ = std::stoi(line.substr(5));
    return peer;
}

}  // namespace kivo::testing
