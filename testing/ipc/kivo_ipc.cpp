// kivo-ipc: drives the application's command dispatcher from the outside, without a window.
//
//   kivo-ipc [--home DIR] [--no-state] [--regions N [--preview WxH]] [--log FILE]
//
// It builds the real application state (folders, settings with their recovery, the engine and its
// library) under DIR, or under a fresh temporary home that is removed at the end, and runs a GLib
// main loop on the main thread, which is where the dispatcher is called, as in the program.
//
// Input, one JSON object per line:
//   {"id": 1, "cmd": "get_status", "args": {...}}      a command with JSON arguments
//   {"id": 2, "cmd": "save_clip", "bytes": "<base64>"}  a command with a raw byte payload
//   {"sleep": 0.5}                                     wait before reading the next line
//   {"barrier": true}                                  wait until every earlier command answered
//   {"id": 3, "harness": "echo", "args": ...}          answered on the main thread with the args
//   {"id": 4, "harness": "state"}                      {"uiJobs", "assetScope", "hotkeys"}
//   {"harness": "uiAction", "action": "reviewBuffer"}  the shell's page-action delivery
//   {"id": 5, "harness": "userPath", "use": "write", "path": "/abs/out.mp4"}
//                                                      the path as the shell's save dialog ("write")
//                                                      or open dialog or a drop ("read") hands it to
//                                                      the page; answered null
// Output, one JSON object per line, on the original standard output (fd 1 itself is pointed at
// standard error, so log lines and child output never mix into it):
//   {"id": 1, "ok": true, "value": ...}  {"id": 1, "ok": false, "error": ...}
//   {"event": "plova://event", "payload": ...}
// At the end of input it waits for every answer, stops a running capture and exits with 0.
// --no-state runs without any application state. --regions N captures N side-by-side regions of a
// 1280x720 screen as N displays, with test tones for the sound tracks; --preview WxH gives those
// displays a still of W x H grey pixels. --log FILE also appends the log lines to FILE.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "apps/desktop/app/app_handle.hpp"
#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/event_names.hpp"
#include "apps/desktop/app/invocation.hpp"
#include "apps/desktop/app/setup.hpp"
#include "apps/desktop/commands/dispatcher.hpp"
#include "apps/desktop/hotkeys/hotkeys.hpp"
#include "apps/desktop/hotkeys/x11_shortcuts.hpp"
#include "core/audio/sound_messages.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/leak_check.hpp"
#include "core/base/main_loop.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/forms/json_forms.hpp"
#include "testing/region_backend.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The deepest nesting a command line may have, as in the window's bridge.
constexpr int kMaxLineNesting = 256;

// Lines out, whole, from any thread.
class LineOut {
public:
    explicit LineOut(int fd) : fd_(fd) {}
    void write(std::string line) {
        line.push_back('\n');
        write_parts({line});
    }
    // One line made of the parts, written one after another (a large answer is not copied into an
    // envelope first); the line feed is the caller's.
    void write_parts(std::initializer_list<std::string_view> parts) {
        std::lock_guard guard(mutex_);
        for (const std::string_view part : parts) {
            const char* data = part.data();
            std::size_t left = part.size();
            while (left > 0) {
                const ssize_t n = ::write(fd_, data, left);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                data += n;
                left -= static_cast<std::size_t>(n);
            }
        }
    }

private:
    int fd_;
    std::mutex mutex_;
};

// Commands sent and not yet answered.
class Outstanding {
public:
    void add() {
        std::lock_guard guard(mutex_);
        ++count_;
    }
    void done() {
        {
            std::lock_guard guard(mutex_);
            --count_;
        }
        changed_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
};

void run_on_main(std::function<void()> task) { post_to_main_loop(std::move(task)); }

class HarnessHandle final : public AppHandle {
public:
    explicit HarnessHandle(LineOut& out) : out_(out) {}

    void set_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }

    std::shared_ptr<AppState> state() const override { return state_; }
    Status emit(std::string_view event, std::string_view payload_json) override {
        out_.write(std::string("{\"event\":") + nlohmann::json(std::string(event)).dump() +
                   ",\"payload\":" + std::string(payload_json) + "}");
        return {};
    }
    Status allow_asset_scope(const fs::path& folder) override {
        std::lock_guard guard(scope_mutex_);
        scope_.insert(folder.string());
        return {};
    }
    bool user_path(PathUse use, const fs::path& path) override { return user_paths_.take(use, path); }
    void grant_user_path(PathUse use, const fs::path& path) { user_paths_.grant(use, path); }
    WindowPresence main_window() override { return WindowPresence::Absent; }
    void release_main_window() override {}
    bool post_to_main(std::function<void()> task) override {
        run_on_main(std::move(task));
        return true;
    }
    HotkeyRegistry* hotkeys() override { return hotkeys_.get(); }
    void set_hotkeys(std::unique_ptr<HotkeyRegistry> registry) { hotkeys_ = std::move(registry); }

