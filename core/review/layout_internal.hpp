// What layout.cpp keeps to itself and its tests.
#pragma once

#include "core/review/layout.hpp"

namespace kivo {

// The compact JSON form: {"displays":[{"id":..,"name":..}],"separate":false,"tiles":[[x,y,w,h]]}.
// Invalid "Invalid JSON: {}" when it cannot be written.
Result<std::string> layout_to_json(const Layout& layout);

// The layout of a snapshot as its readers use it: the default layout (no displays, not separate,
// no tiles) when the file is missing, unreadable or not a layout.
Layout load_layout(const std::filesystem::path& path);

}  // namespace kivo
