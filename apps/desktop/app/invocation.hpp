// What the bridge hands to the command handler for one call from the page, and the one-shot
// answer channel back to it. GTK-free: the commands and the headless harness include it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace kivo {
class AppHandle;  // apps/desktop/app/app_handle.hpp
}

namespace kivo::shell {

// The page sent either a JSON value (normally an object of arguments) or raw bytes.
struct BytesPayload {
    std::string bytes;
};
using Payload = std::variant<nlohmann::json, BytesPayload>;

// One answer: success with compact JSON text, or failure whose body is JSON text as well (a
// CommandError object, or a JSON string for failures of the calling convention).
struct Answer {
    bool ok = false;
    std::string json;
};

// Answers the page exactly once. Copies share one answer slot: the first answer wins, later ones
// are ignored. May be used from any thread; the sink the shell installs moves the answer to the
// main thread. When the last copy goes without an answer, the page still gets a failure text, so
// no promise is left hanging.
class Responder {
public:
    using Sink = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Sink sink, std::string dropped_text = "the command ended without an answer")
        : slot_(std::make_shared<Slot>(std::move(sink), std::move(dropped_text))) {}

    // Success: `compact_json` is the result as JSON text ("null" for no result).
    void ok_json(std::string compact_json) const { send({true, std::move(compact_json)}); }
    void ok(const nlohmann::json& value) const { ok_json(value.dump()); }
    // Failure of the program: {code, message}.
    void error(AppError error) const { send({false, error_to_command_error(std::move(error)).dump()}); }
    void error_object(const nlohmann::json& command_error) const { send({false, command_error.dump()}); }
    // Failure of the calling convention: a plain message, sent as a JSON string.
    void error_text(const std::string& message) const { send({false, nlohmann::json(message).dump()}); }

    bool valid() const { return slot_ != nullptr; }
    bool answered() const { return slot_ && slot_->answered.load(); }

private:
    struct Slot {
        Slot(Sink s, std::string dropped) : sink(std::move(s)), dropped_text(std::move(dropped)) {}
        ~Slot() {
            if (!answered.exchange(true) && sink) sink({false, nlohmann::json(dropped_text).dump()});
        }
        Sink sink;
        std::string dropped_text;
        std::atomic<bool> answered{false};
    };

    void send(Answer answer) const {
        if (!slot_ || slot_->answered.exchange(true)) return;
        if (slot_->sink) slot_->sink(std::move(answer));
    }

    std::shared_ptr<Slot> slot_;
};

// One call from the page. The handler may move it (or its parts) into a task when it takes it.
struct Invocation {
    std::string name;          // compared byte for byte
    Payload payload;           // JSON value or raw bytes
    std::string window_label;  // the calling window ("main")
    Responder responder;
    std::shared_ptr<kivo::AppHandle> app;  // the shell: state, events, windows, asset scope
    // The argument keys the command's row declares ("id title"), set by the table that runs it:
    // the only keys its body may read.
    std::string_view arg_keys;
};

// The application's command handler. Answers true when the name is one of its commands (the
// invocation has then been answered, or moved into a task that will answer it); false when it
// is not, leaving the invocation untouched: the bridge then answers "Command {} not found".
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace kivo::shell
