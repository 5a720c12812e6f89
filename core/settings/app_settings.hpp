// The application's own settings (app-settings.json): global hotkeys, start and tray flags, the
// page's preference map, and every other top-level member a page or another version stored, which
// is kept and written back.
//
// Members are named by their JSON keys. The file is read with the positioned reader (errors carry
// " at line L column C"); a command argument is read from a parsed value with the same rules.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/result.hpp"

namespace kivo {

// The four global hotkey bindings, as the user typed them ("Alt+Shift+F9"); not checked here.
struct Hotkeys {
    std::string saveClip = "Alt+Shift+F9";
    std::string toggleRecording = "Alt+Shift+F10";
    std::string toggleCapture = "Alt+Shift+F8";
    std::string reviewBuffer = "Alt+Shift+F7";

    bool operator==(const Hotkeys&) const = default;
};

struct AppSettings {
    Hotkeys hotkeys;
    bool startCaptureOnLaunch = false;
    bool launchAtLogin = false;
    bool startInTray = true;
    bool closeToTray = true;
    bool minimizeToTray = true;
    // The page's preferences; stored, never interpreted. Keys in byte order.
    std::map<std::string, std::string> ui;
    // Top-level members of no known key, with their whole values. Objects inside keep their members
    // in byte order of the names; numbers keep their kind (unsigned, signed or float).
    std::map<std::string, nlohmann::json> extras;

    // A deep copy (all members are values).
    AppSettings clone() const { return *this; }
    bool operator==(const AppSettings&) const = default;
};

// Which member a top-level key names (exact, case-sensitive); Other goes to `extras`.
enum class AppSettingsField {
    Hotkeys,
    StartCaptureOnLaunch,
    LaunchAtLogin,
    StartInTray,
    CloseToTray,
    MinimizeToTray,
    Ui,
    Other,
};

// The bytes of app-settings.json: a leading byte-order mark is skipped; the value must be an
// object ("struct AppSettings"); a known key given twice fails with "duplicate field `{}`"; an
// unknown key given twice keeps its later value; missing members take their defaults. Every error
// carries the place where reading stopped. An empty file is an error, not the default record.
JsonResult<AppSettings> read_app_settings(std::string_view bytes);
// The same rules on a parsed value (the settings argument of the update command); no positions.
JsonResult<AppSettings> app_settings_from_json_value(const nlohmann::json& value);

// The limits of the preference map, checked before an update is taken: at most 64 entries, names
// of 1 to 64 bytes, values of at most 4096 bytes. Invalid with a sentence for the user.
Status check_ui_preferences(const AppSettings& settings);

// Writes the file atomically, then the same bytes to the path with ".bak" appended (a failed copy
// is ignored). A failed write of the file is returned as it is and the copy is not attempted.
Status save_app_settings(const AppSettings& settings, const std::filesystem::path& path);

// The answer a command hands its framework: the compact JSON text of a success, or the JSON text of
// a failure's {"code","message"} object.
struct CommandReply {
    bool ok = false;
    std::string json;

    bool operator==(const CommandReply&) const = default;
};
CommandReply respond_app_settings(const AppSettings& settings);
// `command_error`: the object made by `error_to_command_error`.
CommandReply respond_app_settings(const nlohmann::json& command_error);

}  // namespace kivo
