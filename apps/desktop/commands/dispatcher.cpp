/*
 * Takes a command name sent by the page to the body that answers it. invoke_handler finds the row
 * through an index built over the static table, gives the invocation the row's argument keys and a
 * responder that logs failures, then runs the body inline or moves the invocation into a task on
 * the shared runtime. Answers come back through that responder: a success goes straight on, a
 * failure is logged first and then forwarded. Command bodies call require_state to get the
 * application state or have its absence answered for them.
 */
#include "apps/desktop/commands/dispatcher.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/commands/dispatcher_internal.hpp"
#include "core/base/utf8.hpp"

namespace kivo::commands {

namespace {

using enum CommandKind;

// Every command, one row each: {name, Sync|Async, &body, "the argument keys it reads"}. The page's
// commands come first, in the order of the page's list (web/src/api/api.ts); the commands of test
// runs after them. The compiler counts the rows.
const auto kCommands = std::to_array<CommandEntry>({
    {"get_settings", Sync, &get_settings, ""},
    {"update_settings", Async, &update_settings, "settings"},
    {"get_app_settings", Sync, &get_app_settings, ""},
    {"update_app_settings", Sync, &update_app_settings, "settings"},
    {"take_pending_ui_action", Sync, &take_pending_ui_action, ""},
    {"check_hotkey", Sync, &check_hotkey, "accelerator action"},
    {"library_export", Async, &library_export, "id targetBytes dest"},
    {"buffer_snapshot", Async, &buffer_snapshot, ""},
    {"buffer_save_range", Async, &buffer_save_range, "id start end precise displays audio mixFrom denoise gain"},
    {"buffer_denoise_track", Async, &buffer_denoise_track, "id track level"},
    {"buffer_kept", Sync, &buffer_kept, ""},
    {"buffer_discard", Async, &buffer_discard, "id"},
    {"buffer_room", Sync, &buffer_room, ""},
    {"clipboard_copy_file", Async, &clipboard_copy_file, "path"},
    {"install_ffmpeg", Async, &install_ffmpeg, ""},
    {"cancel_ffmpeg_install", Sync, &cancel_ffmpeg_install, ""},
    {"get_tools", Async, &get_tools, ""},
    {"refresh_tools", Async, &refresh_tools, ""},
    {"encoder_status", Async, &encoder_status, "testedOnly"},
    {"list_displays", Async, &list_displays, ""},
    {"list_audio_devices", Async, &list_audio_devices, ""},
    {"capture_preview", Async, &capture_preview, "displayId maxWidth"},
    {"list_audio_apps", Async, &list_audio_apps, ""},
    {"auto_capture_support", Sync, &auto_capture_support, ""},
    {"list_running_apps", Async, &list_running_apps, ""},
    {"list_windows", Async, &list_windows, ""},
    {"window_preview", Async, &window_preview, "id maxWidth"},
    {"get_status", Sync, &get_status, ""},
    {"start_capture", Async, &start_capture, ""},
    {"stop_capture", Async, &stop_capture, ""},
    {"save_clip", Async, &save_clip, "seconds displays"},
    {"start_recording", Async, &start_recording, ""},
    {"stop_recording", Async, &stop_recording, ""},
    {"library_list", Async, &library_list, ""},
    {"library_rename", Async, &library_rename, "id title"},
    {"library_delete", Async, &library_delete, "id"},
    {"library_import", Async, &library_import, "path"},
    {"library_trim", Async, &library_trim, "id start end precise"},
    {"library_thumbnail", Async, &library_thumbnail, "id"},
    {"library_reveal", Async, &library_reveal, "id"},
    {"target_set_secret", Async, &target_set_secret, "targetId secret"},
    {"target_has_secret", Async, &target_has_secret, "targetId"},
    {"target_clear_secret", Async, &target_clear_secret, "targetId"},
    {"target_test", Async, &target_test, "targetId"},
    {"fennowick_register", Async, &fennowick_register, "baseUrl username email"},
    {"fennowick_games", Async, &fennowick_games, "baseUrl"},
    {"upload", Async, &upload, "id targetId meta"},
    {"kivo_wait_ready", Async, &kivo_wait_ready, "id targetId remoteId url"},
    {"open_link", Async, &open_link, "url"},
    {"kivo_new_id", Async, &kivo_new_id, "targetId"},
    {"kivo_unlink_discord", Async, &kivo_unlink_discord, "targetId"},
    {"kivo_set_discord_visibility", Async, &kivo_set_discord_visibility, "targetId visibility"},
    {"kivo_status", Async, &kivo_status, "targetId"},
    {"kivo_set_theme", Async, &kivo_set_theme, "targetId theme"},
    {"kivo_clip_views", Async, &kivo_clip_views, "targetId"},
    {"kivo_device_sign_in", Async, &kivo_device_sign_in, "baseUrl kivoId"},
    {"kivo_copy_key", Async, &kivo_copy_key, "targetId"},
    {"kivo_devices", Async, &kivo_devices, "targetId"},
    {"kivo_remove_device", Async, &kivo_remove_device, "targetId deviceId"},
    {"kivo_remove_upload", Async, &kivo_remove_upload, "id url"},
    // A test's slow command: {seconds, value} answered after that time (the end-to-end scenarios).
    {"test_late_answer", Async, &test_late_answer, "seconds value", CommandUse::Tests},
});

// The start of an argument failure, up to the command's name; what follows it describes the value.
constexpr std::string_view kArgsFailure = "invalid args `";

// Passes a failure the logging responder saw on to the page's responder unchanged.
void forward_failure(const Responder& to, const std::string& json) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which ends in the
    // last branch and is passed on as it stands. A JSON string such as "gone" loses its quotes
    // before it reaches error_text.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_string())
        to.error_text(parsed.get<std::string>());
    else if (!parsed.is_discarded())
        to.error_object(parsed);
    else
        to.error_text(json);
}

// A responder that logs a failure and hands every answer on to `inner`, once.
Responder logging_responder(std::string name, Responder inner) {
    // The lambda owns the name and the page's responder, because an async command can answer after
    // invoke_handler has returned.
    return Responder([name = std::move(name), inner = std::move(inner)](shell::Answer answer) {
        if (answer.ok) {
            inner.ok_json(std::move(answer.json));
            return;
        }
        log_command_failure(name, answer.json);
        forward_failure(inner, answer.json);
    });
}

}  // namespace

