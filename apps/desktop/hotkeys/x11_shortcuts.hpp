// The global-shortcut service on X11: a connection of its own to the X server, a passive key grab
// on the root window per shortcut (in each lock variant: none, Caps Lock, Num Lock, both), and a
// GLib source on the connection's descriptor, so the handler runs on the thread of the main loop
// it is attached to, without polling.
//
// Registration may be called from any thread: every use of the connection is serialised by one
// lock, and events read by another thread's call wake the main loop. X errors of this connection
// are caught around each request (our handler stands in for Xlib's, which would end the program);
// a lost connection leaves the service inert instead of exiting.
#pragma once

#include <memory>
#include <string>

#include "apps/desktop/hotkeys/shortcut_service.hpp"
#include "core/base/result.hpp"

typedef struct _GMainContext GMainContext;

namespace kivo {

class X11ShortcutService final : public ShortcutService {
public:
    // Opens the display (none: $DISPLAY) and attaches its source to `context` (none: the default
    // main context). Fails with Unsupported when the display cannot be opened.
    static Result<std::shared_ptr<X11ShortcutService>> open(const char* display_name = nullptr,
                                                            GMainContext* context = nullptr);
    // Releases every grab and closes the connection; call it on the main loop's thread.
    ~X11ShortcutService() override;

    void set_handler(Handler handler);

    std::optional<std::string> register_shortcut(const ParsedShortcut& shortcut) override;
    std::optional<std::string> unregister_shortcut(const ParsedShortcut& shortcut) override;
    std::optional<std::string> unregister_all() override;
    bool is_registered(const ParsedShortcut& shortcut) const override;

    struct Impl;

private:
    explicit X11ShortcutService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
