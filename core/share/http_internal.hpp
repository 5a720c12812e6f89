// What http.cpp keeps to itself and its tests.
#pragma once

#include "core/share/http.hpp"

namespace kivo {

// The Http error of a libcurl result code, from our own table.
AppError http_error_to_app_error(int curl_code);
// The cause of a libcurl result code, with the system's error number of a failed connect.
TransportCause transport_cause(int curl_code, long os_errno);
// The string at "/error/code" of a JSON body.
std::optional<std::string> error_code_from_body(std::string_view text);
// The non-empty string at "/error/message", or at "/message" when "/error/message" does not
// exist.
std::optional<std::string> message_field_from_body(std::string_view text);
// The message field, else the trimmed text's last 500 bytes, else "Request failed.".
std::string error_message_from_body(std::string_view text);

}  // namespace kivo
