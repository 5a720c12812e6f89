#include "apps/desktop/shell/shell.hpp"
#include "apps/desktop/app/log.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <glib.h>

#include "apps/desktop/shell/dialog_start.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/range_stream.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/main_loop.hpp"

namespace kivo::shell {

struct Shell::Window {
    Shell* shell = nullptr;
    std::string label;
    WindowConfig config;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::map<std::string, int, std::less<>> listens;
    bool maximized = false;
    bool minimized = false;
    int width = 0, height = 0;
    int x = 0, y = 0;
    std::string forced_uri;
    // Drag and drop of files: the paths of the drag in progress.
    std::vector<std::string> drag_paths;
    bool drag_inside = false;
    bool drag_dropping = false;
    int x_drop = 0, y_drop = 0;
    // When the page was last loaded again after its process ended (monotonic microseconds).
    gint64 page_restored_at = 0;
    // Which page load the view shows: a new number at every committed load and at the end of the
    // page's process. An answer is delivered only to the page load that asked for it.
    std::uint64_t page_load = 0;
};

namespace {

std::string json_text(const nlohmann::json& value) { return value.dump(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The page origin the bridge accepts calls from.
bool local_page(const Context& context, std::string_view uri) {
    if (context.development && !context.dev_url.empty()) return starts_with(uri, context.dev_url);
    std::string origin = std::string(kAppOrigin) + "/";
    return starts_with(uri, origin) || uri == kAppOrigin;
}

// The end-to-end tests' switch: lets WebKit's WebDriver drive the main window's page. Read once at
// start-up; a normal run never sets it.
bool automation_switch() {
    static const bool on = [] {
        const char* value = std::getenv("KIVO_TEST_AUTOMATION");
        return value && std::string_view(value) == "1";
    }();
    return on;
}


std::vector<std::string> uri_list_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return paths;
    for (gchar** uri = uris; *uri; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path) paths.emplace_back(path);
        g_free(path);
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace

GdkPixbuf* default_window_icon() {
    // 32 × 32 RGBA: a dark rounded tile with a red record dot.
    static GdkPixbuf* icon = [] {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                guchar* p = pixels + y * stride + x * 4;
                double cx = x - 15.5, cy = y - 15.5;
                bool corner = (std::abs(cx) > 11.5 && std::abs(cy) > 11.5) &&
                              ((std::abs(cx) - 11.5) * (std::abs(cx) - 11.5) + (std::abs(cy) - 11.5) * (std::abs(cy) - 11.5) > 16);
                bool dot = cx * cx + cy * cy < 64;
                p[0] = dot ? 230 : 14;
                p[1] = dot ? 57 : 16;
                p[2] = dot ? 70 : 21;
                p[3] = corner ? 0 : 255;
            }
        return pixbuf;
    }();
    return icon;
}

std::string answer_envelope(const Answer& answer) {
    std::string json = answer.json.empty() ? "null" : answer.json;
    if (answer.ok) return "{\"ok\":true,\"value\":" + json + "}";
    return "{\"ok\":false,\"error\":" + json + "}";
}

// The C callbacks, with access to the shell's internals.
struct ShellCallbacks {
    // One command from the page: a JSON text, read at once. Nothing of WebKit's JavaScript values is
    // kept past this call; the answer goes back later through `deliver_answer`.
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!value || !jsc_value_is_string(value)) {
            log_target("kivo_lib")->warn("a message from the page that is not a command text was dropped");
            return;
        }
        gchar* text = jsc_value_to_string(value);
        window->shell->handle_message(*window, text ? text : "");
        g_free(text);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            log_target("kivo_lib::window")->warn("refused a new window for {}", uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (local_page(window->shell->options_.context, uri)) return FALSE;
        if (!window->forced_uri.empty() && uri == window->forced_uri) {
            window->forced_uri.clear();
            return FALSE;
        }
        // Sub-resources of a forced test page (about:blank frames and the like) stay refused.
        log_target("kivo_lib::window")->warn("refused to navigate to {}", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        WindowEvent event{WindowEvent::Kind::CloseRequested, window->label};
        window->shell->deliver_window_event(event);
        return event.prevented ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        Shell* shell = window->shell;
        std::string label = window->label;
        window->window = nullptr;
        window->view = nullptr;
        shell->window_gone(label);
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        int scale = gtk_widget_get_scale_factor(widget);
        int x = 0, y = 0, width = 0, height = 0;
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (gdk) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            x = frame.x * scale;
            y = frame.y * scale;
        }
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        width *= scale;
        height *= scale;
        if (x != window->x || y != window->y) {
            window->x = x;
            window->y = y;
            WindowEvent event{WindowEvent::Kind::Moved, window->label};
            event.x = x;
            event.y = y;
            window->shell->deliver_window_event(event);
        }
        if (width != window->width || height != window->height) {
            window->width = width;
            window->height = height;
            WindowEvent event{WindowEvent::Kind::Resized, window->label};
            event.width = width;
            event.height = height;
            window->shell->deliver_window_event(event);
            window->shell->send_event(
                *window, "kivo://window-resized",
                json_text({{"width", width}, {"height", height}, {"maximized", window->maximized}}));
        }
        return FALSE;
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        bool maximized = (state->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        bool minimized = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (maximized == window->maximized && minimized == window->minimized) return FALSE;
        bool maximized_changed = maximized != window->maximized;
        window->maximized = maximized;
        window->minimized = minimized;
        WindowEvent event{WindowEvent::Kind::StateChanged, window->label};
        event.maximized = maximized;
        event.minimized = minimized;
        window->shell->deliver_window_event(event);
        if (maximized_changed)
            window->shell->send_event(*window, "kivo://window-resized",
                                      json_text({{"width", window->width},
                                                 {"height", window->height},
                                                 {"maximized", maximized}}));
        return FALSE;
    }

    static gboolean on_focus(GtkWidget*, GdkEvent* event, gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        WindowEvent out{WindowEvent::Kind::Focused, window->label};
        out.focused = event->type == GDK_FOCUS_CHANGE && reinterpret_cast<GdkEventFocus*>(event)->in;
        window->shell->deliver_window_event(out);
        return FALSE;
    }

    // Files dragged over the page: asked for their paths on entering, reported as enter, over,
    // leave and drop. Other drags (text inside the page) go to WebKit as usual.
    static bool carries_files(GdkDragContext* context) {
        // Atoms compare as values: no name is fetched (gdk_atom_name hands back a copy to free).
        const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
        for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
            if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
        return false;
    }

    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                   gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        if (!carries_files(context)) return FALSE;
        g_signal_stop_emission_by_name(widget, "drag-motion");
        if (!window->drag_inside) {
            window->drag_inside = true;
            window->drag_paths.clear();
            gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        } else {
            window->shell->send_event(*window, "kivo://drag-drop",
                                      json_text({{"type", "over"}, {"position", {{"x", x}, {"y", y}}}}));
        }
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        if (!carries_files(context)) return;
        g_signal_stop_emission_by_name(widget, "drag-leave");
        if (window->drag_dropping) return;  // GTK sends a leave before the drop
        window->drag_inside = false;
        window->shell->send_event(*window, "kivo://drag-drop", json_text({{"type", "leave"}}));
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        if (!carries_files(context)) return FALSE;
        g_signal_stop_emission_by_name(widget, "drag-drop");
        window->drag_dropping = true;
        window->x_drop = x;
        window->y_drop = y;
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                             guint, guint time, gpointer data) {
        auto* window = static_cast<Shell::Window*>(data);
        if (!carries_files(context)) return;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        auto paths = uri_list_paths(selection);
        if (window->drag_dropping) {
            window->drag_dropping = false;
            // Dropped files may be read, as files picked in the open dialog.
            for (const auto& path : paths) window->shell->user_paths_.grant(PathUse::Read, path);
            window->drag_inside = false;
            window->shell->send_event(
                *window, "kivo://drag-drop",
                json_text({{"type", "drop"}, {"paths", paths}, {"position", {{"x", window->x_drop}, {"y", window->y_drop}}}}));
            gtk_drag_finish(context, TRUE, FALSE, time);
            return;
        }
        window->drag_paths = paths;
        window->shell->send_event(*window, "kivo://drag-drop",
                                  json_text({{"type", "enter"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}}));
    }
};

}  // namespace kivo::shell

namespace kivo::shell {

std::shared_ptr<Shell> Shell::create(ShellOptions options) {
    return std::shared_ptr<Shell>(new Shell(std::move(options)));
}

Shell::Shell(ShellOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

Shell::~Shell() {
    alive_ = false;
    for (auto& [label, window] : windows_)
        if (window->window) {
            g_signal_handlers_disconnect_by_data(window->window, window.get());
            gtk_widget_destroy(GTK_WIDGET(window->window));
        }
    windows_.clear();
    if (web_context_) g_object_unref(web_context_);
    if (loop_) g_main_loop_unref(loop_);
    if (application_) g_object_unref(application_);
}

bool Shell::register_instance() {
    if (!application_) application_ = G_APPLICATION(gtk_application_new(options_.context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    GError* error = nullptr;
    if (!g_application_register(application_, nullptr, &error)) {
        // No session bus: run alone.
        g_clear_error(&error);
        return true;
    }
    if (g_application_get_is_remote(application_)) {
        g_application_activate(application_);  // the running instance shows its window
        // The request goes out on the bus's own thread; make sure it has left before this
        // process ends.
        if (GDBusConnection* bus = g_application_get_dbus_connection(application_))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return false;
    }
    std::weak_ptr<Shell> weak = weak_from_this();
    g_signal_connect_data(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                              auto* shell = static_cast<Shell*>(data);
                              if (shell->options_.on_second_instance) shell->options_.on_second_instance(*shell);
                          }),
                          this, nullptr, GConnectFlags(0));
    return true;
}

void Shell::release_instance() {
    if (!application_) return;
    GDBusConnection* bus = g_application_get_dbus_connection(application_);
    if (!bus) return;
    GVariant* result = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "ReleaseName",
                                                   g_variant_new("(s)", options_.context.identifier.c_str()),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (result) g_variant_unref(result);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void Shell::init_web_context() {
    if (web_context_) return;
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(kAppScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { Shell::on_scheme_request(request, self); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(kAssetScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { Shell::on_asset_request(request, self); }, this,
        nullptr);
    if (auto server = MediaServer::start(asset_scope_); server.ok())
        media_server_ = std::move(*server);
    else
        log_target("kivo_lib")->warn("local media cannot play in the page: {}", server.error().message());
    if (automation_switch()) {
        log_target("kivo_lib")->warn("automation is allowed: this run is driven by a test");
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        // A driver's session gets the main window's view, not a window of its own.
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                                                  return static_cast<Shell*>(self)->web_view("main");
                                              }),
                                              self);
                         }),
                         this);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (auto scheme : {kAppScheme, kAssetScheme}) {
        std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
}

int Shell::run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (options_.handle_signals) {
        for (int signal : {SIGINT, SIGTERM})
            g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
                auto* shell = static_cast<Shell*>(data);
                if (shell->options_.on_terminate_signal) shell->options_.on_terminate_signal(*shell);
                shell->exit(0);
                return G_SOURCE_CONTINUE;
            }, this);
    }
    run_on_main([this] {
        if (options_.setup) {
            Status status = options_.setup(*this);
            if (!status.ok()) {
                std::string text = fmt::format("Failed to setup app: {}", status.error().message());
                log_target("kivo_lib")->error("{}", text);
                spdlog::default_logger()->flush();
                std::fprintf(stderr, "%s\n", text.c_str());
                std::fflush(nullptr);
                ::_exit(1);
            }
        }
        RunEvent ready{RunEvent::Kind::Ready};
        if (options_.on_run_event) options_.on_run_event(*this, ready);
    });
    g_main_loop_run(loop_);
    return exit_code_;
}

