/*
 * Turns the JSON values of a command's arguments into C++ types. The empty ArgType<T> tag picks
 * the read_arg overload, which passes the value to a shared JSON reader and adds the checks that
 * reader lacks. A wrong value comes back as a JsonError rather than an exception, and list readers
 * give up at the first bad element without returning a partial list. declares_key is separate: it
 * looks a name up in a space-separated list of keys.
 */
#include "apps/desktop/commands/args.hpp"

#include "core/base/json_reader.hpp"
#include "core/settings/app_settings.hpp"
#include "core/settings/settings.hpp"
#include "core/share/uploader.hpp"

namespace kivo::commands {

namespace {

// Reads a list of [track, level] pairs: [[0, 80], [2, 100]] becomes (0, 80) and (2, 100). Order is
// kept, and a track named twice stays twice, so the caller has to deal with duplicates.
template <class T>
JsonResult<std::vector<std::pair<std::uint32_t, T>>> read_track_pairs(const nlohmann::json& value) {
    std::vector<std::pair<std::uint32_t, T>> out;
    KIVO_JSON_TRY(read_json_list(value, [&](const nlohmann::json& element) -> JsonStatus {
        if (!element.is_array()) return JsonError{"invalid type: expected a tuple of size 2", {}, {}};
        // The size is checked before elements 0 and 1 are read, since indexing past the end of a
        // const JSON array is undefined.
        if (element.size() != 2)
            return JsonError{fmt::format("invalid length {}, expected a tuple of size 2", element.size()), {}, {}};
        auto track = read_json_u32(element[0]);
        if (!track.ok()) return std::move(track).error();
        // The tag for T brings in that type's own limits, so a std::uint8_t level of 256 is
        // refused here too.
        auto level = read_arg(element[1], ArgType<T>{});
        if (!level.ok()) return std::move(level).error();
        out.emplace_back(track.value(), level.value());
        return {};
    }));
    return out;
}

}  // namespace

JsonResult<std::string> read_arg(const nlohmann::json& value, ArgType<std::string>) { return read_json_string(value); }
JsonResult<bool> read_arg(const nlohmann::json& value, ArgType<bool>) { return read_json_bool(value); }
JsonResult<std::uint32_t> read_arg(const nlohmann::json& value, ArgType<std::uint32_t>) { return read_json_u32(value); }
JsonResult<std::uint64_t> read_arg(const nlohmann::json& value, ArgType<std::uint64_t>) { return read_json_u64(value); }
JsonResult<double> read_arg(const nlohmann::json& value, ArgType<double>) { return read_json_f64(value); }
JsonResult<std::vector<std::string>> read_arg(const nlohmann::json& value, ArgType<std::vector<std::string>>) {
    return read_json_string_list(value);
}

JsonResult<std::uint8_t> read_arg(const nlohmann::json& value, ArgType<std::uint8_t>) {
    auto read = read_json_u32(value);
    if (!read.ok()) return std::move(read).error();
    const std::uint32_t wide = read.value();
    // Checked on the wide value, because the cast alone would wrap: 256 would become 0 and 300
    // would become 44.
    if (wide > 255) return JsonError{fmt::format("invalid value: integer `{}`, expected u8", wide), {}, {}};
    return static_cast<std::uint8_t>(wide);
}

JsonResult<float> read_arg(const nlohmann::json& value, ArgType<float>) {
    auto read = read_json_f64(value);
    if (!read.ok()) return std::move(read).error();
    // Narrowing rounds to what a float can hold, so 0.1 does not keep its double precision.
    return static_cast<float>(read.value());
}

JsonResult<std::vector<std::uint32_t>> read_arg(const nlohmann::json& value, ArgType<std::vector<std::uint32_t>>) {
    std::vector<std::uint32_t> out;
    KIVO_JSON_TRY(read_json_list(value, [&](const nlohmann::json& element) -> JsonStatus {
        auto index = read_json_u32(element);
        if (!index.ok()) return std::move(index).error();
        out.push_back(index.value());
        return {};
    }));
    return out;
}

JsonResult<std::vector<std::pair<std::uint32_t, std::uint8_t>>> read_arg(
    const nlohmann::json& value, ArgType<std::vector<std::pair<std::uint32_t, std::uint8_t>>>) {
    return read_track_pairs<std::uint8_t>(value);
}

JsonResult<std::vector<std::pair<std::uint32_t, float>>> read_arg(
    const nlohmann::json& value, ArgType<std::vector<std::pair<std::uint32_t, float>>>) {
    return read_track_pairs<float>(value);
}

JsonResult<Settings> read_arg(const nlohmann::json& value, ArgType<Settings>) {
    return settings_from_json_value(value);
}

JsonResult<AppSettings> read_arg(const nlohmann::json& value, ArgType<AppSettings>) {
    return app_settings_from_json_value(value);
}

JsonResult<UploadMeta> read_arg(const nlohmann::json& value, ArgType<UploadMeta>) {
    UploadMeta meta;
    JsonStatus status = read_upload_meta(value, meta);
    // The reader fills `meta` in place, so on failure a partly filled record is dropped and only
    // the error goes out.
    if (!status.ok()) return std::move(status).error();
    return meta;
}

JsonResult<nlohmann::json> read_arg(const nlohmann::json& value, ArgType<nlohmann::json>) { return value; }

// Compares whole words: with "targetId theme", "theme" is found but "target" is not. An empty key
// is refused first, as it would otherwise match the gap between two spaces in a row.
bool declares_key(std::string_view keys, std::string_view key) {
    if (key.empty()) return false;
    while (!keys.empty()) {
        const std::size_t space = keys.find(' ');
        // With no space left, find gives npos and substr takes the rest, so the last word is
        // compared before the loop ends.
        if (keys.substr(0, space) == key) return true;
        if (space == std::string_view::npos) break;
        keys.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace kivo::commands
