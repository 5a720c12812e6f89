// What server_client.cpp keeps to itself and its tests.
#pragma once

#include "core/share/server_client.hpp"

namespace kivo {

// The five lines "KIVO-SIG-V1", METHOD, path and query, timestamp, hex SHA-256 of the body.
std::string canonical_request_string(std::string_view method, std::string_view path_and_query,
                                     std::string_view timestamp, std::string_view body);

}  // namespace kivo
