#include "apps/desktop/hotkeys/x11_shortcuts.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "core/capture/capture_backend.hpp"
#include "core/capture/x11_connect.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kivo {

namespace {

// ---- Catching X errors of our connection ---------------------------------------------------
// Xlib's error handler is one per process. Around each of our requests we put ours in place: it
// records the first error of our connection and passes errors of other connections (GDK's) on to
// the handler it replaced. Our requests end with XSync inside the trap, so their errors all arrive
// while it stands.

std::mutex g_trap_mutex;
Display* g_trapped_display = nullptr;
int g_trapped_error = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_handler(Display* display, XErrorEvent* event) {
    if (display == g_trapped_display) {
        if (g_trapped_error == 0) g_trapped_error = event->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : lock_(g_trap_mutex), display_(display) {
        g_trapped_display = display;
        g_trapped_error = 0;
        g_previous_handler = XSetErrorHandler(trap_handler);
    }
    ~ErrorTrap() {
        XSetErrorHandler(g_previous_handler);
        g_previous_handler = nullptr;
        g_trapped_display = nullptr;
    }
    // Waits for the server to have handled every request so far; answers the first error code.
    int sync() {
        XSync(display_, False);
        return std::exchange(g_trapped_error, 0);
    }

private:
    std::lock_guard<std::mutex> lock_;
    Display* display_;
};

std::string error_text(Display* display, int code) {
    char buffer[256] = {};
    XGetErrorText(display, code, buffer, sizeof buffer);
    return fmt::format("X error {} ({})", code, buffer);
}

}  // namespace

struct X11ShortcutService::Impl {
    struct Grab {
        ParsedShortcut shortcut;
        KeyCode keycode = 0;
        unsigned int mask = 0;  // X modifier mask without lock bits
    };

    struct Source {
        GSource base;
        Impl* impl;
    };

    Display* display = nullptr;
    Window root = 0;
    GMainContext* context = nullptr;
    GSource* source = nullptr;
    bool dead = false;  // the connection was lost

    mutable std::mutex mutex;  // every use of `display` and the fields below
    std::map<std::uint32_t, Grab> grabs;
    std::map<KeyCode, std::uint32_t> pressed;  // held key -> shortcut id
    unsigned int alt_mask = Mod1Mask, super_mask = Mod4Mask, num_lock_mask = Mod2Mask;

    std::mutex handler_mutex;
    Handler handler;

    unsigned int modifier_bits() const { return ShiftMask | ControlMask | alt_mask | super_mask; }

    std::array<unsigned int, 4> lock_variants() const {
        return {0u, static_cast<unsigned int>(LockMask), num_lock_mask, num_lock_mask | LockMask};
    }