bool Shell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

bool Shell::run_on_main(std::function<void()> work) {
    if (!alive_) return false;
    post_to_main_loop(std::move(work));
    return true;
}

void Shell::exit(int code) {
    std::weak_ptr<Shell> weak = weak_from_this();
    run_on_main([weak, code] {
        if (auto shell = weak.lock()) shell->finish_exit_request(code);
    });
}

void Shell::request_exit() {
    std::weak_ptr<Shell> weak = weak_from_this();
    run_on_main([weak] {
        if (auto shell = weak.lock()) shell->finish_exit_request(std::nullopt);
    });
}

void Shell::finish_exit_request(std::optional<int> code) {
    if (exiting_) return;
    RunEvent request{RunEvent::Kind::ExitRequested, code};
    if (options_.on_run_event) options_.on_run_event(*this, request);
    if (request.prevented && !(code && *code == kRestartExitCode)) return;
    exiting_ = true;
    RunEvent exit{RunEvent::Kind::Exit, code};
    if (options_.on_run_event) options_.on_run_event(*this, exit);
    exit_code_ = code.value_or(0);
    if (loop_) g_main_loop_quit(loop_);
}

void Shell::window_gone(const std::string& label) {
    auto found = windows_.find(label);
    if (found != windows_.end()) {
        WindowEvent event{WindowEvent::Kind::Destroyed, label};
        deliver_window_event(event);
        // The record may still be in use by a callback further up the stack.
        Window* record = found->second.release();
        windows_.erase(found);
        run_on_main([record] { delete record; });
    }
    if (windows_.empty() && !exiting_) finish_exit_request(std::nullopt);
}

