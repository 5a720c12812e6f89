// Decoding a command's arguments from the page's payload: one JSON object whose keys are the
// arguments. A key is looked up exactly; a missing key and null both make an optional argument
// absent; a required one that is missing fails with "command {} missing required key {}", and
// null fails as a value of the wrong type. A raw byte payload has no keys at all. Every failure is
// the text "invalid args `{key}` for command `{command}`: {why}", which the command answers as a
// plain string before it does any work.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/app/invocation.hpp"
#include "core/base/json_reader.hpp"

namespace kivo::commands {

// A decoded argument, or the full failure text.
template <class T>
using Decoded = JsonResult<T>;

class Args {
public:
    Args(std::string_view command, const shell::Payload& payload) : command_(command), payload_(payload) {}

    // `read` turns the key's JSON value into the argument (the core's value readers:
    // read_json_u32, read_json_string, settings_from_json_value, ...).
    template <class Read>
    auto required(std::string_view key, Read&& read) const -> Decoded<std::decay_t<decltype(*read(nlohmann::json()))>> {
        if (auto bytes = bytes_failure(key)) return *bytes;
        const nlohmann::json* value = find(key);
        if (!value) return failure(key, fmt::format("command {} missing required key {}", command_, key));
        auto read_value = read(*value);
        if (!read_value.ok()) return failure(key, read_value.error().message);
        return std::move(read_value).value();
    }

    template <class Read>
    auto optional(std::string_view key, Read&& read) const
        -> Decoded<std::optional<std::decay_t<decltype(*read(nlohmann::json()))>>> {
        using T = std::decay_t<decltype(*read(nlohmann::json()))>;
        if (auto bytes = bytes_failure(key)) return *bytes;
        const nlohmann::json* value = find(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto read_value = read(*value);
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
};

// Value readers for argument types the core has no reader for.
inline JsonResult<std::string> read_text_arg(const nlohmann::json& value) { return read_json_string(value); }
inline JsonResult<std::uint32_t> read_u32_arg(const nlohmann::json& value) { return read_json_u32(value); }
inline JsonResult<std::vector<std::string>> read_text_list_arg(const nlohmann::json& value) {
    return read_json_string_list(value);
}

}  // namespace kivo::commands

// Binds a decoded argument to `var`, or answers its failure text and leaves the command.
#define KIVO_ARG(var, expr)                                                   \
    auto var##_decoded_ = (expr);                                             \
    if (!var##_decoded_.ok()) {                                               \
        call.responder.error_text(std::move(var##_decoded_).error().message); \
        return;                                                               \
    }                                                                         \
    auto var = std::move(var##_decoded_).value()
