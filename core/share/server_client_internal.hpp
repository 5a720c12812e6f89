// What the sharing server's client files (server_client.cpp, account.cpp) share with each other and
// their tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/share/server_client.hpp"

namespace kivo {

// The five lines "KIVO-SIG-V1", METHOD, path and query, timestamp, hex SHA-256 of the body.
std::string canonical_request_string(std::string_view method, std::string_view path_and_query,
                                     std::string_view timestamp, std::string_view body);

// The member at a path of keys in an answer, or null where one is missing or not an object.
const nlohmann::json* member_at(const nlohmann::json& value, std::initializer_list<const char*> keys);
// The text at a path of keys, when it is a string.
std::optional<std::string> text_at(const nlohmann::json& value, std::initializer_list<const char*> keys);

}  // namespace kivo
