// The set-up of the application's state without any window: the per-user folders, the settings
// files with their recovery, the cache's clean-up, the capture engine and `AppState`. The shell's
// set-up hook calls these in order around its own steps (migration, tray, window, hotkeys); the
// headless IPC harness calls them alone.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/app/app_handle.hpp"
#include "apps/desktop/app/app_state.hpp"
#include "core/base/channel.hpp"
#include "core/base/json_reader.hpp"
#include "core/engine/engine_types.hpp"

namespace kivo {

inline constexpr std::string_view kAppIdentifier = "io.kivo.app";

struct AppDirs {
    std::filesystem::path config_dir;  // $XDG_CONFIG_HOME (else ~/.config) / io.kivo.app
    std::filesystem::path cache_dir;   // $XDG_CACHE_HOME (else ~/.cache) / io.kivo.app
};

// None when there is no home folder to put them in.
std::optional<AppDirs> resolve_app_dirs();

// A settings file read with recovery: the record (none means defaults) and at most one note for the
// user.
template <class T>
struct Recovered {
    std::optional<T> record;
    std::optional<std::string> note;
};

// The recovery of every settings file (read_with_recovery); `check` answers why the bytes are no
// good, or none. A missing file answers nothing and no note. A read that fails for another reason
// (refused, out of descriptors) leaves the file in place and gives the defaults with a note.
Recovered<std::string> load_bytes_with_recovery(
    const std::filesystem::path& path, const std::function<std::optional<std::string>(std::string_view)>& check);

template <class T, class Reader>
Recovered<T> load_with_recovery(const std::filesystem::path& path, Reader&& reader) {
    std::optional<T> record;
    auto bytes = load_bytes_with_recovery(path, [&](std::string_view text) -> std::optional<std::string> {
        JsonResult<T> read = reader(text);
        if (!read.ok()) return read.error().describe();
        record = std::move(read).value();
        return std::nullopt;
    });
    if (!bytes.record) record.reset();
    return Recovered<T>{std::move(record), std::move(bytes.note)};
}

// Deletes the regular files of the folder that are more than a day old; never fails.
void prune_exports(const std::filesystem::path& exports_dir);

struct StateSetupOptions {
    AppDirs dirs;
    // Reads window-state.json; without one no placement is loaded.
    std::function<JsonResult<Geometry>(std::string_view)> read_geometry;
    // Where the page's asset grants go (the library's media); none: nothing is granted.
    AppHandle* app = nullptr;
    // A display backend for the engine in place of the X11 one (tests).
    std::shared_ptr<CaptureBackend> capture_backend;
    // Sine tones in place of the sound devices (tests; see EngineConfig::test_tones).
    bool test_tones = false;
};

struct StateSetup {
    std::shared_ptr<AppState> state;
    // The engine's events, in order, for the event pump.
    Receiver<EngineEvent> events;
    // The notes for the user, in the order they are shown: app-settings.json's, then the engine's
    // (which hold settings.json's). window-state.json's note is only logged.
    std::vector<std::string> notes;
};

// Everything between the migration and the tray: app-settings.json, the exports' pruning, the
// configuration and sessions folders, the review folder's removal, settings.json, the engine (which
// probes FFmpeg), the library's media on the asset scope, window-state.json and `AppState`.
// Fails only when a folder cannot be created (Io).
Result<StateSetup> setup_state(const StateSetupOptions& options);

}  // namespace kivo