    // The registered hotkeys by action name; null without a shortcut service.
    nlohmann::json registered_hotkeys() const {
        if (!hotkeys_) return nullptr;
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [id, binding] : hotkeys_->current_bindings())
            out[std::string(hotkey_action_name(binding.action))] = binding.text;
        return out;
    }

    nlohmann::json asset_scope() const {
        std::lock_guard guard(scope_mutex_);
        return nlohmann::json(scope_);
    }

private:
    LineOut& out_;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<HotkeyRegistry> hotkeys_;
    mutable std::mutex scope_mutex_;
    std::set<std::string> scope_;
    UserPaths user_paths_;
};

struct Harness {
    LineOut out;
    Outstanding outstanding;
    std::shared_ptr<HarnessHandle> handle;
    GMainLoop* loop = nullptr;

    explicit Harness(int fd) : out(fd), handle(std::make_shared<HarnessHandle>(out)) {}

    void answer(const nlohmann::json& id, bool ok, const std::string& json) {
        const std::string head = "{\"id\":" + id.dump() + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
        out.write_parts({head, json, "}\n"});
    }

    void command(const nlohmann::json& id, std::string name, shell::Payload payload) {
        outstanding.add();
        shell::Responder responder([this, id](shell::Answer answer) {
            this->answer(id, answer.ok, answer.json);
            outstanding.done();
        });
        auto call = std::make_shared<shell::Invocation>(
            shell::Invocation{std::move(name), std::move(payload), "main", std::move(responder), handle, {}});
        run_on_main([call] {
            if (!commands::invoke_handler(*call)) call->responder.error_text("Command " + call->name + " not found");
        });
    }

    void harness_request(const nlohmann::json& line) {
        const std::string what = line.value("harness", "");
        const nlohmann::json id = line.contains("id") ? line["id"] : nlohmann::json();
        if (what == "echo") {
            outstanding.add();
            nlohmann::json args = line.contains("args") ? line["args"] : nlohmann::json();
            run_on_main([this, id, args] {
                answer(id, true, args.dump());
                outstanding.done();
            });
        } else if (what == "state") {
            outstanding.add();
            run_on_main([this, id] {
                nlohmann::json value;
                auto state = handle->state();
                value["uiJobs"] = state ? state->window.ui_jobs.load() : 0;
                value["assetScope"] = handle->asset_scope();
                value["hotkeys"] = handle->registered_hotkeys();
                answer(id, true, value.dump());
                outstanding.done();
            });
        } else if (what == "userPath") {
            const std::string use = line.value("use", "");
            const nlohmann::json path = line.contains("path") ? line["path"] : nlohmann::json();
            if ((use != "read" && use != "write" && use != "folder") || !path.is_string()) {
                answer(id, false, nlohmann::json("userPath needs a use (read, write or folder) and a path").dump());
                return;
            }
            handle->grant_user_path(use == "read"     ? PathUse::Read
                                    : use == "folder" ? PathUse::Folder
                                                      : PathUse::Write,
                                    path.get<std::string>());
            answer(id, true, "null");
        } else if (what == "uiAction") {
            run_on_main([this, action = line.value("action", std::string(kUiActionReviewBuffer))] {
                deliver_ui_action(action);
            });
        } else {
            answer(id, false, nlohmann::json("unknown harness request " + what).dump());
        }
    }

    // The page action, as the shell delivers it: sent to a page that has asked, else kept.
    void deliver_ui_action(const std::string& action) {
        auto state = handle->state();
        if (!state) return;
        auto pending = state->window.pending_ui.lock();
        if (pending->page_ready)
            (void)handle->emit(events::kUiAction, nlohmann::json(action).dump());
        else
            pending->action = action;
    }

    void read_input() {
        std::string text;
        while (std::getline(std::cin, text)) {
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            // Read as the window's bridge reads a message: nesting past its limit is refused.
            bool too_deep = false;
            nlohmann::json line = parse_json_bounded(text, kMaxLineNesting, too_deep);
            if (line.is_discarded() || !line.is_object()) {
                answer(nullptr, false, nlohmann::json("input line is not a JSON object").dump());
                continue;
            }
            if (too_deep) {
                answer(line.contains("id") ? line["id"] : nlohmann::json(), false,
                       nlohmann::json(
                           fmt::format("invalid IPC message: arguments nested more than {} deep", kMaxLineNesting))
                           .dump());
                continue;
            }
            if (line.contains("sleep")) {
                const double seconds = line["sleep"].is_number() ? line["sleep"].get<double>() : 0.0;
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            } else if (line.contains("barrier")) {
                outstanding.wait_idle();
            } else if (line.contains("harness")) {
                harness_request(line);
            } else if (line.contains("cmd") && line["cmd"].is_string()) {
                const nlohmann::json id = line.contains("id") ? line["id"] : nlohmann::json();
                shell::Payload payload = line.contains("args") ? std::move(line["args"]) : nlohmann::json();
                if (line.contains("bytes")) {
                    gsize size = 0;
                    const std::string encoded = line["bytes"].is_string() ? line["bytes"].get<std::string>() : "";
                    guchar* decoded = g_base64_decode(encoded.c_str(), &size);
                    payload = shell::BytesPayload{std::string(reinterpret_cast<char*>(decoded), size)};
                    g_free(decoded);
                }
                command(id, line["cmd"].get<std::string>(), std::move(payload));
            } else {
                answer(line.contains("id") ? line["id"] : nlohmann::json(), false,
                       nlohmann::json("input line has no cmd, harness, sleep or barrier").dump());
            }
        }
        outstanding.wait_idle();
        if (auto state = handle->state()) (void)state->engine->stop();
    }
};

