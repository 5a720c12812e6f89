// The shell's windows: building a window and its web view, the window's and the view's signals
// (navigation rules, close, moves, sizes, state, focus, the page's process ending) and files
// dropped on the page.
#include <fmt/format.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/app/event_names.hpp"
#include "apps/desktop/app/log.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell_internal.hpp"

namespace kivo::shell {

namespace {

// Taking a json value lets callers pass nested braces: a list of pairs that each start with a
// string becomes an object, so {{"type", "leave"}} gives {"type":"leave"}.
std::string json_text(const nlohmann::json& value) { return value.dump(); }

// Turns the dropped URIs into local paths, in their order and with percent escapes decoded
// ("a%20b.txt" becomes "a b.txt"). Entries that are not local file URIs are left out, and a
// selection without URIs gives an empty list.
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

// Returning FALSE leaves the decision to WebKit, which goes on with the load; TRUE means it was
// settled here, so each refusal calls ignore first.
gboolean ShellCallbacks::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    // A response decision is not a navigation decision, so it has to leave before the cast below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    // Comes before the check for the application's own pages, so a new window is refused for those
    // too.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        log_target("kivo_lib::window")->warn("refused a new window for {}", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (local_page(window->shell->options_.context, uri)) return FALSE;
    // The permission set by force_load counts once and only for the exact same text: it is cleared
    // on use, so a later navigation to that URI is refused unless it is forced again.
    if (!window->forced_uri.empty() && uri == window->forced_uri) {
        window->forced_uri.clear();
        return FALSE;
    }
    // Sub-resources of a forced test page (about:blank frames and the like) stay refused.
    log_target("kivo_lib::window")->warn("refused to navigate to {}", uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Null tells WebKit that no view was made for the request, so script asking for a new window gets
// none.
GtkWidget* ShellCallbacks::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE keeps the window open. FALSE lets GTK destroy it, which leads on to on_destroy and
// window_gone.
gboolean ShellCallbacks::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    // A page that listens to "kivo://close-requested" has something to keep (unsaved changes): it
    // is asked instead, and closes the window itself once it stops listening.
    if (auto asked = window->listens.find(kCloseRequestedEvent);
        window->view && asked != window->listens.end() && asked->second > 0) {
        window->shell->send_event(*window, std::string(kCloseRequestedEvent), "{}");
        return TRUE;
    }
    // The event is passed by reference, and the hook's answer is read back from its prevented
    // field.
    WindowEvent event{WindowEvent::Kind::CloseRequested, window->label};
    window->shell->deliver_window_event(event);
    return event.prevented ? TRUE : FALSE;
}

// The pointers are cleared before window_gone runs, so has_window and gtk_window already report
// the window as gone while the Destroyed event is delivered. The label is a copy because
// window_gone gives the record away.
void ShellCallbacks::on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    Shell* shell = window->shell;
    std::string label = window->label;
    window->window = nullptr;
    window->view = nullptr;
    shell->window_gone(label);
}

// Compares the new frame and size with those in the record and reports only what changed, since
// GTK sends this signal for moves and sizes alike. Values are kept in device pixels: at scale 2 a
// window of 800 by 600 is recorded as 1600 by 1200.
gboolean ShellCallbacks::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    int scale = gtk_widget_get_scale_factor(widget);
    int x = 0, y = 0, width = 0, height = 0;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk) {
        GdkRectangle frame{};
        // The position is that of the outer frame, window manager's decorations included, while
        // the size below is the window's without them.
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x * scale;
        y = frame.y * scale;
    }
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    width *= scale;
    height *= scale;
    if (x != window->x || y != window->y) {
        // The record is updated before the hook runs, so a hook that causes another configure
        // event does not get the same move reported twice.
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
        // The page hears of sizes but not of moves, which go to the hook alone. The maximized flag
        // is the one on_state saw last.
        window->shell->send_event(*window, std::string(events::kWindowResized),
                                  json_text({{"width", width}, {"height", height}, {"maximized", window->maximized}}));
    }
    return FALSE;
}

