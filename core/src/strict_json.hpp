// Strict reading of records from JSON text: duplicate members refused, types exact, missing members
// errors unless the record gives a default, one error rejects the whole text. Internal to the core;
// errors travel as StrictJsonFailure inside and leave as JsonError.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo/error.hpp"

namespace kivo::strict_json {

struct Failure {
    JsonError error;
};

[[noreturn]] inline void fail(std::string message, std::optional<std::uint64_t> line = std::nullopt,
                              std::optional<std::uint64_t> column = std::nullopt) {
    throw Failure{JsonError{std::move(message), line, column}};
}

inline constexpr int kMaxDepth = 128;

// Parses one JSON value followed by nothing but white space; a leading byte-order mark is skipped.
inline nlohmann::json parse(std::string_view text) {
    // Deep nesting would exhaust the stack of the recursive parser: refuse it before parsing.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) fail("recursion limit exceeded");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    std::vector<std::set<std::string>> keys;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start: keys.emplace_back(); break;
            case E::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case E::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
                    fail(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
                break;
            default: break;
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const nlohmann::json::parse_error& error) {
        // Turn the byte offset into a one-based line and column.
        std::uint64_t line = 1, column = 0;
        const std::size_t end = std::min<std::size_t>(error.byte, text.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        std::string_view message = error.what();
        if (const auto colon = message.rfind(": "); colon != std::string_view::npos) message.remove_prefix(colon + 2);
        fail(std::string(message), line, std::max<std::uint64_t>(column, 1));
    }
}

inline std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", value.get<std::string>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

[[noreturn]] inline void invalid_type(const nlohmann::json& value, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

inline std::string read_string(const nlohmann::json& value) {
    if (!value.is_string()) invalid_type(value, "a string");
    return value.get<std::string>();
}

inline bool read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) invalid_type(value, "a boolean");
    return value.get<bool>();
}

inline double read_f64(const nlohmann::json& value) {
    if (!value.is_number()) invalid_type(value, "f64");
    return value.get<double>();
}

template <class T>
T read_unsigned(const nlohmann::json& value, std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max()) fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), name));
    invalid_type(value, name);
}

// A unit variant: the case-sensitive string, or an object holding that one key with a null value.
inline std::string read_variant_name(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
    invalid_type(value, "unit variant");
}

// Reads the members of a record given as an object (by name) or as an array (in field order).
class Record {
public:
    Record(const nlohmann::json& value, std::string_view name, std::vector<std::string_view> fields)
        : value_(value), name_(name), fields_(std::move(fields)) {
        if (!value.is_object() && !value.is_array()) invalid_type(value, fmt::format("struct {}", name));
        if (value.is_array() && value.size() > fields_.size())
            fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }

    // The member, or none when it is absent.
    const nlohmann::json* find(std::string_view field) const {
        if (value_.is_object()) {
            const auto it = value_.find(std::string(field));
            return it == value_.end() ? nullptr : &*it;
        }
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i] == field) return i < value_.size() ? &value_[i] : nullptr;
        return nullptr;
    }

    const nlohmann::json& require(std::string_view field) const {
        if (const auto* member = find(field)) return *member;
        if (value_.is_array())
            fail(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), name_,
                             fields_.size()));
        fail(fmt::format("missing field `{}`", field));
    }

private:
    const nlohmann::json& value_;
    std::string_view name_;
    std::vector<std::string_view> fields_;
};

}  // namespace kivo::strict_json
