/*
 * Builds the default settings, with a library folder worked out from the user's environment, and
 * reads settings and their nested records from JSON. Each record reader is a template over its
 * source, so text behind a JsonReader and a parsed value share one field table; the functions at
 * the end choose the source type. Whole settings start from default_settings and are then
 * overwritten member by member, while nested records start from the initial values of their own
 * type. The first error ends the reading and is returned in place of the partly filled record.
 */
#include "core/settings/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include "core/base/fsutil.hpp"
#include "core/base/text.hpp"
#include "core/settings/settings_internal.hpp"

namespace kivo {

// The lambda spells out its reference return type; without it the string would be copied and the
// returned reference would dangle. The reference points into the active alternative, so it ends
// when `target` is given another one.
const std::string& TargetConfig::id() const {
    return std::visit([](const auto& t) -> const std::string& { return t.id; }, target);
}

// Has the same lifetime rule as id(), and needs every alternative of `target` to have a `label`
// string.
const std::string& TargetConfig::label() const {
    return std::visit([](const auto& t) -> const std::string& { return t.label; }, target);
}

// The position in the variant doubles as the index into the name table, so both must keep the same
// order; read_target_from depends on that order too.
std::string_view TargetConfig::kind() const { return kTargetKindNames[target.index()]; }

// ---- Default library folder ----------------------------------------------------------------

namespace {

// A non-empty HOME wins; otherwise the password database is asked for the real user id. Gives none
// when neither names a folder.
std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    // sysconf answers -1 when the system states no size, hence the starting size of 16384 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE says that the buffer was too small for the entry. From 16384 bytes, six doublings
    // reach 1048576, where one last call is made and the loop gives up even if it fails again.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // `found` stays null both on an error and when the user has no entry. `pw_dir` points into
    // `buffer`, so the path has to be copied out before returning.
    if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

// Strips spaces and tabs only, and returns a view into the caller's text, so that text must
// outlive the result.
std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of one XDG_<NAME>_DIR line of user-dirs.dirs, as xdg-user-dirs-update writes them:
// "$HOME/relative" or "/absolute" in double quotes, with shell backslash escapes.
std::optional<std::filesystem::path> xdg_user_dir(const std::filesystem::path& home, std::string_view name) {
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask. Testing the
    // first character for '/' turns down an empty value as well.
    const char* config_env = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path config =
        config_env && *config_env == '/' ? std::filesystem::path(config_env) : home / ".config";
    const auto content = read_file(config / "user-dirs.dirs");
    // An unreadable file counts as no entry, which lets default_library_dir fall back to the home
    // folder.
    if (!content.ok()) return std::nullopt;
    std::string_view rest = *content;
    const std::string wanted = "XDG_" + std::string(name) + "_DIR";
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        // The last line may lack its line feed. The npos case needs its own branch: npos + 1 wraps
        // to 0, and the same line would come round forever.
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The whole left side must match, so a commented line such as "# XDG_VIDEOS_DIR=..." is
        // passed over.
        if (trim_blank(line.substr(0, eq)) != wanted) continue;
        std::string_view value = trim_blank(line.substr(eq + 1));
        // The length test comes first for a value that is a single quote character: it would pass
        // as both opening and closing quote, and size() - 2 would wrap.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        bool relative = false;
        if (value == "$HOME/") continue;  // a disabled folder points at the home folder
        // The slash goes along with the prefix: "$HOME/Videos" becomes "Videos". Were it left,
        // joining home with "/Videos" would drop the home part, because an absolute right side
        // replaces the left. A bare "$HOME" matches neither branch and is skipped.
        if (value.substr(0, 6) == "$HOME/") {
            value.remove_prefix(6);
            relative = true;
        } else if (value.substr(0, 1) != "/") {
            continue;
        }
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\') {
                if (i + 1 < value.size()) unescaped.push_back(value[++i]);
            } else {
                unescaped.push_back(value[i]);
            }
        }
        // The first usable line decides; lines turned down above let the search go on.
        return relative ? home / unescaped : std::filesystem::path(unescaped);
    }
    return std::nullopt;
}

}  // namespace

// Tries the videos folder, then the home folder, then the current one, and appends "Kivo" to it.
// With home /home/user and "$HOME/Videos" configured the answer is /home/user/Videos/Kivo; with no
// entry it is /home/user/Kivo, and with no home ./Kivo. This only forms the path and creates no
// folder.
std::filesystem::path default_library_dir() {
    const auto home = home_dir();
    std::optional<std::filesystem::path> base;
    if (home) base = xdg_user_dir(*home, "VIDEOS");
    if (!base) base = home;
    if (!base) base = std::filesystem::path(".");
    return *base / "Kivo";
}

