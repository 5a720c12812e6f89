#include "apps/desktop/shell/tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell.hpp"

namespace kivo {

namespace {

// The few entry points of the indicator library we use, resolved with dlsym.
struct IndicatorLibrary {
    using New = GObject* (*)(const char* id, const char* icon, int category, const char* theme_path);
    using SetStatus = void (*)(GObject*, int status);
    using SetMenu = void (*)(GObject*, GtkMenu*);
    using SetTitle = void (*)(GObject*, const char*);
    using SetTarget = void (*)(GObject*, GtkWidget*);
    New make = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetTitle set_title = nullptr;
    SetTarget set_secondary_target = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

Result<IndicatorLibrary> load_indicator_library() {
    // Never closed: the indicator lives as long as the process.
    void* handle = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return AppError::invalid(why ? why : "libayatana-appindicator3.so.1 could not be loaded");
    }
    IndicatorLibrary lib;
    lib.make = reinterpret_cast<IndicatorLibrary::New>(dlsym(handle, "app_indicator_new_with_path"));
    lib.set_status = reinterpret_cast<IndicatorLibrary::SetStatus>(dlsym(handle, "app_indicator_set_status"));
    lib.set_menu = reinterpret_cast<IndicatorLibrary::SetMenu>(dlsym(handle, "app_indicator_set_menu"));
    lib.set_title = reinterpret_cast<IndicatorLibrary::SetTitle>(dlsym(handle, "app_indicator_set_title"));
    lib.set_secondary_target =
        reinterpret_cast<IndicatorLibrary::SetTarget>(dlsym(handle, "app_indicator_set_secondary_activate_target"));
    if (!lib.make || !lib.set_status || !lib.set_menu || !lib.set_title)
        return AppError::invalid("libayatana-appindicator3.so.1 lacks the indicator functions");
    return lib;
}

// The built-in 32×32 icon: a dark rounded square with a red recording dot.
GdkPixbuf* make_icon_pixbuf() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    if (!pixbuf) return nullptr;
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            guchar* p = pixels + y * stride + x * 4;
            double cx = std::clamp(x + 0.5, 5.0, 27.0), cy = std::clamp(y + 0.5, 5.0, 27.0);
            bool inside = std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= 5.0;
            bool dot = std::hypot(x + 0.5 - 16.0, y + 0.5 - 16.0) <= 8.0;
            p[0] = dot ? 0xE5 : 0x22;
            p[1] = dot ? 0x3E : 0x26;
            p[2] = dot ? 0x3E : 0x2E;
            p[3] = inside ? 0xFF : 0x00;
        }
    }
    return pixbuf;
}

// Writes the icon as <runtime dir>/<identifier>/kivo-tray.png (atomically); answers the folder.
Result<std::filesystem::path> write_icon(const std::string& identifier) {
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return AppError::invalid(fmt::format("{}: {}", dir.string(), error.message()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
    GdkPixbuf* pixbuf = make_icon_pixbuf();
    if (!pixbuf) return AppError::invalid("the icon could not be drawn");
    std::filesystem::path target = dir / "kivo-tray.png";
    std::filesystem::path temporary = dir / ".kivo-tray.png.tmp";
    GError* gerror = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", &gerror, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = gerror ? gerror->message : "the icon could not be written";
        g_clear_error(&gerror);
        return AppError::invalid(text);
    }
    std::filesystem::rename(temporary, target, error);
    if (error) return AppError::invalid(fmt::format("{}: {}", target.string(), error.message()));
    return dir;
}

std::string rounded_seconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "0";
    return fmt::format("{}", static_cast<unsigned long long>(std::llround(seconds)));
}

}  // namespace

class TrayMenu {
public:
    std::weak_ptr<shell::Shell> shell;
    IndicatorLibrary lib;
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // capture, save-clip, review-buffer, recording
    std::array<GtkWidget*, 4> items{};
    Guarded<TrayLabelState> labels;
    std::function<void(std::string_view)> on_menu;
    std::map<GtkWidget*, std::string> ids;

    // Runs GTK work on the main thread (at once when already there).
    void on_main(std::function<void(TrayMenu&)> work);
};

