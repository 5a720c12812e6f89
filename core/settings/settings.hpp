// The capture settings record (settings.json) and its sub-records, with their defaults and readers.
//
// Every record is read from JSON text (with positioned, exact errors) or from a parsed value (the
// settings argument of a command; no positions). Both readers answer the same record for the same
// input; the differences: a parsed value holds each key once (no "duplicate field"), its members are
// met in ascending key order, and enumerations and over-long positional forms fail with the
// value-specific texts (see json_reader.hpp). The readers check JSON types only; clean-up and limits
// are applied by the caller afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/result.hpp"
#include "core/settings/settings_enums.hpp"

namespace kivo {

// The automatic-capture rules (key autoCapture). Members are named by their JSON keys.
struct AutoCapture {
    bool enabled = false;
    bool steamGames = true;
    bool chosenApps = true;
    std::vector<std::string> apps;  // program file names that start capture
    bool fullscreenGames = false;
    bool stopWhenClosed = true;
    std::uint32_t stopDelaySeconds = 10;
    bool reviewWhenClosed = true;
    AutoCaptureTarget capture = AutoCaptureTarget::Window;
    AutoCaptureSound sound = AutoCaptureSound::App;
    AutoCaptureMicrophone microphone = AutoCaptureMicrophone::SameAsCapture;

    bool operator==(const AutoCapture&) const = default;
};

// The window chosen as the capture source (key captureWindow), as the window list gave it.
struct WindowChoice {
    std::string id;
    std::string exe;
    std::string title;
    std::string name;

    bool operator==(const WindowChoice&) const = default;
};

// The screen area chosen as the capture source (key captureArea).
struct CaptureArea {
    bool desktop = false;
    std::string displayId;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const CaptureArea&) const = default;
};

// An upload target, tagged by "kind": "fennoWick" (the sharing server) or "s3" (a bucket of an S3
// service). Its secret lives in the desktop keyring under `id`, never here.
struct TargetConfig {
    struct Kivo {
        std::string id;
        std::string label;
        std::string baseUrl;
        bool operator==(const Kivo&) const = default;
    };
    struct S3 {
        std::string id;
        std::string label;
        std::string endpoint;
        std::string region;  // may be empty
        std::string bucket;
        std::string accessKey;
        std::string publicBaseUrl;
        std::string prefix;      // optional, default empty
        bool pathStyle = false;  // optional
        bool operator==(const S3&) const = default;
    };

    std::variant<Kivo, S3> target;

    const std::string& id() const;
    const std::string& label() const;
    // "fennoWick" or "s3".
    std::string_view kind() const;
    bool operator==(const TargetConfig&) const = default;
};

inline constexpr std::array<std::string_view, 2> kTargetKindNames = {"fennoWick", "s3"};

// The capture settings. Members are named by their JSON keys and stand in the record's field
// order, which is also the order of the positional (array) form.
struct Settings {
    std::optional<std::filesystem::path> ffmpegPath;
    std::filesystem::path libraryDir;  // `default_settings` fills it with `default_library_dir`
    std::optional<std::string> displayId;
    std::vector<std::string> displayIds;
    MultiDisplayOutput multiDisplayOutput = MultiDisplayOutput::Combined;
    std::uint32_t fps = 60;
    std::optional<std::uint32_t> maxHeight;
    Quality quality = Quality::Medium;
    std::optional<std::string> encoder;  // none: automatic choice
    std::uint32_t bufferSeconds = 60;
    BufferStorage bufferStorage = BufferStorage::Auto;
    std::uint32_t clipSeconds = 30;
    bool systemAudio = true;
    std::optional<std::string> systemAudioDevice;
    AudioSource audioSource = AudioSource::System;
    std::vector<std::string> audioApps;
    bool audioAppTracks = false;
    std::optional<std::string> microphone;
    std::uint32_t recordingPartMinutes = 30;
    std::vector<TargetConfig> targets;
    AutoCapture autoCapture;
    CaptureSource captureSource = CaptureSource::Screens;
    std::optional<WindowChoice> captureWindow;
    std::optional<CaptureArea> captureArea;

    bool operator==(const Settings&) const = default;
};

// Every field at its default; the library folder is `default_library_dir()`.
Settings default_settings();

// The user's Videos folder (the VIDEOS entry of user-dirs.dirs, in $XDG_CONFIG_HOME when that is an
// absolute path, else in ~/.config), else the home folder ($HOME when set and not empty, else the
// user database's entry), else "."; with "Kivo" appended. Neither created nor tested.
std::filesystem::path default_library_dir();

// The bytes of settings.json: one leading byte-order mark is dropped, only white space may follow
// the value, and every error carries " at line L column C" (see `JsonError::describe`).
JsonResult<Settings> parse_settings_json(std::string_view bytes);
// A parsed value (the settings argument of a command); missing keys take their defaults, never the
// settings in force. Errors carry no position.
JsonResult<Settings> settings_from_json_value(const nlohmann::json& value);

// ---- Clean-up, limits, restart rule and writers -------------------------------------------

// Cleans a record in place: display ids (trimmed blanks and repeats of earlier ids dropped, the
// kept ones unchanged; displayId follows the first of them), displayId (blank becomes none) and
// the names of the apps that start capture (trimmed; blanks and case-insensitive repeats dropped),
// and the targets: an account server whose address is blank is no server and is dropped (earlier
// versions stored one when no address was built in).
void normalize_settings(Settings& settings);

// The limits every saved record keeps; the first one broken answers Invalid with a sentence for
// the user.
Status validate_settings(const Settings& settings);

// Whether going from the running record to the new one changes something a running capture
// cannot take (displays, frame rate, resolution, quality, encoder, audio, FFmpeg path, ...).
bool needs_restart(const Settings& running, const Settings& next);

// The keys and values of settings.json without any white space (the answer of the settings commands).
JsonResult<std::string> settings_to_json(const Settings& settings);

// Writes the record's pretty text to `path` atomically and then the same bytes to `path` + ".bak"
// (whose failure is ignored). A record that cannot be written is Invalid "Invalid JSON: {}"; a
// failed write of `path` is its Io error, and the backup is then not attempted.
Status save_settings(const Settings& settings, const std::filesystem::path& path);

// The displays the settings choose: every entry of displayIds when there are any, otherwise one
// entry holding displayId (none: the default display).
std::vector<std::optional<std::string>> selected_display_ids(const Settings& settings);

}  // namespace kivo
