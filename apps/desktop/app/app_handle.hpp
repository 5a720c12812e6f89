// What the application needs of the window shell, seen from code that has no GTK: the shared state,
// events to the page, the asset scope, window "main" and the main thread. The webview shell
// implements it for the real program; the headless IPC harness implements it for tests. Every
// operation may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "apps/desktop/app/user_paths.hpp"
#include "core/base/result.hpp"

namespace kivo {

struct AppState;
class HotkeyRegistry;  // apps/desktop/hotkeys/hotkeys.hpp

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The registered application state; none until set-up has registered it.
    virtual std::shared_ptr<AppState> state() const = 0;

    // Sends an event with a JSON payload (compact text) to every page.
    virtual Status emit(std::string_view event, std::string_view payload_json) = 0;

    // Lets the page load files from the folder and everything below it (the folder itself is not
    // created here; see `allow_asset_dir`).
    virtual Status allow_asset_scope(const std::filesystem::path& folder) = 0;

    // Whether the user handed this exact path to the page through the shell for that use (see
    // `UserPaths`), taking the hand-over: it serves this one command. Nothing is handed over unless
    // the shell says so.
    virtual bool user_path(PathUse use, const std::filesystem::path& path) {
        (void)use;
        (void)path;
        return false;
    }

    // Window "main" as the shell sees it at this moment.
    enum class WindowPresence {
        Absent,   // no window "main"
        Visible,  // it exists and is shown
        Hidden,   // it exists and is hidden
        Unknown,  // it exists but the shell could not say whether it is shown
    };
    virtual WindowPresence main_window() = 0;

    // Destroys window "main" (and with it the page) on the main thread; failures are logged by the
    // shell. Nothing happens when there is no such window.
    virtual void release_main_window() = 0;

    // Runs the task on the main thread; false when it could not be posted.
    virtual bool post_to_main(std::function<void()> task) = 0;

    // The global hotkeys (the shortcut service and the registered map); none when the program runs
    // without a shortcut service.
    virtual HotkeyRegistry* hotkeys() = 0;
};

}  // namespace kivo
