/*
 * Brings window "main" to the user, whether it is hidden, minimised, behind others or not there at
 * all. An existing window is only raised, with its page and placement untouched. Otherwise a new
 * one is created unseen, placed from the geometry in the shared state, and shown last, so it first
 * appears where it belongs. All of it runs on the main thread; calls from elsewhere are posted
 * there.
 */
#include "apps/desktop/program/main_window.hpp"

#include <gtk/gtk.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/placement.hpp"

namespace kivo {

void show_main_window(shell::Shell& shell, const std::shared_ptr<AppState>& state) {
    if (!shell.on_main_thread()) {
        std::weak_ptr<shell::Shell> weak = shell.weak_from_this();
        shell.run_on_main([weak, state] {
            if (auto alive = weak.lock()) show_main_window(*alive, state);
        });
        return;
    }
    auto log = log_target("kivo_lib::window");
    if (GtkWindow* existing = shell.gtk_window("main")) {
        gtk_widget_show(GTK_WIDGET(existing));
        gtk_window_deiconify(existing);
        gtk_window_present(existing);
        return;
    }
    const shell::WindowConfig* definition = shell.context().window("main");
    if (!definition) {
        log->error("could not create the window: {}", "no window is labelled main");
        return;
    }
    // A copy, so the definition in the shell's context keeps its own create and visible values for
    // the next build.
    shell::WindowConfig config = *definition;
    config.create = true;
    config.visible = false;
    // Cleared before the new page exists: deliver_ui_action would otherwise send its request to a
    // page that is not yet listening.
    if (state) state->window.pending_ui.lock()->page_ready = false;
    if (auto created = shell.create_window(config); !created.ok()) {
        log->error("could not create the window: {}", created.error().message());
        return;
    }
    GtkWindow* window = shell.gtk_window("main");
    std::optional<Geometry> saved;
    if (state) saved = *state->window.geometry.lock();
    auto plan = shell::plan_placement(config, saved, shell.work_areas("main"));
    if (plan.min_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(plan.min_size->first);
        hints.min_height = static_cast<int>(plan.min_size->second);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // The saved placement is in physical pixels and GTK takes logical ones: at scale 2, x 200 and
    // width 2400 become 100 and 1200. The lower bound of 1 keeps the divisions valid.
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    if (plan.placed) {
        gtk_window_move(window, plan.placed->x / scale, plan.placed->y / scale);
        gtk_window_resize(window, static_cast<int>(plan.placed->width) / scale,
                          static_cast<int>(plan.placed->height) / scale);
        // Comes after the move and resize, so the window has its normal placement to return to
        // when un-maximised.
        if (plan.placed->maximized) gtk_window_maximize(window);
    } else {
        if (plan.off_screen) log->info("the saved window placement is off-screen now; using the default");
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        if (plan.too_big) gtk_window_maximize(window);
    }
    log->info("window created");
    // Connected before the window is shown, so the first mapping is not missed. Returning FALSE
    // lets the event's other handlers run.
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         shell::start_mark("window mapped");
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

}  // namespace kivo
