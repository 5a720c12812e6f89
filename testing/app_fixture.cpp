/*
 * Turns the two ways of driving the application, JSON commands and a spawned process, into steps
 * that report failures to the running test. On the command side, harness_options sets up the
 * environment, add_recording_opener extends it, and value_of or error_of unpacks each answer.
 * SharingServer exchanges data with its Python process through files in one folder: routes go in,
 * logged requests come out. On the process side, ProgramHome starts the child, and ended_with and
 * child_state pass its exit status through check_not_crashed, so a crash is recorded wherever it
 * is noticed.
 */
#include "testing/app_fixture.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing "ok" counts as false here and as true in error_of, so a malformed answer fails the
// test in both. The check does not stop the test: the caller carries on with null.
json value_of(const json& answer) {
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.value("value", json());
}

json error_of(const json& answer) {
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    return answer.value("error", json());
}

json invalid(const std::string& message) { return json{{"code", "invalid"}, {"message", message}}; }

// The display also decides about hotkeys: kivo-ipc opens its shortcut service only when DISPLAY is
// set and not empty.
IpcClient::Options harness_options(const TempDir& home, std::optional<std::string> display) {
    IpcClient::Options options;
    options.home = home.path();
    options.env = {{"DISPLAY", std::move(display)},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"XDG_SESSION_TYPE", std::nullopt},
                   {"KIVO_NO_AUDIO_DEVICES", "1"}};
    return options;
}

fs::path add_recording_opener(const TempDir& home, IpcClient::Options& options) {
    const fs::path opened = home / "opened.txt";
    // "$*" joins the arguments with blanks into one line, and ">>" appends, so successive calls
    // add up in the file.
    const fs::path opener =
        home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + opened.string() + "\"\n");
    ::chmod(opener.c_str(), 0755);
    const char* path = std::getenv("PATH");
    // The first match on PATH wins, so this folder goes in front of the installed xdg-open; the
    // rest is kept for the other tools.
    options.env.emplace_back("PATH", (home / "bin").string() + ":" + (path ? path : ""));
    return opened;
}

void wait_for_buffer(IpcClient& ipc, double seconds) {
    for (int i = 0; i < 600; ++i) {
        const json status = value_of(ipc.call("get_status"));
        if (status["bufferedSeconds"].get<double>() >= seconds) return;
        // The pause happens in the harness: it reads the next get_status line only after 0.1
        // seconds, so the following call waits that long. 600 rounds make at least 60 seconds.
        ipc.send_line(R"({"sleep":0.1})");
    }
    FAIL() << "the buffer never held " << seconds << " seconds";
}

namespace {
// A file that does not exist yet gives no lines, so a wait can begin before the other process has
// written anything.
std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
}  // namespace

// 3000 rounds of 20 ms make about 60 seconds. The whole file is read again each round, and once
// more after the last pause.
std::vector<std::string> wait_for_lines(const fs::path& file, std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
        auto lines = read_lines(file);
        if (lines.size() >= count) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_lines(file);
}

SharingServer::SharingServer(const fs::path& store, const std::vector<std::string>& extra_args)
    : store_(store), routes_(store / "routes.json") {
    // The routes file has to exist before the server is started with its path. The store folder
    // must be there already, since opening a file for writing creates no folders and the rename
    // would then throw.
    set_routes(json::array());
    std::vector<std::string> args = {"--store", store_.string(), "--routes", routes_.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    peer_ = PythonPeer::start("fake_sharing_server.py", args, error_);
}

std::string SharingServer::base() const { return peer_ ? peer_->base() : "http://127.0.0.1:9"; }

void SharingServer::set_routes(const json& routes) {
    // Written whole and moved into place: the server never reads half a file.
    const fs::path tmp = routes_.string() + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is renamed.
    std::ofstream(tmp) << routes.dump();
    fs::rename(tmp, routes_);
}

void SharingServer::route(const std::string& method, const std::string& path, int status, const json& body) {
    json entry = {{"method", method}, {"path", path}, {"status", status}};
    // Without a body the key is left out altogether, so the server does not see an explicit null.
    if (!body.is_null()) entry["body"] = body;
    set_routes(json::array({entry}));
}

std::vector<json> SharingServer::take_requests() {
    const fs::path log = store_ / "requests.jsonl";
    std::vector<json> requests;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) requests.push_back(json::parse(line));
    in.close();
    // Removing the log makes the next call return later requests only. If nothing was logged the
    // file is missing, which is no error here: the result is empty.
    fs::remove(log);
    return requests;
}

