// The bridge: commands from the page in (the shell's own to its table, shell_commands.cpp; every
// other to the application's handler), answers and events out, and the file dialogs.
#include <fmt/format.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/shell/dialog_start.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell_internal.hpp"
#include "core/base/base64.hpp"
#include "core/base/json_reader.hpp"

namespace kivo::shell {

namespace {

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal.
// An empty prefix matches every text.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Serialises the JSON envelope the page's request is settled with.
std::string answer_envelope(const Answer& answer) {
    // The answer already holds serialised JSON and goes in as it is: "3" becomes
    // {"ok":true,"value":3}. An empty answer becomes null, because the envelope would not parse
    // without a value.
    std::string json = answer.json.empty() ? "null" : answer.json;
    if (answer.ok) return "{\"ok\":true,\"value\":" + json + "}";
    return "{\"ok\":false,\"error\":" + json + "}";
}

// Calls a function of the page with two text arguments, never spliced into script text.
void call_page(WebKitWebView* view, const char* body, const char* first, const std::string& first_value,
               const char* second, const std::string& second_value) {
    // Each dictionary key becomes a parameter name in the function body, so `first` and `second`
    // must match the names the body uses.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", first, g_variant_new_string(first_value.c_str()));
    g_variant_builder_add(&builder, "{sv}", second, g_variant_new_string(second_value.c_str()));
    // Without a world name the function runs in the page's own script world, where window.__kivo
    // lives. Without a callback, its result and any script error go unreported.
    webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&builder), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

}  // namespace

// Runs at the start of every page load, before the page's own script. The functions the shell
// calls are the object's own and cannot be replaced: later script can neither redefine nor wrap
// window.__kivo, nor attach a second set of functions to read the answers meant for the page.
std::string page_bridge_script(bool observable) {
    // The page's functions sit in a closure variable that attach fills once; a second attach
    // returns false. attach copies the functions out, so changing the handlers object later has no
    // effect. Until then, events reach observers alone, answers are dropped and invoke rejects.
    std::string script = R"((() => {
  'use strict';
  let page = null;
  const observers = [];
  const kivo = {
    attach(handlers) {
      if (page !== null || handlers === null || typeof handlers !== 'object') return false;
      const dispatch = handlers.dispatch, answer = handlers.answer, invoke = handlers.invoke;
      if (typeof dispatch !== 'function' || typeof answer !== 'function') return false;
      page = { dispatch, answer, invoke: typeof invoke === 'function' ? invoke : null };
      return true;
    },
    dispatch(event, payload) {
      for (let i = 0; i < observers.length; i++) {
        try { observers[i](event, payload); } catch (e) { /* an observer never stops the page's handler */ }
      }
      if (page !== null) page.dispatch(event, payload);
    },
    answer(id, envelope) {
      if (page !== null) page.answer(id, envelope);
    },
    invoke(cmd, args) {
      if (page === null || page.invoke === null) return Promise.reject('Command ' + cmd + ' not found');
      return page.invoke(cmd, args);
    },
  };
)";
    // Added before the freeze below, after which the object takes no new members.
    if (observable)
        script += R"(  kivo.observe = (observer) => { if (typeof observer === 'function') observers.push(observer); };
)";
    // Freezing protects the object's members, and the property flags protect the name on window;
    // either one alone would leave the other open to replacement.
    script +=
        R"(  Object.defineProperty(window, '__kivo', { value: Object.freeze(kivo), writable: false, configurable: false, enumerable: false });
})();)";
    return script;
}

bool local_page(const Context& context, std::string_view uri) {
    // The empty check matters: an empty dev_url would be a prefix of every address.
    if (context.development && !context.dev_url.empty()) return starts_with(uri, context.dev_url);
    // The slash ends the host, so an address whose host merely begins with the same characters
    // does not match. The bare origin, which has no slash, is compared on its own.
    std::string origin = std::string(kAppOrigin) + "/";
    return starts_with(uri, origin) || uri == kAppOrigin;
}

// ---- events ------------------------------------------------------------------------------------

std::set<std::string> Shell::listened(std::string_view label) const {
    std::set<std::string> names;
    auto found = windows_.find(label);
    if (found == windows_.end()) return names;
    // The table counts listeners per event name, and a name may stay in it with a count of zero.
    for (const auto& [name, count] : found->second->listens)
        if (count > 0) names.insert(name);
    return names;
}

// Sends one event to one page, on the main thread. A page with no listener for the name is
// skipped, which spares a script call. The payload must be valid JSON text, since the page runs
// JSON.parse on it before dispatching.
void Shell::send_event(Window& window, const std::string& event, const std::string& payload_json) {
    auto found = window.listens.find(event);
    if (found == window.listens.end() || found->second <= 0 || !window.view) return;
    call_page(window.view,
              "const target = window.__kivo; if (target && typeof target.dispatch === 'function') "
              "target.dispatch(event, JSON.parse(payload));",
              "event", event, "payload", payload_json);
}

