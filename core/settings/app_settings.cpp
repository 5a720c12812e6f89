/*
 * Reads the application's settings from JSON, writes them back, checks the limits of the
 * preference map and builds the replies of commands. Both inputs, file bytes through a JsonReader
 * and an already parsed value, run through read_app_settings_into, so one field table decides what
 * each member means. Members outside that table collect in `extras`, and write_app_settings puts
 * them back after the known ones. The same writer makes the indented file text and the compact
 * reply, differing in style alone. Neither reading nor writing applies the preference limits; a
 * caller that wants them runs check_ui_preferences before saving.
 */
#include "core/settings/app_settings.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/settings/app_settings_internal.hpp"

namespace kivo {

namespace {

// These limits count bytes, not characters: a name of 40 two-byte UTF-8 letters has 80 bytes and
// is refused.
constexpr std::size_t kMaxUiPreferences = 64;
constexpr std::size_t kMaxUiNameBytes = 64;
constexpr std::size_t kMaxUiValueBytes = 4096;

// Writes straight into `out`, so a member missing from the JSON keeps the value already there,
// which is the default binding for a fresh record. The `auto& s` lambdas let the one table serve
// both kinds of source.
template <class Source>
JsonStatus read_hotkeys(Source& source, Hotkeys& out) {
    const JsonField fields[] = {
        json_field("saveClip", [&](auto& s) { return assign(read_json_string(s), out.saveClip); }),
        json_field("toggleRecording", [&](auto& s) { return assign(read_json_string(s), out.toggleRecording); }),
        json_field("toggleCapture", [&](auto& s) { return assign(read_json_string(s), out.toggleCapture); }),
        json_field("reviewBuffer", [&](auto& s) { return assign(read_json_string(s), out.reviewBuffer); }),
    };
    return read_json_record(source, {"struct Hotkeys"}, fields);
}

// The preference map: an object of strings; a name given twice keeps its later value.
JsonStatus read_ui(JsonReader& reader, std::map<std::string, std::string>& out) {
    // Collected aside and moved to `out` at the end: a failure halfway leaves `out` untouched, and
    // a success replaces the old map instead of merging into it.
    std::map<std::string, std::string> ui;
    KIVO_JSON_TRY(reader.read_compound(
        "a map",
        [&](JsonReader::ObjectAccess& access) -> JsonStatus {
            while (true) {
                auto key = access.next_key();
                if (!key.ok()) return std::move(key).error();
                // No key means the object has ended, which is the one successful way out of the
                // loop.
                if (!*key) return {};
                KIVO_JSON_TRY(access.colon());
                auto value = read_json_string(reader);
                if (!value.ok()) return std::move(value).error();
                // Assignment through [] is what lets the later value win: {"a":"1","a":"2"} gives
                // "2", where emplace would keep "1".
                ui[std::move(**key)] = std::move(value).value();
            }
        },
        nullptr));
    out = std::move(ui);
    return {};
}

// The parsed-value twin of the reader above, with the same error wording and the same
// replace-on-success rule. A parsed object holds each name once, so there are no repeated names to
// settle here.
JsonStatus read_ui(const nlohmann::json& value, std::map<std::string, std::string>& out) {
    if (!value.is_object()) return json_invalid_type(describe_json_value(value), "a map");
    std::map<std::string, std::string> ui;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto text = read_json_string(it.value());
        if (!text.ok()) return std::move(text).error();
        ui[it.key()] = std::move(text).value();
    }
    out = std::move(ui);
    return {};
}

// Fills `out` in place, so after an error it may be half filled; both callers give back the error
// and drop the record.
template <class Source>
JsonStatus read_app_settings_into(Source& source, AppSettings& out) {
    // The inner lambda refers to the bool inside `out`, not to the outer lambda's parameter, so it
    // stays valid while the table is used.
    const auto flag = [](bool& field) { return [&field](auto& s) { return assign(read_json_bool(s), field); }; };
    const JsonField fields[] = {
        json_field("hotkeys", [&](auto& s) { return read_hotkeys(s, out.hotkeys); }),
        json_field("startCaptureOnLaunch", flag(out.startCaptureOnLaunch)),
        json_field("launchAtLogin", flag(out.launchAtLogin)),
        json_field("startInTray", flag(out.startInTray)),
        json_field("closeToTray", flag(out.closeToTray)),
        json_field("minimizeToTray", flag(out.minimizeToTray)),
        json_field("ui", [&](auto& s) { return read_ui(s, out.ui); }),
    };
    // One hook for each kind of source. The text hook has to take the value off the reader itself,
    // or reading would go on in the middle of the member; the value hook just copies.
    JsonUnknownMembers unknown;
    unknown.from_text = [&](const std::string& key, JsonReader& reader) -> JsonStatus {
        auto value = reader.read_json_value();
        if (!value.ok()) return std::move(value).error();
        out.extras[key] = std::move(value).value();  // a key given twice: the later value wins
        return {};
    };
    unknown.from_value = [&](const std::string& key, const nlohmann::json& value) -> JsonStatus {
        out.extras[key] = value;
        return {};
    };
    // The top level is an object only; the array form is for the records inside it.
    return read_json_record(source, {"struct AppSettings", {}, false}, fields, unknown);
}

// The known members come in a fixed order and both maps iterate in key order, so equal settings
// give the same bytes each time.
JsonResult<std::string> write_app_settings(const AppSettings& s, JsonWriter::Style style) {
    std::string out;
    JsonWriter w(out, style);
    w.begin_object();
    w.key("hotkeys").begin_object();
    w.key("saveClip").string(s.hotkeys.saveClip);
    w.key("toggleRecording").string(s.hotkeys.toggleRecording);
    w.key("toggleCapture").string(s.hotkeys.toggleCapture);
    w.key("reviewBuffer").string(s.hotkeys.reviewBuffer);
    w.end_object();
    w.key("startCaptureOnLaunch").boolean(s.startCaptureOnLaunch);
    w.key("launchAtLogin").boolean(s.launchAtLogin);
    w.key("startInTray").boolean(s.startInTray);
    w.key("closeToTray").boolean(s.closeToTray);
    w.key("minimizeToTray").boolean(s.minimizeToTray);
    w.key("ui").begin_object();
    for (const auto& [name, value] : s.ui) w.key(name).string(value);
    w.end_object();
    for (const auto& [name, value] : s.extras) {
        // A kept member whose key is a known one would make the file unreadable (duplicate field).
        if (app_settings_field(name) != AppSettingsField::Other) continue;
        w.key(name).value(value);
    }
    w.end_object();
    // The chained writer calls above report nothing by themselves; a failure in one of them
    // surfaces here, before the text is handed out.
    KIVO_JSON_TRY(w.status());
    return out;
}

}  // namespace