    // The modifier bits the keyboard map gives Alt, Super and Num Lock.
    void read_modifier_masks() {
        alt_mask = Mod1Mask;
        super_mask = Mod4Mask;
        num_lock_mask = Mod2Mask;
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) return;
        const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
        const KeyCode super = XKeysymToKeycode(display, XK_Super_L);
        const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
        for (int mod = 0; mod < 8; ++mod) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
                if (code == 0) continue;
                const unsigned int bit = 1u << mod;
                if (mod < Mod1MapIndex) continue;  // Shift, Lock and Control are fixed
                if (code == alt) alt_mask = bit;
                if (code == super) super_mask = bit;
                if (code == num_lock) num_lock_mask = bit;
            }
        }
        XFreeModifiermap(map);
    }

    unsigned int x_mask(Modifiers modifiers) const {
        unsigned int mask = 0;
        if (modifiers & kModCtrl) mask |= ControlMask;
        if (modifiers & kModAlt) mask |= alt_mask;
        if (modifiers & kModShift) mask |= ShiftMask;
        if (modifiers & kModSuper) mask |= super_mask;
        return mask;
    }

    void ungrab(const Grab& grab) {
        if (grab.keycode == 0) return;  // holds no grab (and 0 would mean every key)
        for (const unsigned int variant : lock_variants()) XUngrabKey(display, grab.keycode, grab.mask | variant, root);
    }

    // Grabs in every lock variant; on an error the variants already grabbed are released.
    std::optional<std::string> grab(Grab& grab) {
        ErrorTrap trap(display);
        for (const unsigned int variant : lock_variants())
            XGrabKey(display, grab.keycode, grab.mask | variant, root, False, GrabModeAsync, GrabModeAsync);
        const int error = trap.sync();
        if (error == 0) return std::nullopt;
        ungrab(grab);
        (void)trap.sync();
        if (error == BadAccess) return std::string("the key combination is already registered by another client");
        return error_text(display, error);
    }

    // Events read into Xlib's queue by a call on another thread do not make the descriptor readable:
    // wake the main loop so it looks at the queue.
    void wake_if_queued() {
        if (XQLength(display) > 0) g_main_context_wakeup(context);
    }

    std::optional<std::string> add(const ParsedShortcut& shortcut) {
        std::lock_guard lock(mutex);
        if (dead) return std::string("the connection to the X server was lost");
        if (grabs.contains(shortcut.id())) return std::nullopt;
        const KeyCode keycode = XKeysymToKeycode(display, shortcut.key_info().keysym);
        if (keycode == 0) return fmt::format("no key of the current keyboard map gives {}", shortcut.key_info().code);
        Grab entry{shortcut, keycode, x_mask(shortcut.modifiers)};
        for (const auto& [id, other] : grabs)
            if (other.keycode != 0 && other.keycode == entry.keycode && other.mask == entry.mask)
                return fmt::format("{} is the same key as the registered {}", shortcut.text(), other.shortcut.text());
        auto error = grab(entry);
        wake_if_queued();
        if (error) return error;
        grabs.emplace(shortcut.id(), entry);
        return std::nullopt;
    }

    std::optional<std::string> remove(const ParsedShortcut& shortcut) {
        std::lock_guard lock(mutex);
        const auto found = grabs.find(shortcut.id());
        if (found == grabs.end()) return fmt::format("{} is not registered", shortcut.text());
        if (!dead) {
            ErrorTrap trap(display);
            ungrab(found->second);
            const int error = trap.sync();
            wake_if_queued();
            if (error != 0) return error_text(display, error);
        }
        std::erase_if(pressed, [&](const auto& entry) { return entry.second == found->first; });
        grabs.erase(found);
        return std::nullopt;
    }

    std::optional<std::string> remove_all() {
        std::lock_guard lock(mutex);
        if (!dead) {
            ErrorTrap trap(display);
            for (const auto& [id, entry] : grabs) ungrab(entry);
            const int error = trap.sync();
            wake_if_queued();
            if (error != 0) return error_text(display, error);
        }
        grabs.clear();
        pressed.clear();
        return std::nullopt;
    }

    // After a keyboard map change: new keycodes and modifier bits. The new combinations are grabbed
    // before the old ones are released, and a combination the change left as it was keeps its grab
    // throughout: a press that reaches the server while we catch up with the change still comes to
    // us. (Releasing everything first and grabbing again left a moment without any grab, and a
    // press in it went to the focused window, unseen.)
    void regrab_after_mapping_change(ErrorTrap& trap) {
        using Combination = std::pair<KeyCode, unsigned int>;
        const auto combinations = [this](KeyCode keycode, unsigned int mask) {
            std::vector<Combination> out;
            if (keycode == 0) return out;
            for (const unsigned int variant : lock_variants()) out.emplace_back(keycode, mask | variant);
            return out;
        };
        std::vector<Combination> before;
        for (const auto& [id, entry] : grabs) {
            const auto held = combinations(entry.keycode, entry.mask);
            before.insert(before.end(), held.begin(), held.end());
        }
        read_modifier_masks();
        std::vector<Combination> after;
        // A key the new map lacks keeps its entry without a grab until a later map gives it back.
        for (auto& [id, entry] : grabs) {
            entry.keycode = XKeysymToKeycode(display, entry.shortcut.key_info().keysym);
            entry.mask = x_mask(entry.shortcut.modifiers);
            const auto wanted = combinations(entry.keycode, entry.mask);
            after.insert(after.end(), wanted.begin(), wanted.end());
        }
        const auto contains = [](const std::vector<Combination>& list, const Combination& c) {
            return std::find(list.begin(), list.end(), c) != list.end();
        };
        for (const auto& [keycode, mask] : after)
            if (!contains(before, {keycode, mask}))
                XGrabKey(display, keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
        for (const auto& [keycode, mask] : before)
            if (!contains(after, {keycode, mask})) XUngrabKey(display, keycode, mask, root);
        (void)trap.sync();
        // A held key whose keycode changed will not be released under the code it was pressed with.
        std::erase_if(pressed, [this](const auto& held) {
            const auto found = grabs.find(held.second);
            return found == grabs.end() || found->second.keycode != held.first;
        });
    }

    // Reads every queued event; answers the shortcut events to deliver (outside the lock).
    std::vector<std::pair<ParsedShortcut, ShortcutEvent>> drain() {
        std::vector<std::pair<ParsedShortcut, ShortcutEvent>> out;
        std::lock_guard lock(mutex);
        if (dead) return out;
        ErrorTrap trap(display);
        while (!dead && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                if (event.xmapping.request != MappingPointer) {
                    XRefreshKeyboardMapping(&event.xmapping);
                    regrab_after_mapping_change(trap);
                }
                continue;
            }
            if (event.type == KeyPress) {
                const unsigned int mask = event.xkey.state & modifier_bits();
                const KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
                for (const auto& [id, entry] : grabs) {
                    if (entry.keycode != keycode || entry.mask != mask) continue;
                    // A key held down repeats its press: only the first one counts.
                    if (pressed.emplace(keycode, id).second) out.emplace_back(entry.shortcut, ShortcutEvent::Pressed);
                    break;
                }
            } else if (event.type == KeyRelease) {
                const KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
                // Without detectable auto-repeat a held key sends release and press pairs with one
                // time stamp: skip both.
                if (XEventsQueued(display, QueuedAfterReading) > 0) {
                    XEvent next;
                    XPeekEvent(display, &next);
                    if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
                        next.xkey.time == event.xkey.time) {
                        XNextEvent(display, &next);
                        continue;
                    }
                }
                const auto held = pressed.find(keycode);
                if (held == pressed.end()) continue;
                if (const auto entry = grabs.find(held->second); entry != grabs.end())
                    out.emplace_back(entry->second.shortcut, ShortcutEvent::Released);
                pressed.erase(held);
            }
        }
        (void)trap.sync();
        return out;
    }

    bool has_events() {
        std::lock_guard lock(mutex);
        if (dead) return false;
        ErrorTrap trap(display);
        return XPending(display) > 0;
    }

    void deliver(const std::vector<std::pair<ParsedShortcut, ShortcutEvent>>& events) {
        if (events.empty()) return;
        Handler copy;
        {
            std::lock_guard lock(handler_mutex);
            copy = handler;
        }
        if (!copy) return;
        for (const auto& [shortcut, kind] : events) copy(shortcut, kind);
    }

    static gboolean prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        return reinterpret_cast<Source*>(source)->impl->has_events();
    }
    static gboolean check(GSource* source) { return reinterpret_cast<Source*>(source)->impl->has_events(); }
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        Impl* impl = reinterpret_cast<Source*>(source)->impl;
        impl->deliver(impl->drain());
        std::lock_guard lock(impl->mutex);
        return impl->dead ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }

    static void connection_lost(Display*, void* data) {
        // Called by Xlib instead of ending the program; the mutex is held by the caller's request.
        static_cast<Impl*>(data)->dead = true;
    }
};

