// The engine's events inside the application: the flags of the shared state, the tray, the
// desktop notifications, the Zuradi request of a kept buffer, and the event for the pages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/app/app_handle.hpp"
#include "core/base/channel.hpp"
#include "core/engine/engine_types.hpp"

namespace kivo {

class ShellAppHandle;

struct EventNotification {
    std::string title;
    std::string body;
    bool operator==(const EventNotification&) const = default;
};

// The notification an event shows, none for events that show nothing.
std::optional<EventNotification> event_notification(const EngineEvent& event);

// A recording's length for its notification: rounded seconds (saturating) as minutes:seconds, so
// 3725.4 gives "62:05" and 0.2 gives "0:00".
std::string recording_length_text(double seconds);

// What the pump calls besides the shared state and the emit; each may be empty.
struct PumpHooks {
    std::function<void(const EngineStatus&)> refresh_tray;
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Hands the Zuradi request to the main thread without waiting for it.
    std::function<void()> post_deliver_ui_action;
};

// One event, completely: flags, tray, notification (or the posted Zuradi request; a warning when
// the main window is not shown), then the emit on "plova://event" ("could not emit event: {}" when
// the shell refuses it).
void handle_engine_event(AppHandle& app, const EngineEvent& event, const PumpHooks& hooks);

// The pump's loop: every event of the channel in turn, until every sender is gone.
void run_event_pump(Receiver<EngineEvent> events, std::shared_ptr<AppHandle> app, PumpHooks hooks);

// The program's pump: sends each engine event to the page as "plova://event" and keeps the
// capturing and recording flags, with the tray, the shell's notifications and the main thread of
// the real shell; ends when the engine's sending side is gone. It runs on a thread named
// kEventPumpThreadName: "plova-event-pump" cut to the 15 characters Linux keeps of a thread's name.
inline constexpr char kEventPumpThreadName[] = "plova-event-pum";
void event_pump(Receiver<EngineEvent> events, std::shared_ptr<ShellAppHandle> app);

}  // namespace kivo