Hotkeys default_hotkeys() { return Hotkeys{}; }

// Keep this list in step with the field table of the reader and the keys of the writer. The writer
// relies on it to leave out extras that repeat a known key; a new member missing here could be
// written twice. "UI" is Other, since the match is exact.
AppSettingsField app_settings_field(std::string_view key) {
    if (key == "hotkeys") return AppSettingsField::Hotkeys;
    if (key == "startCaptureOnLaunch") return AppSettingsField::StartCaptureOnLaunch;
    if (key == "launchAtLogin") return AppSettingsField::LaunchAtLogin;
    if (key == "startInTray") return AppSettingsField::StartInTray;
    if (key == "closeToTray") return AppSettingsField::CloseToTray;
    if (key == "minimizeToTray") return AppSettingsField::MinimizeToTray;
    if (key == "ui") return AppSettingsField::Ui;
    return AppSettingsField::Other;
}

JsonResult<AppSettings> read_app_settings(std::string_view bytes) {
    return read_json_document(bytes, [](JsonReader& reader) -> JsonResult<AppSettings> {
        AppSettings out;
        KIVO_JSON_TRY(read_app_settings_into(reader, out));
        return out;
    });
}

JsonResult<AppSettings> app_settings_from_json_value(const nlohmann::json& value) {
    AppSettings out;
    KIVO_JSON_TRY(read_app_settings_into(value, out));
    return out;
}

// Stops at the first broken limit, walking the names in byte order. The limits themselves pass: 64
// entries are accepted, 65 are not.
Status check_ui_preferences(const AppSettings& settings) {
    if (settings.ui.size() > kMaxUiPreferences)
        return AppError::invalid(fmt::format("Too many UI preferences (at most {}).", kMaxUiPreferences));
    for (const auto& [name, value] : settings.ui) {
        if (name.empty() || name.size() > kMaxUiNameBytes)
            return AppError::invalid(fmt::format("UI preference names must be 1\u2013{} bytes.", kMaxUiNameBytes));
        // The name was checked just before, so the one quoted in this message has at most 64
        // bytes.
        if (value.size() > kMaxUiValueBytes)
            return AppError::invalid(
                fmt::format("The UI preference \"{}\" is longer than {} bytes.", name, kMaxUiValueBytes));
    }
    return {};
}

JsonResult<std::string> app_settings_to_pretty_json(const AppSettings& settings) {
    return write_app_settings(settings, JsonWriter::Style::Pretty);
}

namespace {

// The same members without any white space.
JsonResult<std::string> app_settings_to_json(const AppSettings& settings) {
    return write_app_settings(settings, JsonWriter::Style::Compact);
}

}  // namespace

// The whole text exists before the file is touched, so settings that can't be written as JSON
// leave the old file as it was.
Status save_app_settings(const AppSettings& settings, const std::filesystem::path& path) {
    auto text = app_settings_to_pretty_json(settings);
    if (!text.ok()) return AppError::invalid("Invalid JSON: " + text.error().message);
    return write_atomic_with_backup(path, *text);
}

// When the settings can't be turned into text, the error object goes to the other overload, so the
// caller still gets a well-formed reply, with `ok` false.
CommandReply respond_app_settings(const AppSettings& settings) {
    auto text = app_settings_to_json(settings);
    if (!text.ok())
        return respond_app_settings(error_to_command_error(AppError::invalid("Invalid JSON: " + text.error().message)));
    return CommandReply{true, std::move(text).value()};
}

// The argument type alone marks the reply as a failure: whatever object is passed, `ok` is false.
CommandReply respond_app_settings(const nlohmann::json& command_error) {
    std::string out;
    JsonWriter w(out);
    w.value(command_error);
    return CommandReply{false, std::move(out)};
}

}  // namespace kivo