gboolean ShellCallbacks::on_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    bool maximized = (state->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    bool minimized = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // The signal also fires for other state bits, such as focus or tiling; those end here.
    if (maximized == window->maximized && minimized == window->minimized) return FALSE;
    // Has to be worked out before the record takes the new value.
    bool maximized_changed = maximized != window->maximized;
    window->maximized = maximized;
    window->minimized = minimized;
    WindowEvent event{WindowEvent::Kind::StateChanged, window->label};
    event.maximized = maximized;
    event.minimized = minimized;
    window->shell->deliver_window_event(event);
    // The page is told only when maximized changed; minimizing goes to the hook alone. The size
    // sent is the last one on_configure recorded, and a new size follows with its own event.
    if (maximized_changed)
        window->shell->send_event(
            *window, std::string(events::kWindowResized),
            json_text({{"width", window->width}, {"height", window->height}, {"maximized", maximized}}));
    return FALSE;
}

// Connected to both focus-in and focus-out; the event's in field tells them apart. The type is
// tested before the cast, as only a focus change has that field.
gboolean ShellCallbacks::on_focus(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    WindowEvent out{WindowEvent::Kind::Focused, window->label};
    out.focused = event->type == GDK_FOCUS_CHANGE && reinterpret_cast<GdkEventFocus*>(event)->in;
    window->shell->deliver_window_event(out);
    return FALSE;
}

// Files dragged over the page: asked for their paths on entering, reported as enter, over,
// leave and drop. Other drags (text inside the page) go to WebKit as usual.
namespace {

bool carries_files(GdkDragContext* context) {
    // Atoms compare as values: no name is fetched (gdk_atom_name hands back a copy to free).
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // The list belongs to the drag context and must not be freed.
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
    return false;
}

}  // namespace

// The first motion of a drag asks for the paths, and on_drag_data reports "enter" when they
// arrive; later motions report "over". drag_inside is set at once, so motions that come before the
// data do not ask again.
gboolean ShellCallbacks::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                        gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    if (!carries_files(context)) return FALSE;
    // Keeps WebKit's own handling from acting on a file drag as well. A drag without files
    // returned above, so its emission goes on.
    g_signal_stop_emission_by_name(widget, "drag-motion");
    if (!window->drag_inside) {
        window->drag_inside = true;
        window->drag_paths.clear();
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else {
        window->shell->send_event(*window, std::string(events::kDragDrop),
                                  json_text({{"type", "over"}, {"position", {{"x", x}, {"y", y}}}}));
    }
    // A handler that returns TRUE has to give GTK a status for the motion; without one the source
    // would not learn that a drop is accepted here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void ShellCallbacks::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    if (!carries_files(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (window->drag_dropping) return;  // GTK sends a leave before the drop
    // Makes the next motion count as a new entry, which asks for the paths afresh.
    window->drag_inside = false;
    window->shell->send_event(*window, std::string(events::kDragDrop), json_text({{"type", "leave"}}));
}

// Only notes the drop and where it happened, then asks for the paths once more. The page is told,
// and the drag finished, when on_drag_data gets the answer; drag_dropping is how it tells this
// answer from the one asked for on entering.
gboolean ShellCallbacks::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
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

// Receives the paths asked for by on_drag_motion or on_drag_drop. For a drop it grants reading,
// tells the page and ends the drag; for an entry it only reports the paths, and no reading is
// granted while the files merely hover.
void ShellCallbacks::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    if (!carries_files(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto paths = uri_list_paths(selection);
    if (window->drag_dropping) {
        // Reset first, so that data for the next drag is taken as an entry again.
        window->drag_dropping = false;
        // Dropped files may be read, as files picked in the open dialog.
        for (const auto& path : paths) window->shell->user_paths_.grant(PathUse::Read, path);
        window->drag_inside = false;
        window->shell->send_event(
            *window, std::string(events::kDragDrop),
            json_text(
                {{"type", "drop"}, {"paths", paths}, {"position", {{"x", window->x_drop}, {"y", window->y_drop}}}}));
        // Reports success to the source and, with FALSE, asks it not to delete its files: the drop
        // is a copy, as offered in on_drag_motion.
        gtk_drag_finish(context, TRUE, FALSE, time);
        return;
    }
    window->drag_paths = paths;
    window->shell->send_event(*window, std::string(events::kDragDrop),
                              json_text({{"type", "enter"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}}));
}

// The Destroyed event goes out while the record is still in the map, so a hook cannot create a
// window with the same label from inside it: create_window would refuse the label.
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
    // Losing the last window ends the application, unless an exit is already under way. The check
    // comes after the hook has run, so another window opened by the hook keeps the application
    // going.
    if (windows_.empty() && !exiting_) finish_exit_request(std::nullopt);
}

