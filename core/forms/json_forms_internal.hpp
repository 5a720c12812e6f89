// What json_forms.cpp keeps to itself and its tests.
#pragma once

#include "core/forms/json_forms.hpp"

namespace kivo {

// An array of items in list order (the library list answer).
JsonStatus library_items_to_json(const std::vector<LibraryItem>& items, std::string& out);

}  // namespace kivo