void Shell::deliver_window_event(WindowEvent& event) {
    if (options_.on_window_event) options_.on_window_event(*this, event);
}

Status Shell::create_window(const WindowConfig& config) {
    if (windows_.count(config.label)) return AppError::invalid(fmt::format("a window labelled {} already exists", config.label));
    init_web_context();
    auto record = std::make_unique<Window>();
    Window* window = record.get();
    window->shell = this;
    window->label = config.label;
    window->config = config;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = GTK_WINDOW(widget);
    gtk_window_set_title(window->window, config.title.c_str());
    gtk_window_set_decorated(window->window, config.decorations);
    gtk_window_set_resizable(window->window, config.resizable);
    gtk_window_set_default_size(window->window, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_icon(window->window, default_window_icon());
    gtk_window_set_role(window->window, config.label.c_str());
    if (config.min_width && config.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(*config.min_width);
        hints.min_height = static_cast<int>(*config.min_height);
        gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.background_color) {
        const Rgba& c = *config.background_color;
        GtkCssProvider* css = gtk_css_provider_new();
        std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    if (application_ && !g_application_get_is_remote(application_))
        gtk_application_add_window(GTK_APPLICATION(application_), window->window);

    window->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(window->content, "kivo");
    if (media_server_) {
        std::string page_origin = options_.context.development && !options_.context.dev_url.empty()
                                      ? options_.context.dev_url.substr(0, options_.context.dev_url.size() - 1)
                                      : std::string(kAppOrigin);
        WebKitUserScript* script = webkit_user_script_new(
            media_server_->page_script(page_origin).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window->content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(window->content, "script-message-received::kivo", G_CALLBACK(ShellCallbacks::on_message), window);
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                "user-content-manager", window->content,
                                                "is-controlled-by-automation", automation_switch() ? TRUE : FALSE,
                                                nullptr));
    g_object_unref(window->content);  // the view keeps it
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, options_.context.development);
    if (config.background_color) {
        const Rgba& c = *config.background_color;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(window->view, &rgba);
    }
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), window);
    g_signal_connect(window->view, "create", G_CALLBACK(ShellCallbacks::on_create), window);
    // A new page starts with no listeners; it asks again for the events it wants. Answers to calls
    // of the page that was there before are dropped from now on.
    g_signal_connect(window->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         auto* window = static_cast<Window*>(data);
                         window->listens.clear();
                         window->page_load = ++window->shell->page_loads_;
                     }),
                     window);
    // The page's process can end under it (a crash, or over its memory limit): the page is loaded
    // again instead of leaving a blank window. A page that ends again within seconds stays down.
    g_signal_connect(window->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                         auto* window = static_cast<Window*>(data);
                         // The page that made the calls still open is gone with its process.
                         window->page_load = ++window->shell->page_loads_;
                         const gint64 now = g_get_monotonic_time();
                         auto log = log_target("kivo_lib::window");
                         const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "over its memory limit";
                         if (window->page_restored_at != 0 && now - window->page_restored_at < 10 * G_USEC_PER_SEC) {
                             log->error("the page's process ended unexpectedly ({}) again; the page is not loaded again",
                                        why);
                             return;
                         }
                         window->page_restored_at = now;
                         log->warn("the page's process ended unexpectedly ({}); reloading the page", why);
                         webkit_web_view_reload(view);
                     }),
                     window);
    if (config.drag_drop_enabled) {
        g_signal_connect(window->view, "drag-motion", G_CALLBACK(ShellCallbacks::on_drag_motion), window);
        g_signal_connect(window->view, "drag-leave", G_CALLBACK(ShellCallbacks::on_drag_leave), window);
        g_signal_connect(window->view, "drag-drop", G_CALLBACK(ShellCallbacks::on_drag_drop), window);
        g_signal_connect(window->view, "drag-data-received", G_CALLBACK(ShellCallbacks::on_drag_data), window);
    }
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));

    g_signal_connect(widget, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), window);
    g_signal_connect(widget, "destroy", G_CALLBACK(ShellCallbacks::on_destroy), window);
    g_signal_connect(widget, "configure-event", G_CALLBACK(ShellCallbacks::on_configure), window);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(ShellCallbacks::on_state), window);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(ShellCallbacks::on_focus), window);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(ShellCallbacks::on_focus), window);

    std::string uri = options_.context.development && !options_.context.dev_url.empty()
                          ? options_.context.dev_url
                          : std::string(kAppOrigin) + "/" + config.url;
    windows_.emplace(config.label, std::move(record));
    webkit_web_view_load_uri(window->view, uri.c_str());
    return ok_status();
}

