/*
 * Connects user actions to the running shell. Tray events are filtered or translated into an
 * action, which is started with a fresh set of hooks; each hook locks the handle when called and
 * does nothing if it has gone.
 */
#include "apps/desktop/program/action_hooks.hpp"

#include "apps/desktop/program/hide_to_tray.hpp"
#include "apps/desktop/program/main_window.hpp"
#include "apps/desktop/shell/tray.hpp"

namespace kivo {

ActionHooks shell_action_hooks(const std::shared_ptr<ShellAppHandle>& app) {
    ActionHooks hooks;
    // A strong capture would keep the application handle alive for as long as someone holds the
    // hooks.
    std::weak_ptr<ShellAppHandle> weak = app;
    hooks.notify = [weak](const std::string& title, const std::string& body) {
        // The handle may outlive its shell, so both are checked at each call.
        if (auto alive = weak.lock())
            if (auto shell = alive->shell()) (void)shell->notify(title, body);
    };
    hooks.exit = [weak](int code) {
        if (auto alive = weak.lock())
            if (auto shell = alive->shell()) shell->exit(code);
    };
    hooks.show_window = [weak] {
        if (auto alive = weak.lock())
            if (auto shell = alive->shell()) show_main_window(*shell, alive->state());
    };
    hooks.open_review = [weak] {
        if (auto alive = weak.lock()) deliver_ui_action(alive);
    };
    return hooks;
}

void on_tray_icon_event(const std::shared_ptr<ShellAppHandle>& app, const TrayIconEvent& event) {
    // A click reports press and release separately; acting on the release alone starts the action
    // once per click.
    if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left ||
        event.state != TrayIconEvent::ButtonState::Up)
        return;
    start_action(app, Action::ShowWindow, shell_action_hooks(app));
}

void on_tray_menu_event(const std::shared_ptr<ShellAppHandle>& app, std::string_view id) {
    if (auto action = tray_menu_action(id)) start_action(app, *action, shell_action_hooks(app));
}

}  // namespace kivo
