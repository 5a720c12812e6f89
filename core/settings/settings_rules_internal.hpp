// What settings_rules.cpp keeps to itself and its tests.
#pragma once

#include "core/settings/settings.hpp"

namespace kivo {

// Names trimmed, Unicode lower-cased, blanks dropped, sorted and without repeats.
std::vector<std::string> app_name_keys(const std::vector<std::string>& names);
bool same_app_set(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool window_choice_eq(const WindowChoice& a, const WindowChoice& b);
bool capture_area_eq(const CaptureArea& a, const CaptureArea& b);
// A slash or a backslash.
bool has_path_separator(std::string_view text);

// settings.json: every key in the record's order, two-space indent, no final line feed. Fails only
// on a path that is not UTF-8.
JsonResult<std::string> settings_to_pretty_json(const Settings& settings);

}  // namespace kivo
