// Clean-up, limits, the restart rule and the two JSON writers of the capture settings.
#include <algorithm>

#include <fmt/format.h>
#include <glib.h>

#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_rules_internal.hpp"

namespace kivo {

namespace {

// The limits are inclusive, as validate_settings compares with ">": four displays pass and a fifth
// is refused.
constexpr std::size_t kMaxDisplays = 4;
constexpr std::size_t kMaxAutoCaptureApps = 64;
// Counted in bytes of the stored text, not in characters, so a letter that takes two bytes in
// UTF-8 uses up two.
constexpr std::size_t kMaxAppNameBytes = 260;
constexpr std::uint32_t kMaxStopDelaySeconds = 600;
constexpr std::size_t kMaxWindowExeBytes = 260;

// Some name has a path separator or is longer than 260 bytes.
bool any_invalid_app_name(const std::vector<std::string>& names);
constexpr std::size_t kMaxWindowTitleBytes = 1024;
constexpr std::size_t kMaxWindowNameBytes = 260;
// Signed and 64 bits wide so that both kinds of field compare by value: a width of 4294967295
// stays large and an x of -1 stays negative. With an unsigned 32-bit limit, -1 would turn into a
// huge number.
constexpr std::int64_t kAreaLimit = 16384;

}  // namespace

// Display ids are the X server's RandR output numbers written in decimal, so an id made of
// digits is a real screen choice and is kept; only blank entries and repeats go.
void normalize_settings(Settings& settings) {
    std::vector<std::string> kept;
    // These views point into the strings of settings.displayIds. The loop therefore copies each
    // kept id instead of moving it, since a moved-from string would spoil the view that later ids
    // are compared with. The views are not used once the list is replaced.
    std::vector<std::string_view> kept_trimmed;
    kept.reserve(settings.displayIds.size());
    for (auto& id : settings.displayIds) {
        const std::string_view trimmed = trim_unicode(id);
        if (trimmed.empty()) continue;
        // Repeats are found by the trimmed text but the first spelling is stored as it came: "5",
        // " 5 ", "" and "7" become "5" and "7".
        if (std::find(kept_trimmed.begin(), kept_trimmed.end(), trimmed) != kept_trimmed.end()) continue;
        kept_trimmed.push_back(trimmed);
        kept.push_back(id);
    }
    settings.displayIds = std::move(kept);

    // Runs after the list is cleaned, so the front entry taken below is never blank. With an empty
    // list a non-blank displayId stays as it is, untrimmed; otherwise the first list entry
    // replaces it.
    if (settings.displayId && trim_unicode(*settings.displayId).empty()) settings.displayId.reset();
    if (!settings.displayIds.empty()) settings.displayId = settings.displayIds.front();

    std::vector<std::string> apps;
    std::vector<std::string> lowered;
    for (const auto& name : settings.autoCapture.apps) {
        const std::string_view trimmed = trim_unicode(name);
        if (trimmed.empty()) continue;
        // The lower-cased key serves only for comparison. The trimmed name is stored in its own
        // letter case, so " Game.exe" followed by "GAME.EXE" leaves just "Game.exe".
        std::string key = unicode_lower(trimmed);
        if (std::find(lowered.begin(), lowered.end(), key) != lowered.end()) continue;
        lowered.push_back(std::move(key));
        apps.emplace_back(trimmed);
    }
    settings.autoCapture.apps = std::move(apps);

    std::erase_if(settings.targets, [](const TargetConfig& target) {
        // get_if answers null for an S3 target, which is therefore kept whatever its endpoint
        // holds.
        const auto* server = std::get_if<TargetConfig::Kivo>(&target.target);
        return server && trim_unicode(server->baseUrl).empty();
    });
}

// Nothing is changed or cleaned here, so entries that normalize_settings would drop still count:
// five display ids with one repeat fail unless the record was cleaned first. The order of the
// tests decides which sentence the user sees when several limits are broken.
Status validate_settings(const Settings& s) {
    if (s.displayIds.size() > kMaxDisplays)
        return AppError::invalid(fmt::format("Choose at most {} displays.", kMaxDisplays));
    if (s.fps < 10 || s.fps > 120)
        return AppError::invalid("Frame rate must be between 10 and 120 (30 or 60 recommended).");
    if (s.bufferSeconds < 15) return AppError::invalid("Replay buffer length must be at least 15 seconds.");
    if (s.clipSeconds < 1) return AppError::invalid("Clip length must be at least 1 second.");
    // No value means no cap and skips the test; 144 and 4320 themselves pass.
    if (s.maxHeight && (*s.maxHeight < 144 || *s.maxHeight > 4320))
        return AppError::invalid("Resolution cap must be between 144 and 4320 pixels.");
    if (s.recordingPartMinutes < 1 || s.recordingPartMinutes > 1440)
        return AppError::invalid("Recording part length must be between 1 and 1440 minutes.");
    if (s.libraryDir.native().empty()) return AppError::invalid("Choose a library folder.");
    if (s.autoCapture.apps.size() > kMaxAutoCaptureApps)
        return AppError::invalid(fmt::format("Choose at most {} apps to start capture.", kMaxAutoCaptureApps));
    if (any_invalid_app_name(s.autoCapture.apps))
        return AppError::invalid("Apps that start capture are named by their program file, like Game.exe.");
    if (s.autoCapture.stopDelaySeconds > kMaxStopDelaySeconds)
        return AppError::invalid(
            fmt::format("The wait before stopping capture must be at most {} seconds.", kMaxStopDelaySeconds));
    // The texts may be empty; only their length and, for exe, path separators matter. The window's
    // id has no limit here.
    if (const auto& w = s.captureWindow) {
        if (has_path_separator(w->exe) || w->exe.size() > kMaxWindowExeBytes ||
            w->title.size() > kMaxWindowTitleBytes || w->name.size() > kMaxWindowNameBytes)
            return AppError::invalid("The chosen window is named by its program file and title.");
    }
    if (const auto& a = s.captureArea) {
        // Position and size are tested one by one against the limit: x and y may run from -16384
        // to 16384, both included. Which display the area names plays no part.
        if (a->width > kAreaLimit || a->height > kAreaLimit || a->x < -kAreaLimit || a->x > kAreaLimit ||
            a->y < -kAreaLimit || a->y > kAreaLimit)
            return AppError::invalid("The screen area must lie on a display.");
    }
    for (std::size_t i = 0; i < s.targets.size(); ++i) {
        const std::string& id = s.targets[i].id();
        bool bad = trim_unicode(id).empty();
        // The "!bad" in the loop condition keeps a match from being overwritten by the next
        // comparison. With ids "a", "b", "a" the third target matches at j = 0 and the loop ends;
        // going on to "b" would reset the result to false. Ids are compared exactly, without
        // trimming.
        for (std::size_t j = 0; j < i && !bad; ++j) bad = s.targets[j].id() == id;
        if (bad) return AppError::invalid("Every upload target needs a unique, non-empty id.");
    }
    return {};
}

std::vector<std::string> app_name_keys(const std::vector<std::string>& names) {
    std::vector<std::string> keys;
    for (const auto& name : names) {
        const std::string_view trimmed = trim_unicode(name);
        if (!trimmed.empty()) keys.push_back(unicode_lower(trimmed));
    }
    // std::unique removes only neighbouring repeats, so the sort must come first. It also makes
    // the order of the list irrelevant: "B.exe", " a.exe", "b.EXE" gives "a.exe", "b.exe".
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

bool same_app_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return app_name_keys(a) == app_name_keys(b);
}

// Every member counts, so the same window under a new title is a different choice, and
// needs_restart then asks for a restart.
bool window_choice_eq(const WindowChoice& a, const WindowChoice& b) {
    return a.id == b.id && a.exe == b.exe && a.title == b.title && a.name == b.name;
}

bool capture_area_eq(const CaptureArea& a, const CaptureArea& b) {
    return a.desktop == b.desktop && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.displayId == b.displayId;
}

// Both separators count whatever the platform, so "bin/game" and "C:\Game.exe" are each refused as
// program file names.
bool has_path_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

namespace {

bool any_invalid_app_name(const std::vector<std::string>& names) {
    // any_of is false for an empty list, so a record without chosen apps passes.
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return has_path_separator(name) || name.size() > kMaxAppNameBytes;
    });
}

}  // namespace

