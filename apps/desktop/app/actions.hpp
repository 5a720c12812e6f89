// The user's actions from outside the window: the tray's menu and icon, the global hotkeys and the
// launch setting all go through here. The engine actions (start capture, start/stop capture, save a
// clip, start/stop recording) and Quit run on a short thread of their own, so the main loop never
// waits for the engine; a failure is told three ways: a warning "{Action} failed: {message}" in the
// log, a notification titled "Kivo", and a warning event for the page. What needs the window or the
// main loop (showing window "main", Zuradi, the exit, the notification itself) is done by the
// program through the hooks it passes in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/app/app_handle.hpp"
#include "core/engine/engine_types.hpp"

namespace kivo {

enum class Action { StartCapture, ToggleCapture, SaveClip, ToggleRecording, ReviewBuffer, ShowWindow, Quit };

// The name the log gives the action ("SaveClip").
std::string_view action_name(Action action);

// The program's part of the actions; an empty hook leaves its part undone.
struct ActionHooks {
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<void(int code)> exit;  // Quit's exit request
    std::function<void()> show_window;   // ShowWindow: brings window "main" to the front
    std::function<void()> open_review;   // ReviewBuffer: Zuradi in the page
};

// Runs the action on the calling thread and reports a failure. Quit marks the state as quitting,
// stops a running capture and asks for exit code 0; the engine actions need the state's engine and
// do nothing without it.
void run_action(AppHandle& app, Action action, const ActionHooks& hooks);

// Starts the action and returns at once: ShowWindow and ReviewBuffer call their hook on the calling
// thread, every other action runs on a detached thread holding the handle.
void start_action(std::shared_ptr<AppHandle> app, Action action, ActionHooks hooks);

// The tray menu's items: "open", "quit", "capture", "save-clip", "recording", "review-buffer"; none
// for any other id.
std::optional<Action> tray_menu_action(std::string_view id);

// Sends one engine event to the pages on "plova://event", as the event pump does.
Status emit_engine_event(AppHandle& app, const EngineEvent& event);

}  // namespace kivo