bool Shell::has_window(std::string_view label) const {
    auto found = windows_.find(label);
    return found != windows_.end() && found->second->window;
}

GtkWindow* Shell::gtk_window(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second->window;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second->view;
}

void Shell::destroy_window(std::string_view label) {
    if (GtkWindow* window = gtk_window(label)) gtk_widget_destroy(GTK_WIDGET(window));
}

std::vector<WorkArea> Shell::work_areas(std::string_view) const {
    std::vector<WorkArea> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return areas;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        areas.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale, double(scale)});
    }
    return areas;
}

bool Shell::window_visible(std::string_view label) const {
    GtkWindow* window = gtk_window(label);
    return window && gtk_widget_get_visible(GTK_WIDGET(window));
}

bool Shell::window_maximized(std::string_view label) const {
    GtkWindow* window = gtk_window(label);
    return window && gtk_window_is_maximized(window);
}

bool Shell::window_minimized(std::string_view label) const {
    auto found = windows_.find(label);
    return found != windows_.end() && found->second->minimized;
}

std::optional<std::pair<int, int>> Shell::window_outer_position(std::string_view label) const {
    GtkWindow* window = gtk_window(label);
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk) return std::nullopt;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return std::make_pair(frame.x * scale, frame.y * scale);
}

std::optional<std::pair<int, int>> Shell::window_inner_size(std::string_view label) const {
    GtkWindow* window = gtk_window(label);
    if (!window || !gtk_widget_get_realized(GTK_WIDGET(window))) return std::nullopt;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return std::make_pair(width * scale, height * scale);
}

