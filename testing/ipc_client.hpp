// The test side of kivo-ipc: starts the harness, sends it command lines and collects its answers
// and events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/process.hpp"

namespace kivo::testing {

class IpcClient {
public:
    struct Options {
        std::optional<std::filesystem::path> home;  // --home; none: a temporary home of the harness
        bool no_state = false;                      // --no-state
        std::optional<unsigned> regions;            // --regions N
        // --preview WxH: the regions' still (with regions only).
        std::optional<std::pair<unsigned, unsigned>> preview;
        std::optional<std::filesystem::path> log;  // --log FILE
        // Environment changes for the harness (DISPLAY, KIVO_NO_AUDIO_DEVICES, PATH, ...).
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    };

    // Starts the harness; a harness that cannot start fails the calling test (ok() is false).
    explicit IpcClient(Options options);
    IpcClient() : IpcClient(Options{}) {}
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    bool ok() const { return child_ != nullptr; }
    const std::string& start_error() const { return start_error_; }

    // Writes one raw input line.
    void send_line(const std::string& line);
    // Sends a command (arguments or base64 bytes) and answers its id.
    std::string send(const std::string& cmd, nlohmann::json args = nlohmann::json::object());
    std::string send_bytes(const std::string& cmd, const std::string& base64);
    // Waits for the answer line of the id: {"id", "ok", "value"} or {"id", "ok", "error"}.
    nlohmann::json wait(const std::string& id);
    // send + wait.
    nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object());
    // A harness request ({"harness": what}) with an id, and its answer.
    nlohmann::json harness(const std::string& what, nlohmann::json extra = nlohmann::json::object());
    // Hands a path to the page as the shell does: `use` "read" for a file picked in the open dialog
    // or dropped on the window, "write" for one named in the save dialog. Answers the harness's
    // answer line ({"ok": true, "value": null} when taken).
    nlohmann::json user_path(const std::string& use, const std::filesystem::path& path);

    // Waits for the first event (from the start of the run) for which `match` holds; none when the
    // harness ends or the wait limit passes first.
    std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json&)>& match,
                                             std::chrono::seconds limit = std::chrono::seconds(120));
    std::vector<nlohmann::json> events() const;
    // Every output line, in order.
    std::vector<nlohmann::json> lines() const;

    // Closes the input, waits for the harness to end and answers its exit code (-1: by a signal).
    int finish();
    // Sends the harness a signal (SIGKILL: as a crash or `kill -9` ends it); finish() reaps it.
    bool signal(int sig);

private:
    void read_loop();

    std::unique_ptr<Child> child_;
    std::string start_error_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, nlohmann::json> answers_;
    std::vector<nlohmann::json> events_;
    std::vector<nlohmann::json> lines_;
    bool closed_ = false;
    long next_id_ = 1;
};

}  // namespace kivo::testing
