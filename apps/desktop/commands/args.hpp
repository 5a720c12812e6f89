// Decoding a command's arguments from the page's payload: one JSON object whose keys are the
// arguments. A key is looked up exactly; a missing key and null both make an optional argument
// absent; a required one that is missing fails with "command {} missing required key {}", and
// null fails as a value of the wrong type. A raw byte payload has no keys at all. Every failure is
// the text "invalid args `{key}` for command `{command}`: {why}", which the command answers as a
// plain string before it does any work. Each argument is read by its type,
// `args.required<std::string>("id")` or `args.optional<std::uint32_t>("seconds")`, through the
// `read_arg` overload of that type below. A command reads only the keys its table row declares
// (`Invocation::arg_keys`): reading any other key fails with "...: the command does not take this
// key", so a body and its row (and through the row, the page) cannot drift apart unseen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/app/invocation.hpp"
#include "core/base/json_result.hpp"

namespace kivo {
struct AppSettings;
struct Settings;
struct UploadMeta;
}  // namespace kivo

namespace kivo::commands {

// A decoded argument, or the full failure text.
template <class T>
using Decoded = JsonResult<T>;

// The argument readers, one per type a command takes: `read_arg(value, ArgType<T>{})` turns a
// key's JSON value into a T with the core's messages ("invalid type: ..., expected a string").
template <class T>
struct ArgType {};

JsonResult<std::string> read_arg(const nlohmann::json& value, ArgType<std::string>);
JsonResult<bool> read_arg(const nlohmann::json& value, ArgType<bool>);
JsonResult<std::uint32_t> read_arg(const nlohmann::json& value, ArgType<std::uint32_t>);
JsonResult<std::uint64_t> read_arg(const nlohmann::json& value, ArgType<std::uint64_t>);
JsonResult<double> read_arg(const nlohmann::json& value, ArgType<double>);
JsonResult<std::vector<std::string>> read_arg(const nlohmann::json& value, ArgType<std::vector<std::string>>);
// An integer of 0..255 ("invalid value: integer `300`, expected u8").
JsonResult<std::uint8_t> read_arg(const nlohmann::json& value, ArgType<std::uint8_t>);
// A number, narrowed.
JsonResult<float> read_arg(const nlohmann::json& value, ArgType<float>);
// A list of track indexes.
JsonResult<std::vector<std::uint32_t>> read_arg(const nlohmann::json& value, ArgType<std::vector<std::uint32_t>>);
// Lists of [track index, value] pairs: a denoise level or a gain per track.
JsonResult<std::vector<std::pair<std::uint32_t, std::uint8_t>>> read_arg(
    const nlohmann::json& value, ArgType<std::vector<std::pair<std::uint32_t, std::uint8_t>>>);
JsonResult<std::vector<std::pair<std::uint32_t, float>>> read_arg(
    const nlohmann::json& value, ArgType<std::vector<std::pair<std::uint32_t, float>>>);
// The records, with their own readers' messages.
JsonResult<Settings> read_arg(const nlohmann::json& value, ArgType<Settings>);
JsonResult<AppSettings> read_arg(const nlohmann::json& value, ArgType<AppSettings>);
JsonResult<UploadMeta> read_arg(const nlohmann::json& value, ArgType<UploadMeta>);
// Any JSON value, as sent.
JsonResult<nlohmann::json> read_arg(const nlohmann::json& value, ArgType<nlohmann::json>);

// Whether `keys` (names separated by spaces, as a table row declares them) holds `key`.
bool declares_key(std::string_view keys, std::string_view key);

class Args {
public:
    explicit Args(const shell::Invocation& call)
        : command_(call.name), payload_(call.payload), declared_(call.arg_keys) {}

    template <class T>
    Decoded<T> required(std::string_view key) const {
        if (auto undeclared = undeclared_failure(key)) return *undeclared;
        if (auto bytes = bytes_failure(key)) return *bytes;
        const nlohmann::json* value = find(key);
        if (!value) return failure(key, fmt::format("command {} missing required key {}", command_, key));
        auto read_value = read_arg(*value, ArgType<T>{});
        if (!read_value.ok()) return failure(key, read_value.error().message);
        return std::move(read_value).value();
    }

    template <class T>
    Decoded<std::optional<T>> optional(std::string_view key) const {
        if (auto undeclared = undeclared_failure(key)) return *undeclared;
        if (auto bytes = bytes_failure(key)) return *bytes;
        const nlohmann::json* value = find(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto read_value = read_arg(*value, ArgType<T>{});
        if (!read_value.ok()) return failure(key, read_value.error().message);
        return std::optional<T>(std::move(read_value).value());
    }

    std::string_view command() const { return command_; }

private:
    const nlohmann::json* find(std::string_view key) const {
        const auto* json = std::get_if<nlohmann::json>(&payload_);
        if (!json || !json->is_object()) return nullptr;
        auto it = json->find(key);
        return it == json->end() ? nullptr : &*it;
    }
    std::optional<JsonError> undeclared_failure(std::string_view key) const {
        if (declares_key(declared_, key)) return std::nullopt;
        return failure(key, "the command does not take this key");
    }
    std::optional<JsonError> bytes_failure(std::string_view key) const {
        if (!std::holds_alternative<shell::BytesPayload>(payload_)) return std::nullopt;
        return failure(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        command_, key));
    }
    JsonError failure(std::string_view key, std::string_view why) const {
        return JsonError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why), {}, {}};
    }

    std::string_view command_;
    const shell::Payload& payload_;
    std::string_view declared_;
};

}  // namespace kivo::commands

// Binds a decoded argument to `var`, or answers its failure text and leaves the command.
#define KIVO_ARG(var, expr)                                                   \
    auto var##_decoded_ = (expr);                                             \
    if (!var##_decoded_.ok()) {                                               \
        call.responder.error_text(std::move(var##_decoded_).error().message); \
        return;                                                               \
    }                                                                         \
    auto var = std::move(var##_decoded_).value()