void Shell::force_load(std::string_view label, const std::string& uri) {
    auto found = windows_.find(label);
    if (found == windows_.end() || !options_.allow_forced_loads) return;
    found->second->forced_uri = uri;
    webkit_web_view_load_uri(found->second->view, uri.c_str());
}

std::set<std::string> Shell::listened(std::string_view label) const {
    std::set<std::string> names;
    auto found = windows_.find(label);
    if (found == windows_.end()) return names;
    for (const auto& [name, count] : found->second->listens)
        if (count > 0) names.insert(name);
    return names;
}

// ---- events ------------------------------------------------------------------------------------

namespace {

// Calls a function of the page with two text arguments, never spliced into script text.
void call_page(WebKitWebView* view, const char* body, const char* first, const std::string& first_value,
               const char* second, const std::string& second_value) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", first, g_variant_new_string(first_value.c_str()));
    g_variant_builder_add(&builder, "{sv}", second, g_variant_new_string(second_value.c_str()));
    webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&builder), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

}  // namespace

void Shell::send_event(Window& window, const std::string& event, const std::string& payload_json) {
    auto found = window.listens.find(event);
    if (found == window.listens.end() || found->second <= 0 || !window.view) return;
    call_page(window.view,
              "const target = window.__kivo; if (target && typeof target.dispatch === 'function') "
              "target.dispatch(event, JSON.parse(payload));",
              "event", event, "payload", payload_json);
}

Status Shell::emit(std::string_view event, std::string payload_json) {
    if (!alive_) return AppError::invalid("the shell has ended");
    std::weak_ptr<Shell> weak = weak_from_this();
    run_on_main([weak, event = std::string(event), payload = std::move(payload_json)] {
        auto shell = weak.lock();
        if (!shell) return;
        for (auto& [label, window] : shell->windows_) shell->send_event(*window, event, payload);
    });
    return ok_status();
}

Status Shell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    if (!alive_) return AppError::invalid("the shell has ended");
    std::weak_ptr<Shell> weak = weak_from_this();
    run_on_main([weak, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
        auto shell = weak.lock();
        if (!shell) return;
        auto found = shell->windows_.find(label);
        if (found != shell->windows_.end()) shell->send_event(*found->second, event, payload);
    });
    return ok_status();
}

