// A bare window of the shell in a process of its own, loading the program's page table and nothing
// else: no set-up, no engine, no commands (each is refused). It prints "loaded" on its standard
// output when WebKit has loaded the page, and runs until it is signalled. The start-up benchmark
// starts it beside the program to tell WebKit's share of a start from the program's.
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell.hpp"

using namespace kivo;

int main() {
    shell::start_mark("main");
    shell::init_stdout_logging();
    spdlog::set_level(spdlog::level::warn);
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    shell::ShellOptions options;
    options.context = shell::build_context(shell::embedded_page_files());
    options.handle_signals = false;
    auto bare = shell::Shell::create(std::move(options));
    if (!bare->create_window(*bare->context().window("main")).ok()) return 1;
    g_signal_connect(bare->web_view("main"), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::printf("loaded\n");
                         std::fflush(stdout);
                     }),
                     nullptr);
    g_signal_connect(bare->gtk_window("main"), "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         shell::start_mark("window mapped");
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show(GTK_WIDGET(bare->gtk_window("main")));
    shell::start_mark("window shown");
    for (;;) g_main_context_iteration(nullptr, TRUE);
}