void log_command_failure(std::string_view name, std::string_view answer_json) {
    const auto logger = log_target("kivo_lib::commands");
    const nlohmann::json parsed = nlohmann::json::parse(answer_json, nullptr, false);
    // The order of the tests matters: on a const object, [] with a missing key is undefined
    // behaviour, so contains has to come first. An answer that is a plain string or not JSON has
    // no code and is logged as a warning.
    const bool expected = parsed.is_object() && parsed.contains("code") && parsed["code"] == "unsupported";
    if (!expected) {
        logger->warn("{} failed: {}", name, failure_log_text(answer_json));
        return;
    }
    // What this platform cannot do (a display preview on X11, for one) is an answer the page
    // expects and asks for again and again: told once, at debug level.
    static std::mutex lock;
    static std::set<std::string, std::less<>> told;
    // A line break is a sure separator, since failure_log_text turns the ones in a message into
    // spaces.
    std::string key = std::string(name) + '\n' + failure_log_text(answer_json);
    {
        std::lock_guard guard(lock);
        // Looking up and inserting are one step under the lock, so of two tasks failing alike at
        // the same moment only one goes on to log.
        if (!told.insert(key).second) return;
    }
    logger->debug("{} is not available here: {}", name, failure_log_text(answer_json));
}

std::string failure_log_text(std::string_view answer_json) {
    const nlohmann::json parsed = nlohmann::json::parse(answer_json, nullptr, false);
    std::string message;
    if (parsed.is_string())
        message = parsed.get<std::string>();
    else if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
        message = parsed["message"].get<std::string>();
    else
        message = "the answer carried no message";

    // For example, "invalid args `id` for command `library_delete`: ..." is kept up to the
    // backtick after library_delete. This runs before the length limit, while both markers are
    // still in the text.
    if (message.starts_with(kArgsFailure)) {
        // "invalid args `{key}` for command `{command}`: {what was wrong with the value}"
        constexpr std::string_view kForCommand = "` for command `";
        const std::size_t command = message.find(kForCommand, kArgsFailure.size());
        // A missing separator is carried on as npos; adding to npos would wrap round and start the
        // second search near the front of the message.
        const std::size_t end =
            command == std::string::npos ? command : message.find('`', command + kForCommand.size());
        if (end != std::string::npos) message.resize(end + 1);
    }

    std::string line;
    line.reserve(message.size());
    // Going byte by byte is sound for UTF-8, where these three control characters never occur
    // inside a longer sequence. A Windows line end becomes one space, as its \r is dropped.
    for (char c : message) {
        if (c == '\r') continue;
        line.push_back(c == '\n' || c == '\t' ? ' ' : c);
    }
    // A line of exactly 2000 bytes stays whole; one of 2001 is cut to at most 1997, which leaves
    // room for the three dots.
    if (line.size() > kFailureLogBytes) {
        line.resize(utf8_cut_bytes(line, kFailureLogBytes - 3).size());
        line += "...";
    }
    return line;
}

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
    // Built on the first call, which the language makes safe between threads, and never freed, so
    // a task still running at exit can use it. Keys and values point into kCommands, whose rows
    // must therefore stay where they are.
    static const auto* index = [] {
        auto* map = new std::unordered_map<std::string_view, const CommandEntry*>();
        for (const auto& entry : kCommands) map->emplace(entry.name, &entry);
        return map;
    }();
    auto it = index->find(name);
    return it == index->end() ? nullptr : it->second;
}