// ---- the bridge --------------------------------------------------------------------------------

bool Shell::sender_allowed(Window& window) const {
    if (window.label != "main" || !window.view) return false;
    const char* uri = webkit_web_view_get_uri(window.view);
    return uri && local_page(options_.context, uri);
}

// The nesting the bridge accepts in a command's message; deeper parts are never built (reading is
// iterative), so neither reading nor dropping a hostile payload can exhaust the stack.
constexpr int kMaxPayloadNesting = 256;

void Shell::handle_message(Window& window, const std::string& text) {
    // The message: {"id": text, "cmd": text, "args"?: value, "bytes"?: base64 text}.
    bool too_deep = false;
    nlohmann::json message = parse_json_bounded(text, kMaxPayloadNesting, too_deep);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_string() ||
        message["id"].get_ref<const std::string&>().empty()) {
        log_target("kivo_lib")->warn("a message from the page without a request id was dropped");
        return;
    }
    if (too_deep) {
        log_target("kivo_lib")->warn("refused a command whose arguments are nested more than {} deep", kMaxPayloadNesting);
        answer_responder(window, message["id"].get<std::string>())
            .error_text(fmt::format("invalid IPC message: arguments nested more than {} deep", kMaxPayloadNesting));
        return;
    }
    Responder responder = answer_responder(window, message["id"].get<std::string>());
    if (!message.contains("cmd") || !message["cmd"].is_string()) {
        responder.error_text("invalid IPC message");
        return;
    }
    std::string name = message["cmd"].get<std::string>();
    if (!sender_allowed(window)) {
        log_target("kivo_lib")->warn("refused {} from a page that is not the application's", name);
        responder.error_text(fmt::format("Command {} not allowed by ACL", name));
        return;
    }
    Payload payload = nlohmann::json(nullptr);
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
        const std::string& encoded = bytes->get_ref<const std::string&>();
        gsize length = 0;
        guchar* decoded = g_base64_decode(encoded.c_str(), &length);
        payload = BytesPayload{std::string(reinterpret_cast<char*>(decoded), length)};
        g_free(decoded);
    } else if (auto args = message.find("args"); args != message.end()) {
        payload = std::move(*args);
    }

    if (starts_with(name, "plugin:")) {
        if (!shell_command_allowed(name, window.label)) {
            responder.error_text(fmt::format("Command {} not allowed by ACL", name));
            return;
        }
        const nlohmann::json* args = std::get_if<nlohmann::json>(&payload);
        handle_shell_command(window, name, args ? *args : nlohmann::json(nullptr), std::move(responder));
        return;
    }

    Invocation invocation{name, std::move(payload), window.label, responder, app_handle_};
    bool taken = options_.invoke && options_.invoke(invocation);
    if (!taken) responder.error_text(fmt::format("Command {} not found", name));
}

Responder Shell::answer_responder(Window& window, std::string id) {
    std::weak_ptr<Shell> weak = weak_from_this();
    return Responder([weak, label = window.label, load = window.page_load, id = std::move(id)](Answer answer) {
        auto deliver = [weak, label, load, id, answer = std::move(answer)] {
            auto shell = weak.lock();
            if (!shell) return;
            auto found = shell->windows_.find(label);
            if (found == shell->windows_.end() || !found->second->view) return;
            Window& window = *found->second;
            if (window.page_load != load) {
                log_target("kivo_lib")->debug("an answer for a page that is no longer shown was dropped");
                return;
            }
            shell->deliver_answer(window, id, answer_envelope(answer));
        };
        auto shell = weak.lock();
        if (shell && shell->on_main_thread())
            deliver();
        else if (shell)
            shell->run_on_main(std::move(deliver));
        // No shell, or its loop is gone: nobody is left to answer.
    });
}

// The answer goes to the page the way events do: a function of the page called with plain text
// arguments. The page parses the envelope and settles the promise of that id.
void Shell::deliver_answer(Window& window, const std::string& id, const std::string& envelope) {
    call_page(window.view,
              "const target = window.__kivo; if (target && typeof target.answer === 'function') "
              "target.answer(id, envelope);",
              "id", id, "envelope", envelope);
}