// Success means the event was queued, not that a page received it. The windows are walked when the
// work runs, so one that opened in the meantime is included and one that closed is not.
Status Shell::emit(std::string_view event, std::string payload_json) {
    if (!alive_) return AppError::invalid("the shell has ended");
    std::weak_ptr<Shell> weak = weak_from_this();
    // The event name is copied into a string, because the caller's view may be gone by the time
    // the loop gets here.
    run_on_main([weak, event = std::string(event), payload = std::move(payload_json)] {
        auto shell = weak.lock();
        if (!shell) return;
        for (auto& [label, window] : shell->windows_) shell->send_event(*window, event, payload);
    });
    return ok_status();
}

// Like emit, but for one window. The label is looked up when the work runs; if no window has it
// then, the event is dropped and the caller has already been told ok.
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

// One command from the page: a JSON text, read at once. Nothing of WebKit's JavaScript values is
// kept past this call; the answer goes back later through `deliver_answer`.
void ShellCallbacks::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) {
        log_target("kivo_lib")->warn("a message from the page that is not a command text was dropped");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    // handle_message gets its own std::string, so the GLib text can be freed right after the call.
    window->shell->handle_message(*window, text ? text : "");
    g_free(text);
}

// Decides whether the sender may run commands: it must be the window "main", and its view must
// show one of the application's own pages at this moment. A view without an address is refused.
bool Shell::sender_allowed(Window& window) const {
    if (window.label != "main" || !window.view) return false;
    const char* uri = webkit_web_view_get_uri(window.view);
    return uri && local_page(options_.context, uri);
}

// The nesting the bridge accepts in a command's message; deeper parts are never built (reading is
// iterative), so neither reading nor dropping a hostile payload can exhaust the stack.
constexpr int kMaxPayloadNesting = 256;

// Takes a message through its checks in order: a usable id, the nesting, the command name, the
// sender, the payload. Then it goes to the shell's table or the application's handler. From the id
// onwards each refusal is answered, so the page's promise does not stay pending.
void Shell::handle_message(Window& window, const std::string& text) {
    // The message: {"id": text, "cmd": text, "args"?: value, "bytes"?: base64 text}.
    bool too_deep = false;
    nlohmann::json message = parse_json_bounded(text, kMaxPayloadNesting, too_deep);
    // Without a non-empty id there is no request to settle, so the message is logged and dropped.
    // This comes before the nesting check because that refusal needs the id too.
    if (!message.is_object() || !message.contains("id") || !message["id"].is_string() ||
        message["id"].get_ref<const std::string&>().empty()) {
        log_target("kivo_lib")->warn("a message from the page without a request id was dropped");
        return;
    }
    if (too_deep) {
        log_target("kivo_lib")
            ->warn("refused a command whose arguments are nested more than {} deep", kMaxPayloadNesting);
        answer_responder(window, message["id"].get<std::string>())
            .error_text(fmt::format("invalid IPC message: arguments nested more than {} deep", kMaxPayloadNesting));
        return;
    }
    // Made before the remaining checks, so that each of them can answer through it.
    Responder responder = answer_responder(window, message["id"].get<std::string>());
    if (!message.contains("cmd") || !message["cmd"].is_string()) {
        responder.error_text("invalid IPC message");
        return;
    }
    std::string name = message["cmd"].get<std::string>();
    if (start_marks_on()) start_mark(fmt::format("command {}", name));
    // Comes before the payload is decoded or a table is searched, and covers the shell's commands
    // as well as the application's.
    if (!sender_allowed(window)) {
        log_target("kivo_lib")->warn("refused {} from a page that is not the application's", name);
        responder.error_text(not_allowed_text(name));
        return;
    }
    // The payload stays null when the message has neither part. A text in "bytes" wins over
    // "args"; a "bytes" of another type is passed over and "args" is used.
    Payload payload = nlohmann::json(nullptr);
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
        auto decoded = base64_decode(bytes->get_ref<const std::string&>());
        if (!decoded) {
            responder.error_text(fmt::format("Command {} sent bytes that are not base64", name));
            return;
        }
        payload = BytesPayload{std::move(*decoded)};
    } else if (auto args = message.find("args"); args != message.end()) {
        payload = std::move(*args);
    }

    // The prefix alone picks the route: an unknown name that carries it is refused here and is not
    // offered to the application's handler.
    if (starts_with(name, kShellCommandPrefix)) {
        const ShellCommandEntry* entry = find_shell_command(name);
        if (!entry) {
            responder.error_text(not_allowed_text(name));
            return;
        }
        // The responder is moved into the call, as nothing here answers after the command's body
        // has run.
        ShellCall call{
            {name, std::move(payload), window.label, std::move(responder), app_handle_, entry->keys}, this, &window};
        entry->body(call);
        return;
    }

    // The responder is copied this time: if the handler does not take the command, or none is set,
    // the "not found" answer below still needs it.
    Invocation invocation{name, std::move(payload), window.label, responder, app_handle_, {}};
    bool taken = options_.invoke && options_.invoke(invocation);
    if (!taken) responder.error_text(fmt::format("Command {} not found", name));
}