// The library folder is the one default that depends on the environment, so it is worked out on
// each call; the rest are the initial values of Settings.
Settings default_settings() {
    Settings settings;
    settings.libraryDir = default_library_dir();
    return settings;
}

// An empty optional stands for automatic choice: "", "  " and "AUTO" all give none, while " h264 "
// gives "h264". The name is not compared with any list of encoders here.
std::optional<std::string> read_encoder_setting(std::string_view value) {
    const std::string_view trimmed = trim_unicode(value);
    if (trimmed.empty() || iequals_ascii(trimmed, "auto")) return std::nullopt;
    return std::string(trimmed);
}

// ---- Readers, shared by the text and the value side ----------------------------------------

namespace {

// Handed to the string reader for path members, as the wording of what was expected there.
constexpr std::string_view kPathExpected = "path string";

// Members missing from the JSON keep what `out` holds. Enum members go through their name tables,
// so the JSON carries names, not numbers.
template <class Source>
JsonStatus read_auto_capture_into(Source& source, AutoCapture& out) {
    const JsonField fields[] = {
        json_field("enabled", [&](auto& s) { return assign(read_json_bool(s), out.enabled); }),
        json_field("steamGames", [&](auto& s) { return assign(read_json_bool(s), out.steamGames); }),
        json_field("chosenApps", [&](auto& s) { return assign(read_json_bool(s), out.chosenApps); }),
        json_field("apps", [&](auto& s) { return assign(read_json_string_list(s), out.apps); }),
        json_field("fullscreenGames", [&](auto& s) { return assign(read_json_bool(s), out.fullscreenGames); }),
        json_field("stopWhenClosed", [&](auto& s) { return assign(read_json_bool(s), out.stopWhenClosed); }),
        json_field("stopDelaySeconds", [&](auto& s) { return assign(read_json_u32(s), out.stopDelaySeconds); }),
        json_field("reviewWhenClosed", [&](auto& s) { return assign(read_json_bool(s), out.reviewWhenClosed); }),
        json_field("capture",
                   [&](auto& s) {
                       return assign(read_json_enum<AutoCaptureTarget>(s, kAutoCaptureTargetNames), out.capture);
                   }),
        json_field(
            "sound",
            [&](auto& s) { return assign(read_json_enum<AutoCaptureSound>(s, kAutoCaptureSoundNames), out.sound); }),
        json_field("microphone",
                   [&](auto& s) {
                       return assign(read_json_enum<AutoCaptureMicrophone>(s, kAutoCaptureMicrophoneNames),
                                     out.microphone);
                   }),
    };
    return read_json_record(source, {"struct AutoCapture"}, fields);
}

// Starts from a fresh AutoCapture, so the "autoCapture" member of the settings is replaced as a
// whole: what the object leaves out gets AutoCapture's initial values, not those set earlier.
template <class Source>
JsonResult<AutoCapture> read_auto_capture_from(Source& source) {
    AutoCapture out;
    KIVO_JSON_TRY(read_auto_capture_into(source, out));
    return out;
}

// Missing members keep WindowChoice's initial values; nothing here checks that the choice names a
// window.
template <class Source>
JsonResult<WindowChoice> read_window_record(Source& source) {
    WindowChoice out;
    const JsonField fields[] = {
        json_field("id", [&](auto& s) { return assign(read_json_string(s), out.id); }),
        json_field("exe", [&](auto& s) { return assign(read_json_string(s), out.exe); }),
        json_field("title", [&](auto& s) { return assign(read_json_string(s), out.title); }),
        json_field("name", [&](auto& s) { return assign(read_json_string(s), out.name); }),
    };
    KIVO_JSON_TRY(read_json_record(source, {"struct WindowChoice"}, fields));
    return out;
}

// The position is signed and the size unsigned: -1920 is a valid `x`, for an area left of the
// origin, but not a valid `width`. Whether the area fits a display is not checked here.
template <class Source>
JsonResult<CaptureArea> read_area_record(Source& source) {
    CaptureArea out;
    const JsonField fields[] = {
        json_field("desktop", [&](auto& s) { return assign(read_json_bool(s), out.desktop); }),
        json_field("displayId", [&](auto& s) { return assign(read_json_string(s), out.displayId); }),
        json_field("x", [&](auto& s) { return assign(read_json_i32(s), out.x); }),
        json_field("y", [&](auto& s) { return assign(read_json_i32(s), out.y); }),
        json_field("width", [&](auto& s) { return assign(read_json_u32(s), out.width); }),
        json_field("height", [&](auto& s) { return assign(read_json_u32(s), out.height); }),
    };
    KIVO_JSON_TRY(read_json_record(source, {"struct CaptureArea"}, fields));
    return out;
}

// Works in two steps, because the fields to expect depend on "kind". First read_json_tagged
// settles the kind and holds the other members, then the table of that kind is applied to what was
// held.
template <class Source>
JsonResult<TargetConfig> read_target_from(Source& source) {
    auto tagged = read_json_tagged(source, {"kind", kTargetKindNames, "internally tagged enum TargetConfig"});
    if (!tagged.ok()) return std::move(tagged).error();
    const auto text = [](std::string& field) {
        return [&field](auto& s) { return assign(read_json_string(s), field); };
    };
    // `variant` is the position in kTargetKindNames. Anything but 0 is read as S3 below, so a
    // further kind needs its own branch before that.
    if (tagged->variant == 0) {
        TargetConfig::Kivo out;
        const JsonField fields[] = {
            json_field("id", text(out.id), true),
            json_field("label", text(out.label), true),
            json_field("baseUrl", text(out.baseUrl), true),
        };
        KIVO_JSON_TRY(
            read_json_held_record(tagged->members, "struct variant TargetConfig::Kivo with 3 elements", fields));
        return TargetConfig{out};
    }
    // `prefix` and `pathStyle` are the two entries without the trailing `true`; S3's initial
    // values stand for them when they are absent.
    TargetConfig::S3 out;
    const JsonField fields[] = {
        json_field("id", text(out.id), true),
        json_field("label", text(out.label), true),
        json_field("endpoint", text(out.endpoint), true),
        json_field("region", text(out.region), true),
        json_field("bucket", text(out.bucket), true),
        json_field("accessKey", text(out.accessKey), true),
        json_field("publicBaseUrl", text(out.publicBaseUrl), true),
        json_field("prefix", text(out.prefix)),
        json_field("pathStyle", [&](auto& s) { return assign(read_json_bool(s), out.pathStyle); }),
    };
    // The element count is plain text inside the message, so it has to be changed by hand along
    // with the table, here and in the branch above.
    KIVO_JSON_TRY(read_json_held_record(tagged->members, "struct variant TargetConfig::S3 with 9 elements", fields));
    return TargetConfig{out};
}

// Appends to `out` without clearing it. Element is a mutable reference for a JsonReader, since
// reading moves it forward, and a const one for a parsed value. Source is deduced as const there,
// which is why the const is removed before comparing.
template <class Source>
JsonStatus read_targets(Source& source, std::vector<TargetConfig>& out) {
    using Element =
        std::conditional_t<std::is_same_v<std::remove_const_t<Source>, JsonReader>, JsonReader&, const nlohmann::json&>;
    // The new slot is made whether or not its element can be read, so after an error the list may
    // end in a target with initial values; the callers then drop the whole record.
    return read_json_list(source, std::function<JsonStatus(Element)>([&](Element element) {
                              return assign(read_target_from(element), out.emplace_back());
                          }));
}

// Expects `out` to hold the defaults already and overwrites only the members that are present.
// Numbers are checked for their type here, not against the ranges the recorder can use.
template <class Source>
JsonStatus read_settings_into(Source& source, Settings& out) {
    // Three layers: the outer lambda binds the field, the middle one is run by the record reader
    // with its source, and the innermost reads the string when there is one.
    const auto optional_text = [](std::optional<std::string>& field) {
        return [&field](auto& s) {
            return assign(read_json_optional(s, [](auto& x) { return read_json_string(x); }), field);
        };
    };
    const JsonField fields[] = {
        json_field("ffmpegPath",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& x) { return read_json_string(x, kPathExpected); }),
                                     out.ffmpegPath);
                   }),
        json_field("libraryDir", [&](auto& s) { return assign(read_json_string(s, kPathExpected), out.libraryDir); }),
        json_field("displayId", optional_text(out.displayId)),
        json_field("displayIds", [&](auto& s) { return assign(read_json_string_list(s), out.displayIds); }),
        json_field("multiDisplayOutput",
                   [&](auto& s) {
                       return assign(read_json_enum<MultiDisplayOutput>(s, kMultiDisplayOutputNames),
                                     out.multiDisplayOutput);
                   }),
        json_field("fps", [&](auto& s) { return assign(read_json_u32(s), out.fps); }),
        json_field("maxHeight",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& x) { return read_json_u32(x); }), out.maxHeight);
                   }),
        json_field("quality", [&](auto& s) { return assign(read_json_enum<Quality>(s, kQualityNames), out.quality); }),
        json_field("encoder",
                   [&](auto& s) -> JsonStatus {
                       auto text = read_json_string(s);
                       if (!text.ok()) return std::move(text).error();
                       // The text passes through read_encoder_setting, so "auto" is stored as no
                       // encoder and later code needn't compare names.
                       out.encoder = read_encoder_setting(*text);
                       return {};
                   }),
        json_field("bufferSeconds", [&](auto& s) { return assign(read_json_u32(s), out.bufferSeconds); }),
        json_field(
            "bufferStorage",
            [&](auto& s) { return assign(read_json_enum<BufferStorage>(s, kBufferStorageNames), out.bufferStorage); }),
        json_field("clipSeconds", [&](auto& s) { return assign(read_json_u32(s), out.clipSeconds); }),
        json_field("systemAudio", [&](auto& s) { return assign(read_json_bool(s), out.systemAudio); }),
        json_field("systemAudioDevice", optional_text(out.systemAudioDevice)),
        json_field("audioSource",
                   [&](auto& s) { return assign(read_json_enum<AudioSource>(s, kAudioSourceNames), out.audioSource); }),
        json_field("audioApps", [&](auto& s) { return assign(read_json_string_list(s), out.audioApps); }),
        json_field("audioAppTracks", [&](auto& s) { return assign(read_json_bool(s), out.audioAppTracks); }),
        json_field("microphone", optional_text(out.microphone)),
        json_field("recordingPartMinutes", [&](auto& s) { return assign(read_json_u32(s), out.recordingPartMinutes); }),
        json_field("targets",
                   [&](auto& s) {
                       // read_targets appends, so without this the targets already in `out` would
                       // stay in front of the ones just read.
                       out.targets.clear();
                       return read_targets(s, out.targets);
                   }),
        json_field("autoCapture", [&](auto& s) { return assign(read_auto_capture_from(s), out.autoCapture); }),
        json_field(
            "captureSource",
            [&](auto& s) { return assign(read_json_enum<CaptureSource>(s, kCaptureSourceNames), out.captureSource); }),
        json_field("captureWindow",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& x) { return read_window_record(x); }),
                                     out.captureWindow);
                   }),
        json_field("captureArea",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& x) { return read_area_record(x); }),
                                     out.captureArea);
                   }),
    };
    return read_json_record(source, {"struct Settings"}, fields);
}

}  // namespace

