/*
 * Runs a Python script as another user in a child process and follows it through the child's
 * stdout pipe. The constructor spawns it, wait_until_flooding reads as far as the line that marks
 * the start of the hammering, and finish reads the rest, waits for the exit and parses the totals.
 * Both readers append to output_, so the report is whole whichever of them read a part. finish
 * comes last, since it blocks until the pipe reaches its end.
 */
#include "testing/loopback_flood.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace kivo::testing {

namespace {

// Both ends of a held connection live in the script's process and cost two descriptors, so it
// raises its limit first: 3000 held and 16 threads want 2 * 3000 + 4 * 16 + 64 = 6128, capped by
// the hard limit. Thread i starts at port i modulo the port count and moves on one port per round.
// A refused or timed-out connection still counts as an attempt.
constexpr const char* kAttacker = R"(
import resource, socket, sys, threading
ports = [int(p) for p in sys.argv[1].split(",")]
hold, rounds, threads = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = 2 * hold + 4 * threads + 64
if hard != resource.RLIM_INFINITY:
    want = min(want, hard)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1024)
held = []
for _ in range(hold):
    c = socket.create_connection(listener.getsockname())
    s, _ = listener.accept()
    held += [c, s]
print("flooding", flush=True)
lock = threading.Lock()
counts = {"attempts": 0, "answered": 0}
def hammer(i):
    for r in range(rounds):
        data = b""
        try:
            s = socket.create_connection(("127.0.0.1", ports[(i + r) % len(ports)]), timeout=20)
            try:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                data = s.recv(100)
            finally:
                s.close()
        except OSError:
            pass
        with lock:
            counts["attempts"] += 1
            if data:
                counts["answered"] += 1
workers = [threading.Thread(target=hammer, args=(i,)) for i in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
print("attempts", counts["attempts"], "answered", counts["answered"], flush=True)
sys.exit(3 if counts["answered"] else 0)
)";

std::string join_ports(const std::vector<std::uint16_t>& ports) {
    std::string out;
    for (const auto port : ports) out += (out.empty() ? "" : ",") + std::to_string(port);
    return out;
}

}  // namespace

ForeignFlood::ForeignFlood(const std::vector<std::uint16_t>& ports, FloodOptions options) {
    // The last four arguments become sys.argv[1] to [4] in this order. Changing the user needs
    // privileges; if setpriv is refused after the spawn, that shows as an early end in
    // wait_until_flooding.
    Command command("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/python3", "-c",
                                kAttacker, join_ports(ports), std::to_string(options.held_connections),
                                std::to_string(options.rounds), std::to_string(options.threads)});
    command.out = Stdio::Pipe;
    auto child = Child::spawn(command);
    if (!child) {
        failure_ = "the attacker did not start: " + child.error().message();
        return;
    }
    child_ = std::move(child).value();
}

ForeignFlood::~ForeignFlood() = default;

bool ForeignFlood::wait_until_flooding() {
    if (!child_) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The search covers the accumulated text because one read may bring half of the marker or more
    // than it.
    while (output_.find("flooding\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The time left is computed anew on each pass, so output arriving in pieces does not
        // extend the limit.
        pollfd p{child_->stdout_pipe().get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            failure_ = "the attacker did not start flooding in time";
            return false;
        }
        char buf[256];
        const ssize_t n = ::read(child_->stdout_pipe().get(), buf, sizeof buf);
        if (n <= 0) {
            failure_ = "the attacker ended early: " + child_->wait().to_string() + " " + output_;
            return false;
        }
        output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool ForeignFlood::running() { return child_ && !child_->try_wait(); }

ForeignFlood::Outcome ForeignFlood::finish() {
    Outcome outcome;
    if (!child_) return outcome;
    char buf[256];
    ssize_t n;
    // The pipe is drained before the wait: a child blocked on writing to a full pipe would never
    // exit.
    while ((n = ::read(child_->stdout_pipe().get(), buf, sizeof buf)) > 0)
        output_.append(buf, static_cast<std::size_t>(n));
    const auto status = child_->wait();
    outcome.exit_code = status.exited ? status.code : -1;
    outcome.report = output_;
    const auto at = output_.find("attempts ");
    if (at != std::string::npos) {
        std::istringstream words(output_.substr(at));
        std::string word;
        // For "attempts 2400 answered 0" (16 threads of 150 rounds), word swallows the two labels
        // and the numbers go into the fields.
        words >> word >> outcome.attempts >> word >> outcome.answered;
    }
    return outcome;
}

}  // namespace kivo::testing
