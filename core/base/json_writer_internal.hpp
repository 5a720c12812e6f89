// What json_writer.cpp keeps to itself and its tests.
#pragma once

#include "core/base/json_writer.hpp"

namespace kivo {

// The float form of json_writer.hpp ("null" for NaN and infinities).
std::string json_float_text(double value);

// Appends the quoted, escaped text. Bytes that are not UTF-8 are replaced by U+FFFD so the
// output stays valid JSON (texts of the program's records are UTF-8; this only guards).
void append_json_string(std::string& out, std::string_view text);

}  // namespace kivo