// The defaults go in before reading, so {"fps":30} gives the default settings with only `fps`
// changed, and {} gives the defaults themselves.
JsonResult<Settings> parse_settings_json(std::string_view bytes) {
    return read_json_document(bytes, [](JsonReader& reader) -> JsonResult<Settings> {
        Settings out = default_settings();
        KIVO_JSON_TRY(read_settings_into(reader, out));
        return out;
    });
}

// Starts from the same defaults as the text form, so members left out of the value go back to
// their defaults rather than to the settings now in use.
JsonResult<Settings> settings_from_json_value(const nlohmann::json& value) {
    Settings out = default_settings();
    KIVO_JSON_TRY(read_settings_into(value, out));
    return out;
}

// Works on a reader the caller already holds, with no read_json_document around it, so the caller
// can go on with the same reader afterwards.
JsonResult<AutoCapture> read_auto_capture(JsonReader& reader) { return read_auto_capture_from(reader); }

JsonResult<std::optional<WindowChoice>> read_window_choice(JsonReader& reader) {
    return read_json_optional(reader, [](JsonReader& r) { return read_window_record(r); });
}

JsonResult<std::optional<CaptureArea>> read_capture_area(JsonReader& reader) {
    return read_json_optional(reader, [](JsonReader& r) { return read_area_record(r); });
}

JsonResult<AutoCapture> auto_capture_from_json_value(const nlohmann::json& value) {
    return read_auto_capture_from(value);
}

// The optional wrapper separates no choice at all from a WindowChoice whose members all have their
// initial values.
JsonResult<std::optional<WindowChoice>> window_choice_from_json_value(const nlohmann::json& value) {
    return read_json_optional(value, [](const nlohmann::json& v) { return read_window_record(v); });
}

JsonResult<std::optional<CaptureArea>> capture_area_from_json_value(const nlohmann::json& value) {
    return read_json_optional(value, [](const nlohmann::json& v) { return read_area_record(v); });
}

// Runs the same two steps as an element of the "targets" list, so a single target follows the same
// rules as one inside the settings.
JsonResult<TargetConfig> target_config_from_json_value(const nlohmann::json& value) { return read_target_from(value); }

}  // namespace kivo