void Shell::handle_shell_command(Window& window, const std::string& name, const nlohmann::json& args,
                                 Responder responder) {
    std::string_view command = std::string_view(name).substr(name.find('|') + 1);
    std::string_view module = std::string_view(name).substr(7, name.find('|') - 7);
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
        return std::nullopt;
    };
    if (module == "app") {
        responder.ok(options_.context.version);
    } else if (module == "event") {
        auto event = text_arg("event");
        if (!event) {
            responder.error_text(fmt::format("invalid args `event` for command `{}`: missing required key event", command));
            return;
        }
        int& count = window.listens[*event];
        if (command == "listen")
            ++count;
        else if (count > 0)
            --count;
        responder.ok(nullptr);
    } else if (module == "window") {
        GtkWindow* gtk = window.window;
        if (!gtk) {
            responder.error_text("window not found");
            return;
        }
        if (command == "minimize") {
            gtk_window_iconify(gtk);
            responder.ok(nullptr);
        } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
            if (gtk_window_is_maximized(gtk))
                gtk_window_unmaximize(gtk);
            else
                gtk_window_maximize(gtk);
            responder.ok(nullptr);
        } else if (command == "close") {
            responder.ok(nullptr);
            // A close request: the window hook decides, as for the window manager's close.
            gtk_window_close(gtk);
        } else if (command == "is_maximized") {
            responder.ok(static_cast<bool>(gtk_window_is_maximized(gtk)));
        } else if (command == "is_visible") {
            responder.ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(gtk))));
        } else if (command == "is_minimized") {
            responder.ok(window.minimized);
        } else if (command == "start_dragging") {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk));
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(gtk, 1, x, y, GDK_CURRENT_TIME);
            responder.ok(nullptr);
        } else {
            responder.error_text(fmt::format("Command {} not allowed by ACL", name));
        }
    } else if (module == "dialog") {
        open_dialog(window, command == "save", args.is_object() && args.contains("options") ? args["options"] : args,
                    std::move(responder));
    } else if (module == "updater") {
        if (options_.updater)
            options_.updater(*this, command, args, std::move(responder));
        else
            responder.error_text("the updater is not available in this build");
    } else if (module == "resources") {
        if (options_.updater)
            options_.updater(*this, "close", args, std::move(responder));
        else
            responder.ok(nullptr);
    } else if (module == "process") {
        responder.ok(nullptr);
        exit(kRestartExitCode);
    } else {
        responder.error_text(fmt::format("Command {} not allowed by ACL", name));
    }
}