namespace {

std::mutex g_tray_lock;
std::shared_ptr<TrayMenu> g_tray;

std::shared_ptr<TrayMenu> registered_tray() {
    std::lock_guard guard(g_tray_lock);
    return g_tray;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<TrayMenu*>(data);
    auto found = tray->ids.find(GTK_WIDGET(item));
    if (found == tray->ids.end() || !tray->on_menu) return;
    std::string id = found->second;
    tray->on_menu(id);
}

}  // namespace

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

std::string tray_tooltip(const EngineStatus& status) {
    if (status.recording) return fmt::format("Kivo \u2014 recording {} s", rounded_seconds(status.recording_seconds));
    if (status.capturing) return fmt::format("Kivo \u2014 buffering ({} s)", rounded_seconds(status.buffered_seconds));
    return "Kivo \u2014 idle";
}

bool build_tray(shell::Shell& shell, std::function<void(std::string_view id)> on_menu) {
    auto log = shell::logger("kivo_lib");
    auto lib = load_indicator_library();
    if (!lib.ok()) {
        log->warn("no tray icon: {}", lib.error().message());
        return false;
    }
    auto icon_dir = write_icon(shell.context().identifier);
    if (!icon_dir.ok()) log->warn("could not write the tray icon: {}", icon_dir.error().message());

    auto tray = std::make_shared<TrayMenu>();
    tray->shell = shell.weak_from_this();
    tray->lib = *lib;
    tray->on_menu = std::move(on_menu);
    tray->menu = gtk_menu_new();
    if (!tray->menu) {
        log->warn("no tray icon: {}", "the menu could not be made");
        return false;
    }
    g_object_ref_sink(tray->menu);
    std::size_t relabelled = 0;
    GtkWidget* open_item = nullptr;
    for (const auto& entry : kTrayEntries) {
        GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
        if (entry.id.empty()) continue;
        tray->ids[item] = std::string(entry.id);
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), tray.get());
        if (entry.id == "open") open_item = item;
        if (relabelled < tray->items.size() && entry.id != "open" && entry.id != "quit") tray->items[relabelled++] = item;
    }
    // The icon goes by its full path, with no theme path: when no tray host answers, the indicator
    // library falls back to a status icon and, given a theme path, walks the icon theme's search
    // path past its end (a crash under the address sanitizer, a stray read elsewhere). Hosts and
    // the fallback both take an absolute file as the icon name.
    std::string icon = icon_dir.ok() ? (*icon_dir / "kivo-tray.png").string() : std::string("kivo-tray");
    tray->indicator = tray->lib.make("main-tray", icon.c_str(), kCategoryApplicationStatus, nullptr);
    if (!tray->indicator) {
        log->warn("no tray icon: {}", "the indicator could not be made");
        return false;
    }
    tray->lib.set_title(tray->indicator, "Kivo \u2014 idle");
    tray->lib.set_menu(tray->indicator, GTK_MENU(tray->menu));
    // Hosts that send a secondary activation (a middle click) open the window.
    if (tray->lib.set_secondary_target && open_item) tray->lib.set_secondary_target(tray->indicator, open_item);
    tray->lib.set_status(tray->indicator, kStatusActive);

    std::lock_guard guard(g_tray_lock);
    g_tray = std::move(tray);
    return true;
}

void set_tray_texts(TrayMenu& tray, const TrayLabels& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (tray.items[i]) gtk_menu_item_set_label(GTK_MENU_ITEM(tray.items[i]), labels[i].c_str());
}

void refresh_tray(const EngineStatus& status) {
    auto tray = registered_tray();
    if (!tray) return;
    TrayLabels labels = relabel_tray_status(tray->labels, status.capturing, status.recording);
    std::string title = tray_tooltip(status);
    bool capturing = status.capturing;
    tray->on_main([labels, title, capturing](TrayMenu& menu) {
        set_tray_texts(menu, labels);
        if (menu.items[1]) gtk_widget_set_sensitive(menu.items[1], capturing);
        if (menu.items[2]) gtk_widget_set_sensitive(menu.items[2], capturing);
        if (menu.indicator) menu.lib.set_title(menu.indicator, title.c_str());
    });
}

void update_tray_shortcuts(const Hotkeys& hotkeys, const std::vector<HotkeyAction>& bound) {
    auto tray = registered_tray();
    if (!tray) return;
    TrayLabels labels = relabel_tray_shortcuts(tray->labels, hotkeys, bound);
    tray->on_main([labels](TrayMenu& menu) { set_tray_texts(menu, labels); });
}

}  // namespace kivo
