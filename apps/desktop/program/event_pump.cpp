/*
 * Drains the engine's event channel and spreads each event over the application: the shared
 * capture flags, the tray, desktop notifications and finally the page. The handling works through
 * optional hooks, so it does not depend on the real shell; event_pump supplies hooks bound to that
 * shell and then runs the loop. Work for the user interface is posted to the main thread instead
 * of being done on the pump's own.
 */
#include "apps/desktop/program/event_pump.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "apps/desktop/app/actions.hpp"
#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/log.hpp"
#include "apps/desktop/program/hide_to_tray.hpp"
#include "apps/desktop/program/shell_app_handle.hpp"
#include "apps/desktop/shell/tray.hpp"

namespace kivo {

std::string recording_length_text(double seconds) {
    // Rounding comes before the split into minutes, so 59.6 gives "1:00" and not "0:60". Minutes
    // are not folded into hours: 3600 gives "60:00".
    double rounded = std::round(seconds);
    std::uint64_t whole = 0;
    // Converting a double outside the integer's range is undefined, so NaN and negatives become 0
    // and anything from 2^64 up, infinity included, becomes the largest value.
    if (std::isnan(rounded) || rounded <= 0.0)
        whole = 0;
    else if (rounded >= 18446744073709551616.0)  // 2^64
        whole = std::numeric_limits<std::uint64_t>::max();
    else
        whole = static_cast<std::uint64_t>(rounded);
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::optional<EventNotification> event_notification(const EngineEvent& event) {
    return std::visit(
        [](const auto& e) -> std::optional<EventNotification> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, EngineEvent::CaptureStopped>) {
                // A stop without an error shows no notification.
                if (!e.error) return std::nullopt;
                return EventNotification{"Capture stopped", *e.error};
            } else if constexpr (std::is_same_v<T, EngineEvent::ClipSaved>) {
                // The length is rounded to whole seconds, so 29.6 is shown as "30 s".
                return EventNotification{"Clip saved",
                                         fmt::format("{} ({:.0f} s)", e.item.title, e.item.duration_seconds)};
            } else if constexpr (std::is_same_v<T, EngineEvent::RecordingSaved>) {
                return EventNotification{
                    "Recording saved",
                    fmt::format("{} ({})", e.item.title, recording_length_text(e.item.duration_seconds))};
            } else if constexpr (std::is_same_v<T, EngineEvent::AutoCapture>) {
                switch (e.action) {
                    case AutoCaptureAction::Started: return EventNotification{"Capture started", e.trigger};
                    case AutoCaptureAction::Stopped:
                        return EventNotification{"Capture stopped", fmt::format("{} closed.", e.trigger)};
                    case AutoCaptureAction::Failed:
                        return EventNotification{"Capture did not start",
                                                 fmt::format("{}: {}", e.trigger, e.message.value_or("unknown error"))};
                }
                // Reached only by an action value outside the three cases above.
                return std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        event.event);
}

void handle_engine_event(AppHandle& app, const EngineEvent& event, const PumpHooks& hooks) {
    auto state = app.state();
    // The flags are updated before the tray, the notification and the page hear of the event.
    if (auto* status = std::get_if<EngineEvent::Status>(&event.event)) {
        if (state) {
            state->capturing = status->status.capturing;
            state->recording = status->status.recording;
        }
        if (hooks.refresh_tray) hooks.refresh_tray(status->status);
    } else if (std::holds_alternative<EngineEvent::CaptureStopped>(event.event)) {
        // This event carries no status, so both flags are cleared here and the tray gets a default
        // EngineStatus.
        if (state) {
            state->capturing = false;
            state->recording = false;
        }
        if (hooks.refresh_tray) hooks.refresh_tray(EngineStatus{});
    } else if (std::holds_alternative<EngineEvent::BufferKept>(event.event)) {
        if (hooks.post_deliver_ui_action) hooks.post_deliver_ui_action();
    }
    if (auto shown = event_notification(event); shown && hooks.notify) hooks.notify(shown->title, shown->body);
    // A warning is the page's to show; with no page in sight (the window hidden, released to the
    // tray, or never opened at a start into the tray) it is told in a notification, not lost.
    if (auto* warning = std::get_if<EngineEvent::Warning>(&event.event);
        warning && hooks.notify && app.main_window() != AppHandle::WindowPresence::Visible)
        hooks.notify("Kivo", warning->message);

    // Every event is sent on to the page, including those already handled above. A failed send is
    // logged and the pump carries on with the next event.
    if (auto sent = emit_engine_event(app, event); !sent.ok())
        log_target("kivo_lib")->warn("could not emit event: {}", sent.error().message());
}

void run_event_pump(Receiver<EngineEvent> events, std::shared_ptr<AppHandle> app, PumpHooks hooks) {
    for (;;) {
        std::optional<EngineEvent> event;
        // Any outcome other than a message ends the pump, and with it the thread's work.
        if (events.recv(&event) != RecvStatus::Message || !event) return;
        handle_engine_event(*app, *event, hooks);
    }
}

// The program's pump: the tray, the shell's notifications and the main thread of the real shell.
void event_pump(Receiver<EngineEvent> events, std::shared_ptr<ShellAppHandle> app) {
    // The thread is "plova-event-pump"; Linux keeps 15 characters of a thread's name, so it shows
    // as the longest prefix that fits.
    pthread_setname_np(pthread_self(), kEventPumpThreadName);
    PumpHooks hooks;
    // The hooks need no ownership of their own: the loop below holds the handle until it returns.
    std::weak_ptr<ShellAppHandle> weak = app;
    hooks.refresh_tray = [](const EngineStatus& status) { refresh_tray(status); };
    hooks.notify = [weak](const std::string& title, const std::string& body) {
        if (auto alive = weak.lock())
            if (auto shell = alive->shell()) (void)shell->notify(title, body);
    };
    // The posted task carries a weak handle too, because it may run after the application handle
    // has gone; it then does nothing.
    hooks.post_deliver_ui_action = [weak] {
        auto alive = weak.lock();
        if (!alive) return;
        (void)alive->post_to_main([weak] {
            if (auto handle = weak.lock()) deliver_ui_action(handle);
        });
    };
    run_event_pump(std::move(events), std::move(app), std::move(hooks));
}

}  // namespace kivo