namespace {
GSourceFuncs g_source_funcs = {X11ShortcutService::Impl::prepare,
                               X11ShortcutService::Impl::check,
                               X11ShortcutService::Impl::dispatch,
                               nullptr,
                               nullptr,
                               nullptr};
}  // namespace

Result<std::shared_ptr<X11ShortcutService>> X11ShortcutService::open(const char* display_name, GMainContext* context) {
    Display* display = [&] {
        std::lock_guard guard(x11_connect_mutex());
        return XOpenDisplay(display_name);
    }();
    if (!display) {
        const char* shown = display_name ? display_name : std::getenv("DISPLAY");
        return AppError::unsupported(
            fmt::format("Global hotkeys need an X11 display; cannot open \"{}\".", shown ? shown : ""));
    }
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->root = DefaultRootWindow(display);
    impl->context = context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default());
    XSetIOErrorExitHandler(display, Impl::connection_lost, impl.get());
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    {
        ErrorTrap trap(display);
        impl->read_modifier_masks();
        (void)trap.sync();
    }
    GSource* source = g_source_new(&g_source_funcs, sizeof(Impl::Source));
    reinterpret_cast<Impl::Source*>(source)->impl = impl.get();
    g_source_set_name(source, "kivo-global-shortcuts");
    g_source_add_unix_fd(source, ConnectionNumber(display), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_attach(source, impl->context);
    impl->source = source;
    return std::shared_ptr<X11ShortcutService>(new X11ShortcutService(std::move(impl)));
}

X11ShortcutService::X11ShortcutService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11ShortcutService::~X11ShortcutService() {
    g_source_destroy(impl_->source);
    g_source_unref(impl_->source);
    (void)impl_->remove_all();
    {
        std::lock_guard lock(impl_->mutex);
        XCloseDisplay(impl_->display);
    }
    g_main_context_unref(impl_->context);
}

void X11ShortcutService::set_handler(Handler handler) {
    std::lock_guard lock(impl_->handler_mutex);
    impl_->handler = std::move(handler);
}

std::optional<std::string> X11ShortcutService::register_shortcut(const ParsedShortcut& shortcut) {
    return impl_->add(shortcut);
}

std::optional<std::string> X11ShortcutService::unregister_shortcut(const ParsedShortcut& shortcut) {
    return impl_->remove(shortcut);
}

std::optional<std::string> X11ShortcutService::unregister_all() { return impl_->remove_all(); }

bool X11ShortcutService::is_registered(const ParsedShortcut& shortcut) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->grabs.contains(shortcut.id());
}

}  // namespace kivo
