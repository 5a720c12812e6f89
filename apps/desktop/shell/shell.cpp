// The shell's instance and main loop: the single-instance claim on the session bus, the web context,
// running the loop and the exit requests, work posted to the main thread, and notifications.
#include "apps/desktop/shell/shell.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/dispatcher.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell_internal.hpp"
#include "core/base/main_loop.hpp"

namespace kivo::shell {

bool automation_switch() { return commands::test_automation(); }

GdkPixbuf* default_window_icon() {
    // 32 × 32 RGBA: a dark rounded tile with a red record dot.
    static GdkPixbuf* icon = [] {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        // Rows may be padded, so a pixel's address uses the stride and not 32 * 4.
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                guchar* p = pixels + y * stride + x * 4;
                // The middle of 32 pixels lies between numbers 15 and 16, so both distances run
                // from -15.5 to 15.5.
                double cx = x - 15.5, cy = y - 15.5;
                // Rounds the corners with a radius of 4 around points 11.5 from the middle. Pixel
                // (0, 0) gives 4² + 4² = 32, above 16, and turns transparent; pixel (2, 2) gives
                // 2² + 2² = 8 and stays.
                bool corner =
                    (std::abs(cx) > 11.5 && std::abs(cy) > 11.5) &&
                    ((std::abs(cx) - 11.5) * (std::abs(cx) - 11.5) + (std::abs(cy) - 11.5) * (std::abs(cy) - 11.5) >
                     16);
                // A radius of 8: in row 15 the dot covers columns 8 to 23.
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

// The constructor is private, so std::make_shared cannot reach it. The shell must live in a
// shared_ptr, because work posted to the loop holds it through weak_from_this.
std::shared_ptr<Shell> Shell::create(ShellOptions options) {
    return std::shared_ptr<Shell>(new Shell(std::move(options)));
}

Shell::Shell(ShellOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

Shell::~Shell() {
    // Cleared first, so that run_on_main turns away work offered during the teardown.
    alive_ = false;
    for (auto& [label, window] : windows_)
        if (window->window) {
            // Handlers that carry the Window as their data go before the widget is destroyed;
            // otherwise the destruction could call back into a Window that is being taken apart.
            g_signal_handlers_disconnect_by_data(window->window, window.get());
            gtk_widget_destroy(GTK_WIDGET(window->window));
        }
    windows_.clear();
    if (web_context_) g_object_unref(web_context_);
    if (loop_) g_main_loop_unref(loop_);
    if (application_) g_object_unref(application_);
}

// Registers the identifier with GApplication. The first process to do so becomes the primary
// instance and gets true; a later one finds itself remote, activates the primary and gets false.
bool Shell::register_instance() {
    if (!application_)
        application_ =
            G_APPLICATION(gtk_application_new(options_.context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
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
    // A later start of the program arrives here as an "activate" signal on the primary instance
    // and is handed to on_second_instance.
    g_signal_connect_data(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                              auto* shell = static_cast<Shell*>(data);
                              if (shell->options_.on_second_instance) shell->options_.on_second_instance(*shell);
                          }),
                          this, nullptr, GConnectFlags(0));
    return true;
}

// Gives up the bus name that GApplication took for the identifier. The call waits at most 2000 ms
// and a failure is ignored; without a bus connection there is no name to release.
void Shell::release_instance() {
    if (!application_) return;
    GDBusConnection* bus = g_application_get_dbus_connection(application_);
    if (!bus) return;
    GVariant* result =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", options_.context.identifier.c_str()), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (result) g_variant_unref(result);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Builds the one web context that the shell's views share; a second call returns at once, so the
// schemes and the media server are set up once.
void Shell::init_web_context() {
    if (web_context_) return;
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(kAppScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { Shell::on_scheme_request(request, self); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(kAssetScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { Shell::on_asset_request(request, self); }, this, nullptr);
    // A media server that fails to start is not fatal: media_server_ stays null and the rest of
    // the shell works on.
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
    // Marks both custom schemes as secure, so their content does not count as mixed content, and
    // lets CORS requests be made to them.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (auto scheme : {kAppScheme, kAssetScheme}) {
        std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
}

// Creates the loop before any posted work can run, so an exit asked for during setup has a loop to
// quit. The signal sources are in place before setup starts as well.
int Shell::run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (options_.handle_signals) {
        // SIGHUP: the terminal the program was started from has closed, a Quit like the others.
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            g_unix_signal_add(
                signal,
                +[](gpointer data) -> gboolean {
                    auto* shell = static_cast<Shell*>(data);
                    if (shell->options_.on_terminate_signal) shell->options_.on_terminate_signal(*shell);
                    shell->exit(0);
                    // Keeps the source, so a further signal is still heard when the run-event hook
                    // has prevented the exit.
                    return G_SOURCE_CONTINUE;
                },
                this);
    }
    run_on_main([this] {
        if (options_.setup) {
            Status status = options_.setup(*this);
            // Does not return, so Ready is reported only after a setup that succeeded, or when
            // there is none.
            if (!status.ok()) end_failed_setup(status.error());
        }
        RunEvent ready{RunEvent::Kind::Ready};
        if (options_.on_run_event) options_.on_run_event(*this, ready);
    });
    g_main_loop_run(loop_);
    return exit_code_;
}

void end_failed_setup(const AppError& error) {
    std::string text = fmt::format("Failed to setup app: {}", error.message());
    log_target("kivo_lib")->error("{}", text);
    // _exit skips exit handlers and static destructors, which would normally flush; the log and
    // the stdio buffers are therefore flushed by hand.
    spdlog::default_logger()->flush();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(nullptr);
    ::_exit(1);
}

bool Shell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// True means the work was handed to the loop, not that it has run; false means the shell is being
// destroyed and the work is dropped.
bool Shell::run_on_main(std::function<void()> work) {
    if (!alive_) return false;
    post_to_main_loop(std::move(work));
    return true;
}

void Shell::exit(int code) {
    // Posted work holds a weak reference: it neither keeps the shell alive nor touches one that is
    // gone by the time it runs.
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

// Where exit and request_exit meet, on the main thread. The hook first sees ExitRequested and may
// prevent it; if the exit goes ahead, it sees Exit before the loop is told to quit. Once exiting_
// is set, further requests are ignored, so Exit is reported once.
void Shell::finish_exit_request(std::optional<int> code) {
    if (exiting_) return;
    RunEvent request{RunEvent::Kind::ExitRequested, code};
    if (options_.on_run_event) options_.on_run_event(*this, request);
    // A prevented request leaves exiting_ false, so the next one asks again. This holds for
    // exit(0) as well as for a request without a code; kRestartExitCode alone overrides the hook.
    if (request.prevented && !(code && *code == kRestartExitCode)) return;
    exiting_ = true;
    RunEvent exit{RunEvent::Kind::Exit, code};
    if (options_.on_run_event) options_.on_run_event(*this, exit);
    exit_code_ = code.value_or(0);
    if (loop_) g_main_loop_quit(loop_);
}

// ---- notifications -----------------------------------------------------------------------------

Status Shell::notify(std::string_view title, std::string_view body) {
    // Callers may be on any thread; the lock guards notify_ready_ and body_markup_ and is held
    // while the notification server is asked.
    std::lock_guard guard(notify_lock_);
    // A failed start leaves the flag false, so the next notification tries again.
    if (!notify_ready_) {
        if (!notify_init(options_.context.product_name.c_str()))
            return AppError::invalid("notifications are not available");
        notify_ready_ = true;
    }
    // Unset means the server has not yet told us its capabilities; once it has, the answer is kept
    // for the shell's lifetime.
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
    // A server with body-markup parses the body, so "R&D" has to go out as "R&amp;D". Another
    // server would show the escape literally, so it gets the text as it is.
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
        // The message is copied before the error that owns it is freed.
        std::string text = error ? error->message : "the notification could not be shown";
        g_clear_error(&error);
        return AppError::invalid(text);
    }
    return ok_status();
}

}  // namespace kivo::shell
