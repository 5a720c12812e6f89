// What http.cpp keeps to itself and its tests.
#pragma once

#include "core/share/http.hpp"

namespace kivo {

// The string at "/error/code" of a JSON body.
std::optional<std::string> error_code_from_body(std::string_view text);
// "/error/message", else "/message", else the trimmed text's last 500 bytes, else "Request failed.".
std::string error_message_from_body(std::string_view text);

}  // namespace kivo
