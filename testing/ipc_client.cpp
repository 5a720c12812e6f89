/*
 * Runs the harness as a child process and talks to it in JSON lines over its standard input and
 * output. Callers write requests on their own thread, while one reader thread sorts the output
 * into answers by id, events and a list of all parsed lines. These containers are shared under
 * mutex_, and changed_ wakes waiting callers after new output and when the output ends.
 */
#include "testing/ipc_client.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/app_fixture.hpp"

namespace kivo::testing {

namespace {
// Long enough for a capture start with encoder tests on a loaded machine; only guards against a hang.
constexpr auto kAnswerLimit = std::chrono::seconds(180);
}  // namespace

IpcClient::IpcClient(Options options) {
    Command command(KIVO_IPC_PROGRAM);
    if (options.home) command.arg("--home").arg(options.home->string());
    if (options.no_state) command.arg("--no-state");
    if (options.regions) command.arg("--regions").arg(std::to_string(*options.regions));
    if (options.preview)
        command.arg("--preview")
            .arg(std::to_string(options.preview->first) + "x" + std::to_string(options.preview->second));
    if (options.log) command.arg("--log").arg(options.log->string());
    command.env = std::move(options.env);
    command.in = Stdio::Pipe;
    command.out = Stdio::Pipe;
    command.err = Stdio::Inherit;
    auto child = Child::spawn(command);
    if (!child.ok()) {
        start_error_ = child.error().message();
        ADD_FAILURE() << "kivo-ipc did not start (" << KIVO_IPC_PROGRAM << "): " << start_error_;
        return;
    }
    child_ = std::move(child).value();
    // Started only after child_ is set, because read_loop() uses it without a check.
    reader_ = std::thread([this] { read_loop(); });
}

IpcClient::~IpcClient() {
    if (child_) (void)finish();
}

void IpcClient::read_loop() {
    std::string pending;
    char buffer[65536];
    const int fd = child_->stdout_pipe().get();
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read may bring several lines or part of one: after `{"id":1}\n{"ev` the first object
        // is handled and `{"ev` stays in pending for the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            // With exceptions off a bad line comes back as a discarded value; a throw would leave
            // the thread function and end the test program.
            nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
            std::lock_guard guard(mutex_);
            if (line.is_discarded()) {
                ADD_FAILURE() << "kivo-ipc wrote a line that is not JSON: " << text;
                continue;
            }
            lines_.push_back(line);
            if (line.contains("event"))
                events_.push_back(line);
            else if (line.contains("id"))
                answers_[line["id"].is_string() ? line["id"].get<std::string>() : line["id"].dump()] = line;
        }
        changed_.notify_all();
    }
    // closed_ changes under the lock, so a waiter between its check and its sleep cannot miss it.
    std::lock_guard guard(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void IpcClient::send_line(const std::string& line) {
    if (!child_ || !child_->stdin_pipe().valid()) return;
    std::string text = line + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A pipe may take only part of the text, so the loop goes on from the first unwritten
        // byte.
        const ssize_t n = ::write(child_->stdin_pipe().get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string IpcClient::send(const std::string& cmd, nlohmann::json args) {
    std::string id;
    {
        std::lock_guard guard(mutex_);
        // harness() draws on the same counter, so numbers do not repeat: a first send() gives
        // "c1", a harness() after it "h2".
        id = "c" + std::to_string(next_id_++);
    }
    send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return id;
}

std::string IpcClient::send_bytes(const std::string& cmd, const std::string& base64) {
    std::string id;
    {
        std::lock_guard guard(mutex_);
        id = "c" + std::to_string(next_id_++);
    }
    send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"bytes", base64}}.dump());
    return id;
}

nlohmann::json IpcClient::wait(const std::string& id) {
    std::unique_lock lock(mutex_);
    // The end of the output also ends this wait, so the answer is looked up again below.
    const bool answered = changed_.wait_for(lock, kAnswerLimit, [&] { return answers_.count(id) > 0 || closed_; });
    if (!answered || !answers_.count(id)) {
        ADD_FAILURE() << "kivo-ipc gave no answer for " << id;
        return nlohmann::json{{"id", id}, {"ok", false}, {"error", "no answer"}};
    }
    return answers_[id];
}

nlohmann::json IpcClient::call(const std::string& cmd, nlohmann::json args) { return wait(send(cmd, std::move(args))); }

nlohmann::json IpcClient::harness(const std::string& what, nlohmann::json extra) {
    std::string id;
    {
        std::lock_guard guard(mutex_);
        id = "h" + std::to_string(next_id_++);
    }
    extra["id"] = id;
    extra["harness"] = what;
    send_line(extra.dump());
    return wait(id);
}

nlohmann::json IpcClient::user_path(const std::string& use, const std::filesystem::path& path) {
    return harness("userPath", {{"use", use}, {"path", path.string()}});
}

std::optional<nlohmann::json> IpcClient::wait_event(const std::function<bool(const nlohmann::json&)>& match,
                                                    std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    // Each wake-up scans from the first event, so one that came before this call is found too.
    // `match` runs with mutex_ held and must not call methods of this client that lock it.
    changed_.wait_for(lock, limit, [&] {
        for (const auto& event : events_)
            if (match(event)) {
                found = event;
                return true;
            }
        return closed_;
    });
    return found;
}

std::vector<nlohmann::json> IpcClient::events() const {
    std::lock_guard guard(mutex_);
    return events_;
}

std::vector<nlohmann::json> IpcClient::lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
}

int IpcClient::finish() {
    if (!child_) return -1;
    child_->stdin_pipe().reset();
    // The reader uses child_ until the harness closes its output, so the join must come before the
    // reset.
    if (reader_.joinable()) reader_.join();
    const ExitStatus status = child_->wait();
    child_.reset();
    check_not_crashed(status);
    return status.exited ? status.code : -1;
}

bool IpcClient::signal(int sig) { return child_ && child_->signal(sig); }

}  // namespace kivo::testing
