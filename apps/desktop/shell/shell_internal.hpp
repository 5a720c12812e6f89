// What the shell's source files share (not for use outside the shell): a window's record, the C
// callbacks GTK and WebKit call with it, and the rules on which page may call in.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/app/event_names.hpp"
#include "apps/desktop/commands/dispatcher.hpp"
#include "apps/desktop/shell/shell.hpp"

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

// One call of a shell command: the page's invocation, with the shell and the calling window.
struct ShellCall : Invocation {
    Shell* shell = nullptr;
    Shell::Window* window = nullptr;
};

// The shell's commands (shell_commands.cpp): rows of the application's kind, whose bodies get the
// calling window. A name with this prefix that is not a row is refused, as is every command from
// a window other than "main" or a page that is not the application's own: not_allowed_text.
using ShellCommandEntry = commands::CommandRow<ShellCall>;
inline constexpr std::string_view kShellCommandPrefix = "plugin:";
std::span<const ShellCommandEntry> shell_command_table();
const ShellCommandEntry* find_shell_command(std::string_view name);
// "Command {name} not allowed by ACL" (the text the page's not-available test knows).
std::string not_allowed_text(std::string_view name);

// The event a window's page gets instead of the window closing, while it listens to it.
inline constexpr std::string_view kCloseRequestedEvent = events::kCloseRequested;

// The page origin the bridge accepts calls from.
bool local_page(const Context& context, std::string_view uri);

// The end-to-end tests' switch: lets WebKit's WebDriver drive the main window's page. Read once at
// start-up; a normal run never sets it.
bool automation_switch();

// The script every page load of a window runs before its own: it defines window.__kivo, fixed for
// the life of the page (neither replaced nor wrapped by later script), which hands the shell's
// answers and events to the functions the page's bridge attaches, once. `observable` adds
// observe(fn), a hook that sees every event: for tests and benchmarks only.
std::string page_bridge_script(bool observable);

// The C callbacks, with access to the shell's internals.
struct ShellCallbacks {
    // The bridge: a command from the page (shell_bridge.cpp).
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);

    // The window and its view (shell_windows.cpp).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* state, gpointer data);
    static gboolean on_focus(GtkWidget*, GdkEvent* event, gpointer data);
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                   gpointer data);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                             guint, guint time, gpointer data);
};

}  // namespace kivo::shell