void pump_events(Receiver<EngineEvent> events, std::shared_ptr<HarnessHandle> handle) {
    for (;;) {
        std::optional<EngineEvent> event;
        if (events.recv(&event) != RecvStatus::Message) return;
        auto state = handle->state();
        if (state) {
            if (const auto* status = std::get_if<EngineEvent::Status>(&event->event)) {
                state->capturing.store(status->status.capturing);
                state->recording.store(status->status.recording);
            }
        }
        std::string payload;
        if (!engine_event_to_json(*event, payload).ok()) continue;
        (void)handle->emit(events::kEngine, payload);
    }
}

int run(int argc, char** argv) {
    quiet_sound_libraries();  // as the program does
    std::optional<fs::path> home;
    bool with_state = true;
    unsigned regions = 0;
    std::optional<PreviewFrame> preview;
    std::optional<std::string> log_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--home" && i + 1 < argc) {
            home = fs::absolute(argv[++i]);
        } else if (arg == "--no-state") {
            with_state = false;
        } else if (arg == "--regions" && i + 1 < argc) {
            regions = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--preview" && i + 1 < argc) {
            char* rest = nullptr;
            PreviewFrame frame;
            frame.width = static_cast<std::uint32_t>(std::strtoul(argv[++i], &rest, 10));
            frame.height = rest && *rest == 'x' ? static_cast<std::uint32_t>(std::strtoul(rest + 1, nullptr, 10)) : 0;
            frame.pixels.assign(std::size_t{frame.width} * frame.height * 3, 0x80);
            preview = std::move(frame);
        } else if (arg == "--log" && i + 1 < argc) {
            log_file = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: kivo-ipc [--home DIR] [--no-state] [--regions N [--preview WxH]] [--log FILE]\n");
            return 2;
        }
    }

    // Answers go to a private copy of standard output; everything else written to fd 1 lands on
    // standard error.
    const int out_fd = ::dup(1);
    if (out_fd < 0 || ::dup2(2, 1) < 0) return 1;
    {
        std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
        if (log_file) sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(*log_file));
        auto logger = std::make_shared<spdlog::logger>("kivo-ipc", sinks.begin(), sinks.end());
        logger->flush_on(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }

    std::optional<fs::path> temporary_home;
    if (!home) {
        std::string pattern = (fs::temp_directory_path() / "kivo-ipc-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return 1;
        home = temporary_home = fs::path(pattern);
    }
    ::setenv("HOME", home->c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*home / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (*home / ".cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*home / ".local/share").c_str(), 1);

    Harness harness(out_fd);
    harness.loop = g_main_loop_new(nullptr, FALSE);

    if (with_state) {
        auto dirs = resolve_app_dirs();
        if (!dirs) {
            std::fprintf(stderr, "kivo-ipc: unknown path\n");
            return 1;
        }
        StateSetupOptions options;
        options.dirs = *dirs;
        options.app = harness.handle.get();
        if (regions > 0) {
            auto backend = std::make_shared<RegionBackend>(RegionBackend::side_by_side(1280, 720, regions));
            backend->set_preview(preview);
            options.capture_backend = backend;
            options.test_tones = true;
        }
        auto setup = setup_state(options);
        if (!setup.ok()) {
            std::fprintf(stderr, "kivo-ipc: set-up failed: %s\n", setup.error().message().c_str());
            return 1;
        }
        harness.handle->set_state(setup->state);
        for (const auto& note : setup->notes) spdlog::warn("{}", note);
        // The desktop's global shortcuts, when there is a display to grab them on.
        if (const char* display = std::getenv("DISPLAY"); display && *display) {
            auto service = X11ShortcutService::open();
            if (service.ok()) {
                harness.handle->set_hotkeys(std::make_unique<HotkeyRegistry>(std::move(service).value()));
                const Hotkeys hotkeys = setup->state->settings.lock()->hotkeys;
                for (const auto& message : register_hotkeys(*harness.handle->hotkeys(), hotkeys))
                    spdlog::warn("{}", message);
            } else {
                spdlog::warn("no global shortcuts: {}", service.error().message());
            }
        }
        std::thread(pump_events, std::move(setup->events), harness.handle).detach();
    }

    std::thread([&harness] {
        harness.read_input();
        run_on_main([&harness] { g_main_loop_quit(harness.loop); });
    }).detach();
    g_main_loop_run(harness.loop);

    spdlog::default_logger()->flush();
    if (temporary_home) {
        std::error_code ignored;
        fs::remove_all(*temporary_home, ignored);
    }
    std::fflush(nullptr);
    check_leaks_before_exit();
    ::_exit(0);
}

}  // namespace
}  // namespace kivo

int main(int argc, char** argv) { return kivo::run(argc, argv); }
