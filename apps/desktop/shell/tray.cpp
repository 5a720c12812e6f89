/*
 * Puts an icon and its menu in the desktop panel by exporting a StatusNotifierItem object and a
 * dbusmenu server on the session bus. build_tray sets up both, then bus callbacks settle the
 * item's service name and track the watcher; registration goes out once both are known, in
 * whichever order they arrive. Panel clicks come back through the item's methods and the menu
 * items, and end in the on_menu and on_icon callbacks. Status and shortcut updates compute their
 * labels on the calling thread and pass the widget changes to the main thread through
 * TrayMenu::on_main.
 */
#include "apps/desktop/shell/tray.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell.hpp"
#include "apps/desktop/shell/tray_internal.hpp"

namespace kivo {

namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
// Used twice, for the dbusmenu server and for the item's Menu property; the two must agree or
// hosts look for the menu at a path where nothing is exported.
constexpr char kMenuPath[] = "/MenuBar";
// Serves both as the bus name to watch and call and as the interface of the registration method.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kTitle[] = "Kivo";
constexpr char kIdleTooltip[] = "Kivo \u2014 idle";
// A recording asked for while capture was off, before its first frame.
constexpr char kStartingTooltip[] = "Kivo \u2014 starting\u2026";

// GDBus checks incoming calls and property reads against this description before item_method or
// item_property runs. A property added here needs a branch of the same type in item_property, or
// reading it ends in the unknown-property error.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Whole seconds for display, halves rounding up: 12.4 gives "12" and 12.5 gives "13". NaN,
// infinite and negative values give "0", which also keeps the cast to unsigned in range.
std::string rounded_seconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "0";
    return fmt::format("{}", static_cast<unsigned long long>(std::llround(seconds)));
}

// The element type is passed explicitly because an empty array has no child to infer it from. The
// result is floating, so whoever consumes it takes ownership.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// One pixmap entry of an icon: width, height and ARGB32 pixels in network byte order (A, R, G, B
// bytes per pixel, rows top to bottom), as the item's icon properties carry them.
GVariant* pixmap_of(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // Four bytes per pixel whatever the source has, since RGB images gain an alpha byte.
    std::vector<guchar> argb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Source rows may be padded, so rows advance by stride while the output is packed. For
            // a 22-pixel-wide RGB image with stride 68, pixel x=3, y=2 is read at 2*68+3*3 = 145
            // and written at (2*22+3)*4 = 188.
            const guchar* p = pixels + y * stride + x * channels;
            guchar* out = argb.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            // Images without alpha become fully opaque; p[3] would belong to the next pixel there.
            out[0] = alpha ? p[3] : 0xFF;
            out[1] = p[0];
            out[2] = p[1];
            out[3] = p[2];
        }
    }
    // The bytes are copied into the variant, so the local vector may go away. The "@ay" in the
    // next format string takes over this floating value.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    return g_variant_new("(ii@ay)", width, height, bytes);
}

// The program's icon at its own size and at twice that, for hosts on scaled screens.
GVariant* icon_pixmaps() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // With no window icon the array stays empty, which is still a valid value for the property.
    // The icon is borrowed here and not released, unlike the scaled copy.
    if (GdkPixbuf* icon = shell::default_window_icon()) {
        g_variant_builder_add_value(&builder, pixmap_of(icon));
        const int size = gdk_pixbuf_get_width(icon);
        if (GdkPixbuf* large =
                gdk_pixbuf_scale_simple(icon, size * 2, gdk_pixbuf_get_height(icon) * 2, GDK_INTERP_BILINEAR)) {
            g_variant_builder_add_value(&builder, pixmap_of(large));
            g_object_unref(large);
        }
    }
    // Sinking the floating reference gives the caller one of its own, so the value survives
    // repeated property reads.
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// Text for the log. Errors sent by a bus peer carry a "GDBus.Error:<name>:" prefix, which is cut
// off in place. The error stays owned by the caller, who clears it afterwards.
std::string stripped_error(GError* error) {
    if (!error) return "unknown error";
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message;
}

}  // namespace

