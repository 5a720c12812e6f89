/*
 * Keeps the process's clipboard content and serves it to other applications over its own
 * connection to the X server. Opening connects once, makes an unseen window to own the selection
 * and starts a detached thread that answers requests for as long as the connection lasts. Putting
 * content runs on the caller's thread, which stores the bytes and then claims the selection, while
 * the serving thread reads those bytes or drops them when ownership is lost. Both sides meet at
 * one mutex, and both ask the server who the owner is instead of remembering it.
 */
#include "apps/desktop/commands/x11_clipboard.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "apps/desktop/commands/x11_clipboard_internal.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/x11_connect.hpp"

namespace kivo::commands {

class X11Clipboard {
public:
    // The connection, the window and the two atoms are set before the serving thread starts and
    // not changed afterwards, so they are read without the mutex.
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = 0;
    xcb_atom_t targets = 0;
    std::mutex mutex;                           // over `content` and the taking of ownership
    std::map<xcb_atom_t, std::string> content;  // form -> bytes

    xcb_atom_t atom(const std::string& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    // A round trip to the server. Both callers hold the mutex, so a put from another thread cannot
    // come between this answer and what they do with it.
    bool still_owner() {
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), nullptr);
        const bool owner = reply && reply->owner == window;
        std::free(reply);
        return owner;
    }

    void answer(const xcb_selection_request_event_t& request) {
        // Older clients may leave the property unset; by X convention the target's name then
        // serves as the property.
        xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        {
            std::lock_guard guard(mutex);
            // The server counts the length in units of four bytes, and 64 bytes are left for the
            // request's own header: 65535 units give 262140 - 64 = 262076 bytes for one form.
            const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(conn)) * 4 - 64;
            if (request.target == targets) {
                std::vector<xcb_atom_t> list{targets};
                for (const auto& [form, bytes] : content) list.push_back(form);
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(list.size()), list.data());
            } else if (auto it = content.find(request.target); it != content.end() && it->second.size() <= limit) {
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                                    static_cast<std::uint32_t>(it->second.size()), it->second.data());
            } else {
                // NONE in the notice tells the requestor that it was refused, for an unknown form
                // as well as for one over the limit; without a notice the requestor would be left
                // waiting.
                property = XCB_ATOM_NONE;
            }
        }
        xcb_selection_notify_event_t notify;
        std::memset(&notify, 0, sizeof notify);
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(conn, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn);
    }

    // Serves requests until the connection is gone. Errors about requestors that went away arrive
    // here as events and are passed over.
    void serve() {
        while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
            switch (event->response_type & 0x7F) {
                case XCB_SELECTION_REQUEST: answer(*reinterpret_cast<xcb_selection_request_event_t*>(event)); break;
                case XCB_SELECTION_CLEAR: {
                    // Another application took the clipboard, unless we have taken it back since.
                    std::lock_guard guard(mutex);
                    if (!still_owner()) content.clear();
                    break;
                }
                default: break;
            }
            std::free(event);
        }
    }
};

namespace {

std::mutex g_slot_mutex;
std::shared_ptr<X11Clipboard> g_slot;

Result<std::shared_ptr<X11Clipboard>> connect_clipboard() {
    const auto unavailable = [](std::string why) {
        return AppError::invalid(fmt::format("The clipboard is not available: {}", why));
    };
    int screen_number = 0;
    xcb_connection_t* conn = [&] {
        std::lock_guard guard(x11_connect_mutex());
        return xcb_connect(nullptr, &screen_number);
    }();
    if (const int code = xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return unavailable(fmt::format("cannot open the X display (error {})", code));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Steps to the display's preferred screen. With two screens, number 1 takes one step and
    // leaves rem at 1; a number past the last screen leaves rem at 0 and is refused below.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(conn);
        return unavailable("the X display has no screen");
    }
    auto clipboard = std::make_shared<X11Clipboard>();
    clipboard->conn = conn;
    clipboard->window = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, clipboard->window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screens.data->root_visual, 0, nullptr);
    clipboard->clipboard = clipboard->atom("CLIPBOARD");
    clipboard->targets = clipboard->atom("TARGETS");
    if (clipboard->clipboard == XCB_ATOM_NONE || clipboard->targets == XCB_ATOM_NONE) {
        xcb_disconnect(conn);
        return unavailable("the X display refused the clipboard names");
    }
    xcb_flush(conn);
    // The connection and its thread live until the process ends.
    std::thread([clipboard] { clipboard->serve(); }).detach();
    return clipboard;
}

}  // namespace

Result<std::shared_ptr<X11Clipboard>> open_clipboard() {
    std::lock_guard guard(g_slot_mutex);
    if (g_slot) return g_slot;
    KIVO_ASSIGN_OR_RETURN(g_slot, connect_clipboard());
    return g_slot;
}

std::optional<std::string> clipboard_put(X11Clipboard& clipboard,
                                         std::vector<std::pair<std::string, std::string>> forms) {
    if (xcb_connection_has_error(clipboard.conn)) return std::string("the connection to the X display was lost");
    std::map<xcb_atom_t, std::string> content;
    // Names are turned into atoms before the lock, because each needs a round trip, and a refused
    // one returns with the old content still on offer.
    for (auto& [name, bytes] : forms) {
        const xcb_atom_t form = clipboard.atom(name);
        if (form == XCB_ATOM_NONE) return fmt::format("the X display refused the name {}", name);
        content[form] = std::move(bytes);
    }
    std::lock_guard guard(clipboard.mutex);
    clipboard.content = std::move(content);
    // This request has no reply of its own, so asking for the owner afterwards is how a refusal
    // shows; waiting for that answer also sends the buffered request.
    xcb_set_selection_owner(clipboard.conn, clipboard.window, clipboard.clipboard, XCB_CURRENT_TIME);
    if (!clipboard.still_owner()) {
        clipboard.content.clear();
        return std::string("another application holds the clipboard");
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> text_forms(const std::string& text) {
    return {{"UTF8_STRING", text},
            {"text/plain;charset=utf-8", text},
            {"STRING", text},
            {"TEXT", text},
            {"text/plain", text}};
}

std::vector<std::pair<std::string, std::string>> file_forms(const std::string& canonical_path) {
    return {{"text/uri-list", file_uri(canonical_path)}};
}

std::string file_uri(const std::string& path) {
    static constexpr std::string_view kEncoded = "\"#%;<>?[\\]^`{|}";
    std::string out = "file://";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || kEncoded.find(c) != std::string_view::npos)
            out += fmt::format("%{:02X}", byte);
        else
            out += c;
    }
    return out;
}

}  // namespace kivo::commands
