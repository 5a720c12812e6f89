// A clip saved with the global hotkey against the same save called directly: one private X screen
// captured by the real engine, the save combination pressed through XTEST (what xdotool uses) on a
// connection of its own, the shortcut service's main loop on a thread of its own. Reports the time
// from the key press to the action's start, and from the key press to the engine's clipSaved event
// (what the "Clip saved" notification follows) next to save_clip to clipSaved called directly,
// alternating the two on the same buffer.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <glib.h>

#include "apps/desktop/hotkeys/hotkeys.hpp"
#include "apps/desktop/hotkeys/x11_shortcuts.hpp"
#include "bench_util.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::bench::check;
using kivo::bench::median;
constexpr int kRuns = 7;
constexpr std::uint32_t kClipSeconds = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The time of the last clipSaved event, waited for by the measuring thread.
struct SavedClock {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> saved;

    void mark() {
        std::lock_guard guard(lock);
        saved = Clock::now();
        changed.notify_all();
    }
    Clock::time_point wait() {
        std::unique_lock guard(lock);
        const bool arrived = changed.wait_for(guard, std::chrono::seconds(30), [&] { return saved.has_value(); });
        check(arrived, "waiting for clipSaved");
        const auto at = *saved;
        saved.reset();
        return at;
    }
};

}  // namespace

int main() {
    auto display = kivo::bench::start_display(1280, 720);
    auto picture = kivo::bench::play_moving_picture(1280, 720, 15);
    kivo::testing::TempDir dir("kivo-bench-hotkey");

    SavedClock saved_clock;
    kivo::Settings settings;
    settings.fps = 15;
    settings.bufferSeconds = 30;
    settings.clipSeconds = kClipSeconds;
    settings.systemAudio = false;
    settings.quality = kivo::Quality::Low;
    settings.libraryDir = dir.path() / "library";
    kivo::EngineConfig config;
    config.data_dir = dir.path() / "config";
    config.cache_dir = dir.path() / "cache";
    config.settings = settings;
    config.event_sink = [&](kivo::EngineEvent event) {
        if (std::holds_alternative<kivo::EngineEvent::ClipSaved>(event.event)) saved_clock.mark();
    };
    auto engine = kivo::Engine::create(std::move(config));
    check(engine->start().ok(), "starting capture");

    // The shortcut service's main loop, on a thread of its own.
    GMainContext* context = g_main_context_new();
    std::atomic<bool> stop{false};
    auto opened = kivo::X11ShortcutService::open(nullptr, context);
    check(opened.ok(), "opening the shortcut service");
    auto service = *opened;
    kivo::HotkeyRegistry registry(service);
    std::mutex start_lock;
    std::optional<Clock::time_point> action_started;
    const kivo::HotkeyDispatch dispatch{[&](kivo::HotkeyAction) {
                                            std::thread([&] {
                                                {
                                                    std::lock_guard guard(start_lock);
                                                    action_started = Clock::now();
                                                }
                                                (void)engine->save_clip();
                                            }).detach();
                                        },
                                        [] {}};
    service->set_handler([&](const kivo::ParsedShortcut& shortcut, kivo::ShortcutEvent event) {
        kivo::on_hotkey(&registry, shortcut, event, dispatch);
    });
    check(kivo::register_hotkeys(registry, kivo::Hotkeys{"Alt+Shift+F9", "", "", ""}).empty(), "registering");
    std::thread loop([&] {
        while (!stop) g_main_context_iteration(context, TRUE);
    });

    Display* keys = XOpenDisplay(nullptr);
    check(keys != nullptr, "opening the key connection");
    const KeyCode alt = XKeysymToKeycode(keys, XK_Alt_L), shift = XKeysymToKeycode(keys, XK_Shift_L),
                  f9 = XKeysymToKeycode(keys, XK_F9);

    while (engine->status().buffered_seconds < kClipSeconds + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<double> to_action, hotkey_to_saved, direct_to_saved;
    for (int run = 0; run < kRuns; ++run) {
        // Through the hotkey.
        XTestFakeKeyEvent(keys, alt, True, 0);
        XTestFakeKeyEvent(keys, shift, True, 0);
        XSync(keys, False);
        const auto pressed = Clock::now();
        XTestFakeKeyEvent(keys, f9, True, 0);
        XFlush(keys);
        const auto saved = saved_clock.wait();
        XTestFakeKeyEvent(keys, f9, False, 0);
        XTestFakeKeyEvent(keys, shift, False, 0);
        XTestFakeKeyEvent(keys, alt, False, 0);
        XSync(keys, False);
        {
            std::lock_guard guard(start_lock);
            check(action_started.has_value(), "the action's start");
            to_action.push_back(ms(*action_started - pressed));
            action_started.reset();
        }
        hotkey_to_saved.push_back(ms(saved - pressed));

        // Called directly.
        const auto called = Clock::now();
        check(engine->save_clip().ok(), "saving directly");
        direct_to_saved.push_back(ms(saved_clock.wait() - called));
    }

    const double direct = median(direct_to_saved);
    const double hotkey = median(hotkey_to_saved);
    std::printf("hotkey_press_to_action_start_median: %.2f ms\n", median(to_action));
    std::printf("hotkey_press_to_clip_saved_median: %.1f ms\n", hotkey);
    std::printf("direct_save_clip_to_clip_saved_median: %.1f ms\n", direct);
    std::printf("hotkey_added_median: %.1f ms\n", hotkey - direct);
    std::printf("hotkey_to_direct_ratio: %.3f x\n", hotkey / direct);

    XCloseDisplay(keys);
    (void)engine->stop();
    stop = true;
    g_main_context_wakeup(context);
    loop.join();
    service.reset();
    g_main_context_unref(context);
    return 0;
}