// The registered tray: the relabelled items and the label state. GTK work happens on the main
// thread only; `refresh_tray` and `update_tray_shortcuts` may be called from any thread.
class TrayMenu {
public:
    std::weak_ptr<shell::Shell> shell;
    // Guarded because relabelling runs on the thread that calls refresh_tray or
    // update_tray_shortcuts, before the work moves to the main thread.
    Guarded<TrayLabelState> labels;
    std::function<void(std::string_view)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;

    // Main thread only from here on.
    GDBusConnection* bus = nullptr;
    DbusmenuServer* server = nullptr;
    DbusmenuMenuitem* root = nullptr;
    // capture, save-clip, review-buffer, recording
    std::array<DbusmenuMenuitem*, 4> items{};
    // Maps a menu item to the id handed to on_menu. Separators have no entry. The pointers stay
    // valid because the root holds the items.
    std::map<DbusmenuMenuitem*, std::string> ids;
    // An owned reference, built once in build_tray and shared by all reads of IconPixmap.
    GVariant* icon = nullptr;
    std::string tooltip = kIdleTooltip;
    // The item's service: the well-known name once owned, the connection's unique name when the
    // well-known name could not be had; empty until that is settled.
    std::string service;
    // Present follows the watcher as it comes and goes; seen stays true after its first
    // appearance. Together with told_missing they limit the "no watcher" warning to one, and only
    // for a watcher that was never there.
    bool watcher_present = false;
    bool watcher_seen = false;
    bool told_missing = false;

    // Runs main-thread work (at once when already there).
    void on_main(std::function<void(TrayMenu&)> work);
    // Takes over a floating `parameters`, also when there is no bus to send it on.
    void emit(const char* signal, GVariant* parameters = nullptr);
    void register_with_watcher();
};

namespace {

std::mutex g_tray_lock;
std::shared_ptr<TrayMenu> g_tray;
// Set while a watcher holds the item (see tray_shown).
std::atomic<bool> g_tray_shown{false};

// Returns a copy, so the lock is held only for the copying and the tray stays alive while the
// caller uses it. Null until build_tray has succeeded.
std::shared_ptr<TrayMenu> registered_tray() {
    std::lock_guard guard(g_tray_lock);
    return g_tray;
}

// Answers property reads from the panel. GDBus releases one reference to the returned value, so
// new floating values can be returned as they are.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    const std::string_view property(name);
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string("main-tray");
    if (property == "Title") return g_variant_new_string(kTitle);
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    // The stored icon needs an extra reference here; without it the first read would use up the
    // tray's own.
    if (property == "IconPixmap") return g_variant_ref(tray->icon);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
    if (property == "IconThemePath" || property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName")
        return g_variant_new_string("");
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tray->tooltip.c_str(), "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    const std::string_view name(method);
    // The caller (the desktop's panel) is answered before the window is shown.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The click position goes to on_icon, while a secondary click acts like choosing the "open"
    // menu entry.
    if (name == "Activate") {
        TrayIconEvent event;
        g_variant_get(parameters, "(ii)", &event.x, &event.y);
        if (tray->on_icon) tray->on_icon(event);
    } else if (name == "SecondaryActivate") {
        if (tray->on_menu) tray->on_menu("open");
    }
    // ContextMenu: the host shows the exported menu itself (Menu, ItemIsMenu false); Scroll: nothing
    // to scroll through.
}

// Menu clicks land here for all entries, and the item pointer tells which one it was. The id is
// copied out of the map before the callback runs.
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    auto found = tray->ids.find(item);
    if (found == tray->ids.end() || !tray->on_menu) return;
    std::string id = found->second;
    tray->on_menu(id);
}

// Completes the call made by register_with_watcher. Only here can g_tray_shown become true, so a
// sent registration does not count as a shown icon until the watcher has answered.
void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto log = log_target("kivo_lib");
    if (!reply) {
        log->warn("no tray icon: {}", stripped_error(error));
        g_clear_error(&error);
        g_tray_shown = false;
        return;
    }
    g_variant_unref(reply);
    // A reply that arrives after its watcher left leaves the icon unshown.
    g_tray_shown = tray->watcher_present;
    log->info("tray icon registered as {}", tray->service);
}

// Either this or on_name_lost settles the service name. If the watcher was found earlier,
// registration was held back and goes out now.
void on_name_acquired(GDBusConnection*, const gchar* name, gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    tray->service = name;
    tray->register_with_watcher();
}