// Compares only what a running capture depends on. Library folder, buffer and clip lengths, part
// length, targets and automatic-capture rules are not looked at, so a change to those alone
// answers false. A new setting that a running capture cannot take over needs its own test here.
bool needs_restart(const Settings& running, const Settings& next) {
    if (!same_optional_path(running.ffmpegPath, next.ffmpegPath)) return true;
    // Compares the displays in effect, not the two raw fields. Going from displayId "5" with an
    // empty list to the list "5" is no change, while swapping "5", "7" to "7", "5" is one.
    if (selected_display_ids(running) != selected_display_ids(next)) return true;
    // The selections are equal by now, so the running count also stands for the next record. With
    // fewer than two listed displays a change of output mode is ignored.
    if (running.displayIds.size() >= 2 && running.multiDisplayOutput != next.multiDisplayOutput) return true;
    if (running.fps != next.fps || running.maxHeight != next.maxHeight || running.quality != next.quality ||
        running.bufferStorage != next.bufferStorage || running.encoder != next.encoder ||
        running.systemAudio != next.systemAudio || running.systemAudioDevice != next.systemAudioDevice)
        return true;
    if (running.audioSource != next.audioSource) return true;
    // The line above has shown both sources to be equal, so testing the running one is enough. The
    // app list matters only while sound comes from chosen apps, and its order, letter case and
    // repeats do not count.
    if (running.audioSource == AudioSource::Apps && !same_app_set(running.audioApps, next.audioApps)) return true;
    if (running.microphone != next.microphone || running.audioAppTracks != next.audioAppTracks) return true;
    if (running.captureSource != next.captureSource) return true;
    // Both records have the same capture source here. A stored window that is not in use can
    // change without a restart, and the same holds for the area below.
    if (running.captureSource == CaptureSource::Window) {
        const auto& a = running.captureWindow;
        const auto& b = next.captureWindow;
        // Comparing has_value first guarantees that b holds a value whenever a does, which makes
        // the dereference of both valid. Two absent choices are equal.
        if (a.has_value() != b.has_value() || (a && !window_choice_eq(*a, *b))) return true;
    }
    if (running.captureSource == CaptureSource::Area) {
        const auto& a = running.captureArea;
        const auto& b = next.captureArea;
        if (a.has_value() != b.has_value() || (a && !capture_area_eq(*a, *b))) return true;
    }
    return false;
}

