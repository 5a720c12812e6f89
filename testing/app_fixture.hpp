// The set-ups the application tests share. For the command tests through kivo-ipc: the value or
// error of an answer, the harness on a home of its own, a recording xdg-open, the wait for the
// buffer and the loopback sharing server with scripted answers. For the tests of the real program:
// a fresh home with its XDG folders and the program's log, and the waits around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "testing/ipc_client.hpp"
#include "testing/python_peer.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::testing {

// ---- Commands through kivo-ipc

// The value of an answer that must have succeeded, the error of one that must have failed; an
// answer of the other kind fails the test (and gives null).
nlohmann::json value_of(const nlohmann::json& answer);
nlohmann::json error_of(const nlohmann::json& answer);
// The error a command gives for a refused input: {"code": "invalid", "message": message}.
nlohmann::json invalid(const std::string& message);

// The harness on `home`, without a Wayland session or audio devices, on the X display given (none:
// no display at all).
IpcClient::Options harness_options(const TempDir& home, std::optional<std::string> display = std::nullopt);

// Puts an xdg-open first on the harness's PATH that only writes down its arguments, one line a
// call, into the file it answers (<home>/opened.txt).
std::filesystem::path add_recording_opener(const TempDir& home, IpcClient::Options& options);

// Polls get_status until the buffer holds `seconds` (it fills in real time); fails the test when
// it never does.
void wait_for_buffer(IpcClient& ipc, double seconds);

// The lines of a file another process appends to, once it holds `count` of them (what it holds
// when the wait ends first).
std::vector<std::string> wait_for_lines(const std::filesystem::path& file, std::size_t count);

// The loopback sharing server (testing/share/fake_sharing_server.py) answering scripted routes. It
// keeps its routes file and the log of the requests it saw in `store`.
class SharingServer {
public:
    SharingServer(const std::filesystem::path& store, const std::vector<std::string>& extra_args);

    bool ok() const { return peer_ != nullptr; }
    const std::string& error() const { return error_; }
    // Its address; one where nothing listens when it did not start.
    std::string base() const;

    // Replaces the scripted answers (the server reads them again for every request).
    void set_routes(const nlohmann::json& routes);
    // One scripted answer only.
    void route(const std::string& method, const std::string& path, int status, const nlohmann::json& body = nullptr);
    // The requests seen so far, which are then forgotten.
    std::vector<nlohmann::json> take_requests();
    // A header of a logged request.
    static std::optional<std::string> header(const nlohmann::json& request, const std::string& name);

private:
    std::filesystem::path store_;
    std::filesystem::path routes_;
    std::unique_ptr<PythonPeer> peer_;
    std::string error_;
};

// ---- The real program

// Checks `done` every tenth of a second until it holds or the limit passes; answers the last check.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90));

// What a command wrote to its output; "" when it failed or did not end within 20 seconds.
std::string run_text(const std::string& program, std::vector<std::string> args);

// The id of the program's visible window "Kivo" (xdotool); "" when none shows.
std::string kivo_window();

// Fails the test, and writes the run's crash ledger (KIVO_CRASH_LEDGER), when the program ended by
// a signal other than SIGTERM or SIGKILL (the ones tests send).
void check_not_crashed(const ExitStatus& status);
// Whether the child ends with `code` within 90 seconds (a crash fails the test, see above).
bool ended_with(Child& child, int code);
// Sends the program SIGTERM; answers whether it then ended with 0.
bool ends_on_sigterm(Child& child);
// For a failed wait: "the program is still running", or how it ended (it is then reaped).
std::string child_state(Child& child);

// A fresh home for runs of the program: HOME and its XDG config, cache and data folders in one
// temporary folder, which also holds the program's log.
struct ProgramHome {
    ProgramHome(std::filesystem::path program, std::string_view label);

    std::filesystem::path program;
    TempDir dir;

    // The program's own settings folder.
    std::filesystem::path config() const { return dir / "config" / "io.kivo.app"; }
    std::filesystem::path log() const { return dir / "data" / "io.kivo.app" / "logs" / "Kivo.log"; }
    bool logged(const std::string& text) const;
    std::size_t count_logged(const std::string& text) const;

    // The program with `args` on this home, its output dropped.
    Command command(std::vector<std::string> args = {}) const;
    // Starts command(args); a failed start fails the test and gives null.
    std::unique_ptr<Child> start(std::vector<std::string> args = {}) const;
};

}  // namespace kivo::testing