// Also runs when the name could not be taken at all, in which case `service` is still empty and
// the item registers under the unique name. A null connection means the bus is gone; the name is
// then left empty and registration does nothing.
void on_name_lost(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    // Hosts take a unique name as well (with the item at its usual path).
    const gchar* unique = connection ? g_dbus_connection_get_unique_name(connection) : nullptr;
    const bool first = tray->service.empty();
    tray->service = unique ? unique : "";
    if (first) tray->register_with_watcher();
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    tray->watcher_present = true;
    tray->watcher_seen = true;
    tray->register_with_watcher();
}

// GLib also calls this at the start if nobody owns the watcher's name, so the two branches tell a
// watcher that left from one that was never there.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    auto log = log_target("kivo_lib");
    if (tray->watcher_present) {
        log->info("the tray's StatusNotifierWatcher went away; the icon registers again when one appears");
    } else if (!tray->watcher_seen && !tray->told_missing) {
        log->warn("no tray icon: {}", "no StatusNotifierWatcher on the session bus");
        tray->told_missing = true;
    }
    tray->watcher_present = false;
    g_tray_shown = false;
}

}  // namespace

// Work is dropped once the shell is gone. On another thread it is queued with a shared pointer to
// the tray, taken from g_tray because `this` alone gives no ownership; `work` must therefore
// capture its data by value.
void TrayMenu::on_main(std::function<void(TrayMenu&)> work) {
    auto alive = shell.lock();
    if (!alive) return;
    if (alive->on_main_thread()) {
        work(*this);
        return;
    }
    std::shared_ptr<TrayMenu> self = registered_tray();
    if (!self) return;
    alive->run_on_main([self, work = std::move(work)] { work(*self); });
}

void TrayMenu::emit(const char* signal, GVariant* parameters) {
    if (!bus) {
        // Sinking and then releasing frees a floating variant that no signal will consume.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
}

// Called from each callback that may complete the conditions: bus, watcher and settled name. Calls
// made too early return quietly and the last event to arrive sends the registration. A watcher
// that reappears triggers it again.
void TrayMenu::register_with_watcher() {
    if (!bus || !watcher_present || service.empty()) return;
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_registered, this);
}

// Reads just the atomic, so it needs neither the lock nor the main thread.
bool tray_shown() { return g_tray_shown.load(); }

// The order of the tests decides when several flags are set: saving wins over recording, recording
// over starting, and starting over capturing. With saving and recording both set and 12.6 recorded
// seconds, the text says saving, with 13 s.
std::string tray_tooltip(const EngineStatus& status) {
    if (status.saving)
        return fmt::format("Kivo \u2014 saving the recording\u2026 {} s", rounded_seconds(status.recording_seconds));
    if (status.recording) return fmt::format("Kivo \u2014 recording {} s", rounded_seconds(status.recording_seconds));
    if (status.starting) return kStartingTooltip;
    if (status.capturing) return fmt::format("Kivo \u2014 buffering ({} s)", rounded_seconds(status.buffered_seconds));
    return kIdleTooltip;
}