// ---- Writers -------------------------------------------------------------------------------

namespace {

void write_target(JsonWriter& w, const TargetConfig& target) {
    w.begin_object();
    // The tag comes from the variant in use, so it agrees with the keys that follow. These are the
    // only two alternatives, so the else branch can take S3 without a test.
    w.key("kind").string(target.kind());
    if (const auto* k = std::get_if<TargetConfig::Kivo>(&target.target)) {
        w.key("id").string(k->id);
        w.key("label").string(k->label);
        w.key("baseUrl").string(k->baseUrl);
    } else {
        const auto& s = std::get<TargetConfig::S3>(target.target);
        w.key("id").string(s.id);
        w.key("label").string(s.label);
        w.key("endpoint").string(s.endpoint);
        w.key("region").string(s.region);
        w.key("bucket").string(s.bucket);
        w.key("accessKey").string(s.accessKey);
        w.key("publicBaseUrl").string(s.publicBaseUrl);
        w.key("prefix").string(s.prefix);
        w.key("pathStyle").boolean(s.pathStyle);
    }
    w.end_object();
}

// The enumerations are written as names rather than numbers, so renaming a variant changes the
// stored text.
void write_auto_capture(JsonWriter& w, const AutoCapture& a) {
    w.begin_object();
    w.key("enabled").boolean(a.enabled);
    w.key("steamGames").boolean(a.steamGames);
    w.key("chosenApps").boolean(a.chosenApps);
    w.key("apps").string_list(a.apps);
    w.key("fullscreenGames").boolean(a.fullscreenGames);
    w.key("stopWhenClosed").boolean(a.stopWhenClosed);
    w.key("stopDelaySeconds").unsigned_integer(a.stopDelaySeconds);
    w.key("reviewWhenClosed").boolean(a.reviewWhenClosed);
    w.key("capture").string(variant_name(a.capture));
    w.key("sound").string(variant_name(a.sound));
    w.key("microphone").string(variant_name(a.microphone));
    w.end_object();
}

// Both writers share this function, so the file and the answer of a command differ in white space
// alone. Keys follow the member order of Settings, and an absent optional value is written as
// null, not left out; encoder is the exception.
JsonResult<std::string> write_settings(const Settings& s, JsonWriter::Style style) {
    std::string out;
    JsonWriter w(out, style);
    w.begin_object();
    w.key("ffmpegPath").optional_path(s.ffmpegPath);
    w.key("libraryDir").path(s.libraryDir);
    w.key("displayId").optional_string(s.displayId);
    w.key("displayIds").string_list(s.displayIds);
    w.key("multiDisplayOutput").string(variant_name(s.multiDisplayOutput));
    w.key("fps").unsigned_integer(s.fps);
    w.key("maxHeight");
    if (s.maxHeight)
        w.unsigned_integer(*s.maxHeight);
    else
        w.null();
    w.key("quality").string(variant_name(s.quality));
    // An automatic choice is written as "auto" instead of null. read_encoder_setting turns that
    // word back into no value, so the setting survives a round trip.
    w.key("encoder").string(s.encoder ? std::string_view(*s.encoder) : std::string_view("auto"));
    w.key("bufferSeconds").unsigned_integer(s.bufferSeconds);
    w.key("bufferStorage").string(variant_name(s.bufferStorage));
    w.key("clipSeconds").unsigned_integer(s.clipSeconds);
    w.key("systemAudio").boolean(s.systemAudio);
    w.key("systemAudioDevice").optional_string(s.systemAudioDevice);
    w.key("audioSource").string(variant_name(s.audioSource));
    w.key("audioApps").string_list(s.audioApps);
    w.key("audioAppTracks").boolean(s.audioAppTracks);
    w.key("microphone").optional_string(s.microphone);
    w.key("recordingPartMinutes").unsigned_integer(s.recordingPartMinutes);
    w.key("targets").begin_array();
    for (const auto& target : s.targets) write_target(w, target);
    w.end_array();
    w.key("autoCapture");
    write_auto_capture(w, s.autoCapture);
    w.key("captureSource").string(variant_name(s.captureSource));
    w.key("captureWindow");
    if (const auto& win = s.captureWindow) {
        w.begin_object();
        w.key("id").string(win->id);
        w.key("exe").string(win->exe);
        w.key("title").string(win->title);
        w.key("name").string(win->name);
        w.end_object();
    } else {
        w.null();
    }
    w.key("captureArea");
    if (const auto& area = s.captureArea) {
        w.begin_object();
        w.key("desktop").boolean(area->desktop);
        w.key("displayId").string(area->displayId);
        w.key("x").signed_integer(area->x);
        w.key("y").signed_integer(area->y);
        w.key("width").unsigned_integer(area->width);
        w.key("height").unsigned_integer(area->height);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
    // The calls above do not look at errors one by one; the writer's status is asked once at the
    // end. Without this test a text broken off by a path that is not UTF-8 would be returned as a
    // result.
    KIVO_JSON_TRY(w.status());
    return out;
}

}  // namespace

JsonResult<std::string> settings_to_pretty_json(const Settings& settings) {
    return write_settings(settings, JsonWriter::Style::Pretty);
}

JsonResult<std::string> settings_to_json(const Settings& settings) {
    return write_settings(settings, JsonWriter::Style::Compact);
}

Status save_settings(const Settings& settings, const std::filesystem::path& path) {
    // The whole text is built before any file is touched, so a record that cannot be written
    // leaves the file and its backup as they were.
    auto text = settings_to_pretty_json(settings);
    if (!text.ok()) return AppError::invalid("Invalid JSON: " + text.error().message);
    return write_atomic_with_backup(path, *text);
}

std::vector<std::optional<std::string>> selected_display_ids(const Settings& settings) {
    // One entry even when displayId is empty, so the answer is never an empty list and a caller
    // can count on at least one display.
    if (settings.displayIds.empty()) return {settings.displayId};
    // The braces hold two iterators, which cannot turn into optional strings, so this is the range
    // constructor: "5", "7" gives two entries. displayId is not consulted here.
    return {settings.displayIds.begin(), settings.displayIds.end()};
}

}  // namespace kivo