// Without a hook the event stays as it was built, so callers that read it back see the defaults.
void Shell::deliver_window_event(WindowEvent& event) {
    if (options_.on_window_event) options_.on_window_event(*this, event);
}

// Builds in a fixed order: the scripts go into the content manager before the view exists, the
// signals are connected before the load, and the record enters the map just before it. The
// top-level window is not shown here, only the view inside it.
Status Shell::create_window(const WindowConfig& config) {
    // Tested before anything is built, so a refused label leaves nothing to undo.
    if (windows_.count(config.label))
        return AppError::invalid(fmt::format("a window labelled {} already exists", config.label));
    // Has to come before the view is made, which takes web_context_ at construction.
    init_web_context();
    auto record = std::make_unique<Window>();
    // The signal handlers below keep this plain pointer. It stays valid when the record moves into
    // the map, because only the owning pointer moves, and window_gone deletes the record later.
    Window* window = record.get();
    window->shell = this;
    window->label = config.label;
    window->config = config;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = GTK_WINDOW(widget);
    gtk_window_set_title(window->window, config.title.c_str());
    gtk_window_set_decorated(window->window, config.decorations);
    gtk_window_set_resizable(window->window, config.resizable);
    // Sizes in the configuration are in GTK's logical pixels, unlike the device pixels that
    // on_configure reports. Fractions are cut off.
    gtk_window_set_default_size(window->window, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_icon(window->window, default_window_icon());
    gtk_window_set_role(window->window, config.label.c_str());
    // The minimum applies only when both sides are given; one alone is ignored.
    if (config.min_width && config.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(*config.min_width);
        hints.min_height = static_cast<int>(*config.min_height);
        gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.background_color) {
        const Rgba& c = *config.background_color;
        GtkCssProvider* css = gtk_css_provider_new();
        // CSS takes the colours as 0 to 255 but alpha as 0 to 1, so an alpha of 51 is written as
        // 0.2. The doubled braces are fmt's way of writing a single one.
        std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    if (application_ && !g_application_get_is_remote(application_))
        gtk_application_add_window(GTK_APPLICATION(application_), window->window);

    window->content = webkit_user_content_manager_new();
    // The name must match the detail of the "script-message-received::kivo" signal connected
    // below, or the page's messages would not reach on_message.
    webkit_user_content_manager_register_script_message_handler(window->content, "kivo");
    {
        // Runs in the top frame only, before the page's own scripts, so frames inside the page are
        // not given the bridge.
        WebKitUserScript* script = webkit_user_script_new(
            page_bridge_script(options_.observable_events || automation_switch()).c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window->content, script);
        webkit_user_script_unref(script);
    }
    if (media_server_) {
        // An origin has no slash at its end, so the last character of the development URL is cut
        // off: that URL has to end in "/", or part of the host or port would be lost.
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
    // The context, the content manager and the automation flag can be set only at construction,
    // hence g_object_new with properties instead of a plain constructor.
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                "user-content-manager", window->content, "is-controlled-by-automation",
                                                automation_switch() ? TRUE : FALSE, nullptr));
    g_object_unref(window->content);  // the view keeps it
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    // Stops script from opening windows without a user's action; attempts that follow one are
    // refused by on_decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, options_.context.development);
    // The view paints over the window, so it needs the colour as well. GdkRGBA takes all four
    // parts as 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
    if (config.background_color) {
        const Rgba& c = *config.background_color;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(window->view, &rgba);
    }
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), window);
    g_signal_connect(window->view, "create", G_CALLBACK(ShellCallbacks::on_create), window);
    // A new page starts with no listeners; it asks again for the events it wants. Answers to calls
    // of the page that was there before are dropped from now on.
    g_signal_connect(window->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) start_mark("page load finished");
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         start_mark("page load committed");
                         auto* window = static_cast<Window*>(data);
                         window->listens.clear();
                         // The counter is shared by the shell's windows, so two loads do not get
                         // the same number even in different windows. With the counter at 4, this
                         // load becomes 5; if its process ends it moves to 6, and the reload
                         // commits as 7.
                         window->page_load = ++window->shell->page_loads_;
                     }),
                     window);
    // The page's process can end under it (a crash, or over its memory limit): the page is loaded
    // again instead of leaving a blank window. A page that ends again within seconds stays down.
    g_signal_connect(window->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                         // The process was ended on request through WebKit's API, so it is not
                         // brought back.
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                         auto* window = static_cast<Window*>(data);
                         // The page that made the calls still open is gone with its process.
                         window->page_load = ++window->shell->page_loads_;
                         const gint64 now = g_get_monotonic_time();
                         auto log = log_target("kivo_lib::window");
                         const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "over its memory limit";
                         // Zero means the page has not been restored yet. A page restored at
                         // second 100 that ends at 107 stays down; ending at 112 it is loaded
                         // again. The monotonic clock keeps the interval right when the system
                         // time is changed.
                         if (window->page_restored_at != 0 && now - window->page_restored_at < 10 * G_USEC_PER_SEC) {
                             log->error(
                                 "the page's process ended unexpectedly ({}) again; the page is not loaded again", why);
                             return;
                         }
                         window->page_restored_at = now;
                         log->warn("the page's process ended unexpectedly ({}); reloading the page", why);
                         webkit_web_view_reload(view);
                     }),
                     window);
    // When this is off, no handler is connected and file drags are left to WebKit.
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

    // In development the URL is loaded as it stands and config.url is not used; otherwise a
    // config.url of "index.html" is put after the application's origin and a slash.
    std::string uri = options_.context.development && !options_.context.dev_url.empty()
                          ? options_.context.dev_url
                          : std::string(kAppOrigin) + "/" + config.url;
    // From here the map owns the record. It is entered before the load starts, so that lookups by
    // label already find the window when the page begins to call in.
    windows_.emplace(config.label, std::move(record));
    webkit_web_view_load_uri(window->view, uri.c_str());
    start_mark("page load asked");
    return ok_status();
}