// Names are compared exactly, including case, and the first of several equal headers wins.
std::optional<std::string> SharingServer::header(const json& request, const std::string& name) {
    for (const auto& pair : request["headers"])
        if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
    return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One more check after the deadline catches a condition that became true during the last
    // pause, and a limit of zero still checks once.
    return done();
}

std::string run_text(const std::string& program, std::vector<std::string> args) {
    auto output = run_to_completion(Command(program, std::move(args)), std::chrono::seconds(20));
    return output.ok() ? output->out : std::string();
}

std::string kivo_window() {
    // The anchors keep out windows whose title merely contains "Kivo". xdotool prints one id per
    // line, and the first is taken.
    std::string found = run_text("xdotool", {"search", "--onlyvisible", "--name", "^Kivo$"});
    return found.substr(0, found.find('\n'));
}

void check_not_crashed(const ExitStatus& status) {
    // A normal exit passes with any code; judging the code is left to ended_with.
    if (status.exited || status.signal == SIGTERM || status.signal == SIGKILL) return;
    // A crash is never washed out by a retry: it goes to the run's ledger as well as failing here.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string line = fmt::format("{}.{}: the program ended by {}", test ? test->test_suite_name() : "?",
                                         test ? test->name() : "?", status.to_string());
    if (const char* ledger = std::getenv("KIVO_CRASH_LEDGER"); ledger && *ledger) {
        std::ofstream out(ledger, std::ios::app);
        out << line << '\n';
    }
    ADD_FAILURE() << "CRASH " << line;
}

bool ended_with(Child& child, int code) {
    auto status = child.wait_for(std::chrono::seconds(90));
    if (status) check_not_crashed(*status);
    // False also when the child is still running after the wait, or when a signal ended it. So in
    // ends_on_sigterm a program that dies of SIGTERM instead of handling it and exiting with 0
    // gives false, without being reported as a crash.
    return status && status->exited && status->code == code;
}

bool ends_on_sigterm(Child& child) {
    child.signal(SIGTERM);
    return ended_with(child, 0);
}

std::string child_state(Child& child) {
    if (auto ended = child.try_wait()) {
        check_not_crashed(*ended);
        return "the program ended: " + ended->to_string() + "\n";
    }
    return "the program is still running\n";
}

ProgramHome::ProgramHome(fs::path program, std::string_view label) : program(std::move(program)), dir(label) {}

bool ProgramHome::logged(const std::string& text) const { return slurp(log()).find(text) != std::string::npos; }

std::size_t ProgramHome::count_logged(const std::string& text) const {
    const std::string all = slurp(log());
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// The folder names must agree with config() and log(), which look under "config" and "data" of the
// same home.
Command ProgramHome::command(std::vector<std::string> args) const {
    Command command(program.string(), std::move(args));
    command.set_env("HOME", dir.path().string());
    command.set_env("XDG_CONFIG_HOME", (dir / "config").string());
    command.set_env("XDG_CACHE_HOME", (dir / "cache").string());
    command.set_env("XDG_DATA_HOME", (dir / "data").string());
    command.out = Stdio::Null;
    command.err = Stdio::Null;
    return command;
}

std::unique_ptr<Child> ProgramHome::start(std::vector<std::string> args) const {
    auto child = Child::spawn(command(std::move(args)));
    EXPECT_TRUE(child.ok());
    return child.ok() ? std::move(*child) : nullptr;
}

}  // namespace kivo::testing