// Builds the way back for one request. It remembers the window by label and page load, not by
// pointer, because the command may finish after the window has closed or its page has changed.
Responder Shell::answer_responder(Window& window, std::string id) {
    std::weak_ptr<Shell> weak = weak_from_this();
    return Responder([weak, label = window.label, load = window.page_load, id = std::move(id)](Answer answer) {
        // Everything that touches windows_ stays inside this lambda, which runs on the main
        // thread; the map has no lock of its own.
        auto deliver = [weak, label, load, id, answer = std::move(answer)] {
            auto shell = weak.lock();
            if (!shell) return;
            auto found = shell->windows_.find(label);
            if (found == shell->windows_.end() || !found->second->view) return;
            Window& window = *found->second;
            // A request made in load 3 and answered when the window is at load 4 is dropped: its
            // id belongs to the former page and could settle an unrelated request of the new one.
            if (window.page_load != load) {
                log_target("kivo_lib")->debug("an answer for a page that is no longer shown was dropped");
                return;
            }
            shell->deliver_answer(window, id, answer_envelope(answer));
        };
        auto shell = weak.lock();
        // On the main thread the answer is delivered within this call; from any other thread it is
        // posted to the loop.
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

// Shows a native file dialog and returns at once; the responder settles when the user has chosen
// or cancelled. The options come from the page, so each is checked for its type: a wrong or
// missing text counts as empty, a wrong or missing flag as false.
void Shell::open_dialog(Window& window, bool save, const nlohmann::json& options, Responder responder) {
    auto text = [&](const char* key) -> std::string {
        if (options.is_object() && options.contains(key) && options[key].is_string())
            return options[key].get<std::string>();
        return "";
    };
    auto flag = [&](const char* key) {
        return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
    };
    // Folder and multiple choice apply to opening alone; a save dialog ignores both flags.
    bool directory = !save && flag("directory");
    bool multiple = !save && flag("multiple");
    GtkFileChooserAction action =
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = text("title");
    // A null title and null button labels leave the toolkit's defaults. The window is passed as
    // the parent of the dialog.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window.window, action, nullptr, nullptr);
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
                        // "mp4" becomes "*.mp4", while "*" stays as it is, since "*.*" would hide
                        // files without a dot in their name.
                        std::string pattern = ext.get<std::string>() == "*" ? "*" : "*." + ext.get<std::string>();
                        gtk_file_filter_add_pattern(filter, pattern.c_str());
                    }
            // The chooser takes over the new filter's floating reference, so it is not released
            // here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    struct Pending {
        Shell* shell;
        Responder responder;
        bool save, multiple, directory;
    };
    // What the response handler needs after this method has returned. The signal connection owns
    // it and deletes it through its destroy notice, so the handler itself must not.
    auto* pending = new Pending{this, std::move(responder), save, multiple, directory};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            // Stays null when the user cancels, and the page gets that as a successful answer, not
            // an error.
            nlohmann::json answer = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                std::vector<std::string> paths;
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                // GTK hands over both the path strings and the list, so each string is freed once
                // copied and the list nodes afterwards.
                for (GSList* item = files; item; item = item->next) {
                    paths.emplace_back(static_cast<char*>(item->data));
                    g_free(item->data);
                }
                g_slist_free(files);
                // What the page may name back: a picked file to read (and
                // show), a named file to write, a picked folder to keep the
                // library in.
                UserPaths& given = pending->shell->user_paths_;
                if (pending->save) {
                    for (const auto& path : paths) given.grant(PathUse::Write, path);
                } else if (pending->directory) {
                    for (const auto& path : paths) given.grant(PathUse::Folder, path);
                } else {
                    for (const auto& path : paths) {
                        // A picked file is entered twice: the asset scope and the user paths are
                        // separate records, and a grant in one does not extend to the other.
                        pending->shell->asset_scope_->allow_file(path);
                        given.grant(PathUse::Read, path);
                    }
                }
                // The shape follows the request, not the number of picks: with multiple set, one
                // file still answers as an array, ["/a/b.mp4"]; otherwise the answer is the first
                // path as plain text.
                if (pending->multiple)
                    answer = paths;
                else if (!paths.empty())
                    answer = paths.front();
            }
            pending->responder.ok(answer);
            // Drops the reference that gtk_file_chooser_native_new returned, which kept the dialog
            // alive while it was open. This comes last because the dialog's end also frees
            // `pending`.
            g_object_unref(dialog);
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace kivo::shell