void Shell::open_dialog(Window& window, bool save, const nlohmann::json& options, Responder responder) {
    auto text = [&](const char* key) -> std::string {
        if (options.is_object() && options.contains(key) && options[key].is_string()) return options[key].get<std::string>();
        return "";
    };
    auto flag = [&](const char* key) {
        return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
    };
    bool directory = !save && flag("directory");
    bool multiple = !save && flag("multiple");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = text("title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window.window,
                                                               action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Never the working folder: the page's path, else the Videos folder, else home.
    const DialogStart start = dialog_start(text("defaultPath"), save, default_dialog_folder());
    if (!start.folder.empty()) gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
    if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
    if (!start.select.empty()) gtk_file_chooser_set_filename(chooser, start.select.c_str());
    if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
        for (const auto& item : options["filters"]) {
            if (!item.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (item.contains("name") && item["name"].is_string())
                gtk_file_filter_set_name(filter, item["name"].get<std::string>().c_str());
            if (item.contains("extensions") && item["extensions"].is_array())
                for (const auto& ext : item["extensions"])
                    if (ext.is_string()) {
                        std::string pattern = ext.get<std::string>() == "*" ? "*" : "*." + ext.get<std::string>();
                        gtk_file_filter_add_pattern(filter, pattern.c_str());
                    }
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    struct Pending {
        Shell* shell;
        Responder responder;
        bool save, multiple, directory;
    };
    auto* pending = new Pending{this, std::move(responder), save, multiple, directory};
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                              auto* pending = static_cast<Pending*>(data);
                              nlohmann::json answer = nullptr;
                              if (response == GTK_RESPONSE_ACCEPT) {
                                  std::vector<std::string> paths;
                                  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                                  for (GSList* item = files; item; item = item->next) {
                                      paths.emplace_back(static_cast<char*>(item->data));
                                      g_free(item->data);
                                  }
                                  g_slist_free(files);
                                  // What the page may name back: a picked file to read (and
                                  // show), a named file to write. Picked folders give nothing.
                                  UserPaths& given = pending->shell->user_paths_;
                                  if (pending->save) {
                                      for (const auto& path : paths) given.grant(PathUse::Write, path);
                                  } else if (!pending->directory) {
                                      for (const auto& path : paths) {
                                          pending->shell->asset_scope_->allow_file(path);
                                          given.grant(PathUse::Read, path);
                                      }
                                  }
                                  if (pending->multiple)
                                      answer = paths;
                                  else if (!paths.empty())
                                      answer = paths.front();
                              }
                              pending->responder.ok(answer);
                              g_object_unref(dialog);
                          }),
                          pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- schemes -----------------------------------------------------------------------------------

namespace {

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& type,
                 GInputStream* stream, gint64 length, SoupMessageHeaders* headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_error(WebKitURISchemeRequest* request, int code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

void Shell::on_scheme_request(void* request_ptr, void* self) {
    auto* request = static_cast<WebKitURISchemeRequest*>(request_ptr);
    auto* shell = static_cast<Shell*>(self);
    const PageFiles* files = shell->options_.context.page_files;
    static const PageFiles empty{};
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string policy = shell->options_.context.policy;
    if (shell->media_server_) {
        std::string origin = shell->media_server_->origin();
        std::string_view sources[] = {origin};
        policy = add_directive_sources(policy, "media-src", sources);
    }
    PageResponse page = serve_page_file(files ? *files : empty, path ? path : "", policy);
    gsize size = page.body.size();
    GBytes* bytes = g_bytes_new(page.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (page.content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
    std::string type = page.media_type;
    if (type.starts_with("text/")) type += ";charset=utf-8";
    finish_with(request, 200, "OK", type, stream, static_cast<gint64>(size), headers);
}

void Shell::on_asset_request(void* request_ptr, void* self) {
    auto* request = static_cast<WebKitURISchemeRequest*>(request_ptr);
    auto* shell = static_cast<Shell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto requested = asset_path_from_uri(uri ? uri : "");
    // Served only from the descriptor the scope opened and checked.
    std::optional<AssetScope::Opened> file;
    if (requested) file = shell->asset_scope_->open(*requested);
    if (!file) {
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not allowed");
        return;
    }
    auto size = file->size;
    std::optional<std::string> range_header;
    if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(asked, "Range")) range_header = value;
    RangeAnswer range = parse_byte_range(range_header, size);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    std::string type(media_type_for(file->real.string()));
    if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
        soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
        finish_with(request, 416, "Range Not Satisfiable", type, g_memory_input_stream_new(), 0, headers);
        return;
    }
    std::string length = std::to_string(range.length);
    soup_message_headers_append(headers, "Content-Length", length.c_str());
    GInputStream* stream = range_stream_new(file->fd.release(), range.start, range.length);
    if (range.kind == RangeAnswer::Kind::Partial) {
        soup_message_headers_append(
            headers, "Content-Range",
            fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size).c_str());
        finish_with(request, 206, "Partial Content", type, stream, static_cast<gint64>(range.length), headers);
    } else {
        finish_with(request, 200, "OK", type, stream, static_cast<gint64>(range.length), headers);
    }
}

// ---- notifications -----------------------------------------------------------------------------

Status Shell::notify(std::string_view title, std::string_view body) {
    std::lock_guard guard(notify_lock_);
    if (!notify_ready_) {
        if (!notify_init(options_.context.product_name.c_str())) return AppError::invalid("notifications are not available");
        notify_ready_ = true;
    }
    if (!body_markup_) {
        bool markup = false;
        GList* caps = notify_get_server_caps();
        bool answered = caps != nullptr;
        for (GList* item = caps; item; item = item->next)
            if (std::string_view(static_cast<char*>(item->data)) == "body-markup") markup = true;
        g_list_free_full(caps, g_free);
        if (answered) body_markup_ = markup;  // no answer: ask again next time
    }
    std::string title_text(title), body_text(body);
    if (body_markup_.value_or(false)) {
        gchar* escaped = g_markup_escape_text(body_text.c_str(), -1);
        body_text = escaped;
        g_free(escaped);
    }
    NotifyNotification* notification = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
        std::string text = error ? error->message : "the notification could not be shown";
        g_clear_error(&error);
        return AppError::invalid(text);
    }
    return ok_status();
}

}  // namespace kivo::shell