bool test_automation() {
    static const bool on = [] {
        // getenv gives null for an unset variable, so that is tested before the string_view is
        // made. Only the exact text "1" counts; "true" leaves test commands off.
        const char* value = std::getenv("KIVO_TEST_AUTOMATION");
        return value && std::string_view(value) == "1";
    }();
    return on;
}

bool invoke_handler(shell::Invocation& call) {
    const CommandEntry* entry = find_command(call.name);
    // This has to stay ahead of the writes below, because a false answer promises the caller an
    // unchanged invocation.
    if (!entry || (entry->use == CommandUse::Tests && !test_automation())) return false;
    // Set before the body runs, since the body's Args checks each key it reads against this list.
    call.arg_keys = entry->keys;
    call.responder = logging_responder(call.name, std::move(call.responder));
    if (entry->kind == CommandKind::Sync) {
        entry->body(call);
        return true;
    }
    // The invocation is moved from here, so the caller must not use it after an async command.
    // Holding it by shared_ptr also lets this non-mutable lambda pass the body a reference it can
    // change.
    runtime().spawn(
        [body = entry->body, task = std::make_shared<shell::Invocation>(std::move(call))]() { body(*task); });
    // True means the command was found and started, not that it succeeded; its outcome goes
    // through the responder.
    return true;
}

// A null result means the failure has already been answered, so the body must return without
// answering again. An invocation without an app is treated like one whose state is not registered.
std::shared_ptr<AppState> require_state(Invocation& call) {
    std::shared_ptr<AppState> state = call.app ? call.app->state() : nullptr;
    if (!state)
        call.responder.error_text(
            fmt::format("command {} needs the application state `state`, which has not been registered", call.name));
    return state;
}

Runtime& runtime() { return Runtime::shared(); }

}  // namespace kivo::commands
