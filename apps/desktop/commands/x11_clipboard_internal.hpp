// What x11_clipboard.cpp keeps to itself and its tests.
#pragma once

#include "apps/desktop/commands/x11_clipboard.hpp"

namespace kivo::commands {

// "file://" and the path's bytes, every byte outside the plain URI characters percent-encoded.
std::string file_uri(const std::string& path);

}  // namespace kivo::commands
