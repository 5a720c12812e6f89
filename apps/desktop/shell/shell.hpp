// Our thin application shell over GTK 3 and WebKitGTK: one process-wide instance that owns the
// single-instance registration, the main loop, the windows with their web views, the app and
// asset schemes, the page bridge and events to the pages. Members marked "any thread" post their
// GTK work to the main loop; the rest run on the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/app/invocation.hpp"
#include "apps/desktop/app/user_paths.hpp"
#include "apps/desktop/shell/asset_scope.hpp"
#include "apps/desktop/shell/config.hpp"
#include "apps/desktop/shell/media_server.hpp"
#include "apps/desktop/shell/placement.hpp"
#include "core/base/result.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GApplication GApplication;
typedef struct _GMainLoop GMainLoop;
typedef struct _GdkPixbuf GdkPixbuf;

namespace kivo::shell {

class Shell;

// Run events the shell reports to the application.
struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit } kind = Kind::Ready;
    std::optional<int> code = std::nullopt;  // ExitRequested: absent when the shell's last window went
    bool prevented = false;
    void prevent_exit() { prevented = true; }
};

// Window events the shell reports to the application's window hook.
struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Moved, Resized, StateChanged, Focused } kind;
    std::string label;
    int x = 0, y = 0;           // Moved: outer frame, physical pixels
    int width = 0, height = 0;  // Resized: content area, physical pixels
    bool maximized = false;     // StateChanged
    bool minimized = false;     // StateChanged
    bool focused = false;       // Focused
    bool prevented = false;     // CloseRequested: keep the window
    void prevent_close() { prevented = true; }
};

struct ShellOptions {
    Context context;
    InvokeHandler invoke;
    // Runs once on the main thread when the loop is ready; an error ends the program with
    // "Failed to setup app: {}" (end_failed_setup).
    std::function<Status(Shell&)> setup;
    std::function<void(Shell&, RunEvent&)> on_run_event;
    std::function<void(Shell&, WindowEvent&)> on_window_event;
    std::function<void(Shell&)> on_second_instance;
    // SIGINT, SIGTERM and SIGHUP: called on the main thread before the shell asks to exit with 0.
    std::function<void(Shell&)> on_terminate_signal;
    // The updater's commands ("check", "download_and_install", "close"), each given the page's call
    // (its arguments and responder); without it a check answers that the build has no updater.
    std::function<void(Shell&, std::string_view command, Invocation& call)> updater;
    bool handle_signals = true;
    // A test switch: navigation rules still apply, but the test may force a page in.
    bool allow_forced_loads = false;
    // A test switch: window.__kivo also offers observe(fn), which sees every event the page gets.
    // On as well under the program's test-automation switch; never in a normal run.
    bool observable_events = false;
};

class Shell : public std::enable_shared_from_this<Shell> {
public:
    static std::shared_ptr<Shell> create(ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const Context& context() const { return options_.context; }

    // Claims the application identifier on the session bus. False when another instance holds it:
    // that instance has been asked to show itself and this one should end with 0.
    bool register_instance();
    // Drops the claim on the bus name (before the program replaces itself).
    void release_instance();

    // Runs the event loop until an exit is let through; answers its code. The setup hook runs
    // first, from the loop.
    int run();

    // The handle given to commands as Invocation::app (opaque to the shell).
    void set_app_handle(std::shared_ptr<kivo::AppHandle> handle) { app_handle_ = std::move(handle); }

    // --- any thread ---
    bool on_main_thread() const;
    bool run_on_main(std::function<void()> work);
    // Sends an event to every page (or to the page of one window) that listens to its name.
    Status emit(std::string_view event, std::string payload_json);
    Status emit_to(std::string_view label, std::string_view event, std::string payload_json);
    // An exit request: with a code it always ends the loop; without, the run-event hook decides.
    void exit(int code);
    void request_exit();
    AssetScope& asset_scope() { return *asset_scope_; }
    // The paths the user handed to the page: open and save dialog answers, dropped files.
    const UserPaths& user_paths() const { return user_paths_; }
    UserPaths& user_paths() { return user_paths_; }
    // The loopback server media elements read from (none until the first window, or when it failed).
    const MediaServer* media_server() const { return media_server_.get(); }
    Status notify(std::string_view title, std::string_view body);

    // --- main thread ---
    // Builds a window and its web view from a definition, hidden; loads its page.
    Status create_window(const WindowConfig& config);
    bool has_window(std::string_view label) const;
    GtkWindow* gtk_window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;
    void destroy_window(std::string_view label);
    std::vector<WorkArea> work_areas(std::string_view label) const;
    bool window_visible(std::string_view label) const;
    bool window_maximized(std::string_view label) const;
    bool window_minimized(std::string_view label) const;
    // Asked of the window itself, in physical pixels: the top-left corner of its outer frame and
    // the size of its content area. None without a window or before it is realised.
    std::optional<std::pair<int, int>> window_outer_position(std::string_view label) const;
    std::optional<std::pair<int, int>> window_inner_size(std::string_view label) const;
    // Loads a URI into a window's view without the navigation rules (tests only; needs the
    // allow_forced_loads switch).
    void force_load(std::string_view label, const std::string& uri);
    // The event names the window's page listens to.
    std::set<std::string> listened(std::string_view label) const;

    struct Window;  // internal, public for the C callbacks

private:
    explicit Shell(ShellOptions options);
    void init_web_context();
    void handle_message(Window& window, const std::string& text);
    // The one-shot answer channel of the request `id` from the window's current page load.
    Responder answer_responder(Window& window, std::string id);
    void deliver_answer(Window& window, const std::string& id, const std::string& envelope);
    void finish_exit_request(std::optional<int> code);
    void window_gone(const std::string& label);
    bool sender_allowed(Window& window) const;
    void send_event(Window& window, const std::string& event, const std::string& payload_json);
    void deliver_window_event(WindowEvent& event);
    void open_dialog(Window& window, bool save, const nlohmann::json& args, Responder responder);

    static void on_scheme_request(void* request, void* self);
    static void on_asset_request(void* request, void* self);

    ShellOptions options_;
    std::thread::id main_thread_;
    GApplication* application_ = nullptr;
    GMainLoop* loop_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::shared_ptr<AssetScope> asset_scope_ = std::make_shared<AssetScope>();
    UserPaths user_paths_;
    std::unique_ptr<MediaServer> media_server_;
    std::uint64_t page_loads_ = 0;  // page loads counted over all windows
    std::shared_ptr<kivo::AppHandle> app_handle_;
    int exit_code_ = 0;
    bool exiting_ = false;
    bool notify_ready_ = false;
    std::optional<bool> body_markup_;
    std::mutex notify_lock_;
    std::atomic<bool> alive_{true};
    friend struct ShellCallbacks;
    friend struct ShellCommands;
};

// The program's own 32 × 32 icon (windows and the tray); owned by the shell, never freed.
GdkPixbuf* default_window_icon();

// Logs and prints "Failed to setup app: {}" and ends the program at once (exit status 1): for a
// set-up step that fails, also one finished on a later turn of the main loop.
[[noreturn]] void end_failed_setup(const AppError& error);

}  // namespace kivo::shell
