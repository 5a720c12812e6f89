// The shell's own commands the page calls (window, events, dialogs, updater, restart): rows of the
// same kind as the application's table (commands/dispatcher.hpp), their arguments read through the
// same typed readers (commands/args.hpp). Named "plugin:{area}|{command}", the names the page's platform layer was written against. Every body runs at once on
// the main thread with the calling window; a dialog and the updater answer later.
#include <array>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/shell/shell_internal.hpp"

namespace kivo::shell {

// The bodies, with the shell's internals at hand.
struct ShellCommands {
    static void app_version(ShellCall& call) { call.responder.ok(call.shell->options_.context.version); }

    static void event_listen(ShellCall& call) { count_listener(call, +1); }
    static void event_unlisten(ShellCall& call) { count_listener(call, -1); }

    static void window_is_maximized(ShellCall& call) {
        if (GtkWindow* gtk = gtk_window_of(call)) call.responder.ok(static_cast<bool>(gtk_window_is_maximized(gtk)));
    }
    static void window_is_visible(ShellCall& call) {
        if (GtkWindow* gtk = gtk_window_of(call))
            call.responder.ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(gtk))));
    }
    static void window_is_minimized(ShellCall& call) {
        if (gtk_window_of(call)) call.responder.ok(call.window->minimized);
    }
    static void window_minimize(ShellCall& call) {
        if (GtkWindow* gtk = gtk_window_of(call)) {
            gtk_window_iconify(gtk);
            call.responder.ok(nullptr);
        }
    }
    static void window_toggle_maximize(ShellCall& call) {
        GtkWindow* gtk = gtk_window_of(call);
        if (!gtk) return;
        if (gtk_window_is_maximized(gtk))
            gtk_window_unmaximize(gtk);
        else
            gtk_window_maximize(gtk);
        call.responder.ok(nullptr);
    }
    static void window_close(ShellCall& call) {
        GtkWindow* gtk = gtk_window_of(call);
        if (!gtk) return;
        call.responder.ok(nullptr);
        // A close request: the window hook decides, as for the window manager's close.
        gtk_window_close(gtk);
    }
    static void window_start_dragging(ShellCall& call) {
        GtkWindow* gtk = gtk_window_of(call);
        if (!gtk) return;
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(gtk, 1, x, y, GDK_CURRENT_TIME);
        call.responder.ok(nullptr);
    }

    static void dialog_open(ShellCall& call) { dialog(call, false); }
    static void dialog_save(ShellCall& call) { dialog(call, true); }

    static void updater_check(ShellCall& call) { updater(call, "check"); }
    static void updater_download_and_install(ShellCall& call) { updater(call, "download_and_install"); }
    static void updater_close(ShellCall& call) { updater(call, "close"); }

    static void process_restart(ShellCall& call) {
        call.responder.ok(nullptr);
        call.shell->exit(kRestartExitCode);
    }

private:
    // The calling window's GTK window; none (and the answer "window not found") once it is gone.
    static GtkWindow* gtk_window_of(ShellCall& call) {
        if (!call.window->window) call.responder.error_text("window not found");
        return call.window->window;
    }

    // The page's listeners of an event name: the shell sends the event only while there are some.
    static void count_listener(ShellCall& call, int change) {
        const commands::Args args(call);
        KIVO_ARG(event, args.required<std::string>("event"));
        int& count = call.window->listens[event];
        if (change > 0)
            ++count;
        else if (count > 0)
            --count;
        call.responder.ok(nullptr);
    }

    static void dialog(ShellCall& call, bool save) {
        const commands::Args args(call);
        KIVO_ARG(options, args.optional<nlohmann::json>("options"));
        call.shell->open_dialog(*call.window, save, options.value_or(nlohmann::json::object()), call.responder);
    }

    // Without an updater (a build or a test without one) there is nothing to check or install, and
    // nothing to drop.
    static void updater(ShellCall& call, std::string_view command) {
        Shell& shell = *call.shell;
        if (shell.options_.updater)
            shell.options_.updater(shell, command, call);
        else if (command == "close")
            call.responder.ok(nullptr);
        else
            call.responder.error_text("the updater is not available in this build");
    }
};

namespace {

using enum commands::CommandKind;
using S = ShellCommands;

// {name, Sync, &body, "the argument keys it reads"}, in the order the page's platform module calls
// them (web/src/platform/index.ts, then bridge.ts). All run at once on the main thread.
const auto kShellCommands = std::to_array<ShellCommandEntry>({
    {"plugin:window|is_maximized", Sync, &S::window_is_maximized, ""},
    {"plugin:window|is_visible", Sync, &S::window_is_visible, ""},
    {"plugin:window|is_minimized", Sync, &S::window_is_minimized, ""},
    {"plugin:window|minimize", Sync, &S::window_minimize, ""},
    {"plugin:window|toggle_maximize", Sync, &S::window_toggle_maximize, ""},
    {"plugin:window|close", Sync, &S::window_close, ""},
    {"plugin:window|start_dragging", Sync, &S::window_start_dragging, ""},
    // A double click on a drag region.
    {"plugin:window|internal_toggle_maximize", Sync, &S::window_toggle_maximize, ""},
    {"plugin:dialog|open", Sync, &S::dialog_open, "options"},
    {"plugin:dialog|save", Sync, &S::dialog_save, "options"},
    {"plugin:app|version", Sync, &S::app_version, ""},
    {"plugin:process|restart", Sync, &S::process_restart, ""},
    {"plugin:updater|check", Sync, &S::updater_check, ""},
    {"plugin:updater|download_and_install", Sync, &S::updater_download_and_install, "offer"},
    {"plugin:resources|close", Sync, &S::updater_close, "offer"},
    {"plugin:event|listen", Sync, &S::event_listen, "event"},
    {"plugin:event|unlisten", Sync, &S::event_unlisten, "event"},
});

}  // namespace

std::span<const ShellCommandEntry> shell_command_table() { return kShellCommands; }

const ShellCommandEntry* find_shell_command(std::string_view name) {
    for (const auto& entry : kShellCommands)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

}  // namespace kivo::shell