// True means the item is exported and its registration is under way; tray_shown tells whether a
// watcher has accepted it. On failure g_tray stays unset, so later refreshes do nothing.
bool build_tray(shell::Shell& shell, std::function<void(std::string_view id)> on_menu,
                std::function<void(const TrayIconEvent& event)> on_icon) {
    auto log = log_target("kivo_lib");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log->warn("no tray icon: {}", stripped_error(error));
        g_clear_error(&error);
        return false;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!node) {
        log->warn("no tray icon: {}", stripped_error(error));
        g_clear_error(&error);
        g_object_unref(bus);
        return false;
    }

    // The tray lives as long as the process: the bus callbacks below hold it by plain pointer.
    auto tray = std::make_shared<TrayMenu>();
    tray->shell = shell.weak_from_this();
    tray->on_menu = std::move(on_menu);
    tray->on_icon = std::move(on_icon);
    tray->bus = bus;
    tray->icon = icon_pixmaps();

    tray->root = dbusmenu_menuitem_new();
    // Marks the root as a container, so that hosts display its children as a menu.
    dbusmenu_menuitem_property_set(tray->root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    std::size_t relabelled = 0;
    for (const auto& entry : kTrayEntries) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        // An empty id in kTrayEntries stands for a separator, which gets no label, id or handler.
        if (entry.id.empty()) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, std::string(entry.label).c_str());
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
            tray->ids[item] = std::string(entry.id);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), tray.get());
            // Fills `items` by position: the first four entries other than separators, "open" and
            // "quit". Their order in kTrayEntries must stay capture, save-clip, review-buffer,
            // recording, because the label and enabling code addresses them by index.
            if (relabelled < tray->items.size() && entry.id != "open" && entry.id != "quit")
                tray->items[relabelled++] = item;
        }
        dbusmenu_menuitem_child_append(tray->root, item);
        g_object_unref(item);  // the root holds it
    }
    tray->server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(tray->server, tray->root);

    static const GDBusInterfaceVTable vtable = {item_method, item_property, nullptr, {}};
    // The object is exported before the name is requested and the watcher is told, so a host that
    // hears of the item can read its properties right away. The registration keeps its own
    // reference to the interface description, so the node can be released next.
    guint object =
        g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, tray.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!object) {
        log->warn("no tray icon: {}", stripped_error(error));
        g_clear_error(&error);
        return false;
    }

    // The name hosts know an item by: org.kde.StatusNotifierItem-<pid>-<instance>.
    const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    // Without queueing, a name that is already taken is reported through on_name_lost instead of
    // being waited for. The callbacks run later from the main loop, not inside this call.
    g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired, on_name_lost,
                                 tray.get(), nullptr);
    // The watcher: registered with now and whenever it (re)appears (a restarted panel).
    g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                   on_watcher_vanished, tray.get(), nullptr);

    // Published last, so other threads either find no tray or one that is completely set up.
    std::lock_guard guard(g_tray_lock);
    g_tray = std::move(tray);
    return true;
}

namespace {

// Sets the four relabelled items' texts (capture, save-clip, review-buffer, recording); a failing
// set leaves the others to be set.
void set_tray_texts(TrayMenu& tray, const TrayLabels& labels) {
    // One index runs over both arrays, so TrayLabels must not hold more entries than `items`.
    // Slots that no menu entry filled are null and skipped.
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (tray.items[i])
            dbusmenu_menuitem_property_set(tray.items[i], DBUSMENU_MENUITEM_PROP_LABEL, labels[i].c_str());
}

}  // namespace

// Does nothing before the tray exists. Labels and tooltip are computed here and captured by value,
// since `status` may be gone by the time the main thread runs the work.
void refresh_tray(const EngineStatus& status) {
    auto tray = registered_tray();
    if (!tray) return;
    TrayLabels labels = relabel_tray_status(tray->labels, status.capturing, status.recording, status.saving);
    std::string tooltip = tray_tooltip(status);
    bool capturing = status.capturing;
    bool saving = status.saving;
    tray->on_main([labels, tooltip, capturing, saving](TrayMenu& menu) {
        set_tray_texts(menu, labels);
        // Save-clip and review-buffer are enabled only while capture is on.
        for (std::size_t i : {1u, 2u})
            if (menu.items[i])
                dbusmenu_menuitem_property_set_bool(menu.items[i], DBUSMENU_MENUITEM_PROP_ENABLED, capturing);
        // A recording being saved cannot be stopped again.
        if (menu.items[3]) dbusmenu_menuitem_property_set_bool(menu.items[3], DBUSMENU_MENUITEM_PROP_ENABLED, !saving);
        // Signals only when the rounded text differs: going from 12.6 to 13.2 recorded seconds
        // shows "13 s" both times and sends nothing. The new text is stored before the signal
        // because hosts respond by reading ToolTip again.
        if (menu.tooltip != tooltip) {
            menu.tooltip = tooltip;
            menu.emit("NewToolTip");
        }
    });
}

// Changes texts only; which entries are enabled is left to refresh_tray. Both functions work from
// the same guarded label state.
void update_tray_shortcuts(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound) {
    auto tray = registered_tray();
    if (!tray) return;
    TrayLabels labels = relabel_tray_shortcuts(tray->labels, hotkeys, bound);
    tray->on_main([labels](TrayMenu& menu) { set_tray_texts(menu, labels); });
}

}  // namespace kivo