// A record can outlive its GTK window for a moment, while window_gone delivers the Destroyed
// event, so finding the label is not enough.
bool Shell::has_window(std::string_view label) const {
    auto found = windows_.find(label);
    return found != windows_.end() && found->second->window;
}

// Null both for an unknown label and for a window already destroyed; the queries below rely on
// this single test.
GtkWindow* Shell::gtk_window(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second->window;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second->view;
}

// Destroying sends no delete-event, so neither the page nor the hook can prevent it as they can a
// close. on_destroy still runs, and with it window_gone. An unknown label does nothing.
void Shell::destroy_window(std::string_view label) {
    if (GtkWindow* window = gtk_window(label)) gtk_widget_destroy(GTK_WIDGET(window));
}

// Covers all monitors whatever the label, in device pixels: a logical area of 1920 by 1080 at
// scale 2 gives 3840 by 2160. Without a display the list is empty.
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

// Read from the record that on_state keeps up to date, because GTK 3 has no query for it.
bool Shell::window_minimized(std::string_view label) const {
    auto found = windows_.find(label);
    return found != windows_.end() && found->second->minimized;
}

// Measured as in on_configure, frame included and in device pixels, so the result can be compared
// with a Moved event. There is no position until the window has its GdkWindow.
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
    // Before the window is realized GTK could give only the size it plans to use, so no size is
    // reported.
    if (!window || !gtk_widget_get_realized(GTK_WIDGET(window))) return std::nullopt;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return std::make_pair(width * scale, height * scale);
}

// Does nothing unless the options allow forced loads. The URI is stored before the load is asked
// for, since on_decide_policy compares against it and would refuse the navigation otherwise.
void Shell::force_load(std::string_view label, const std::string& uri) {
    auto found = windows_.find(label);
    if (found == windows_.end() || !options_.allow_forced_loads) return;
    found->second->forced_uri = uri;
    webkit_web_view_load_uri(found->second->view, uri.c_str());
}

}  // namespace kivo::shell
