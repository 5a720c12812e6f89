// What app_settings.cpp keeps to itself and its tests.
#pragma once

#include "core/settings/app_settings.hpp"

namespace kivo {

Hotkeys default_hotkeys();

AppSettingsField app_settings_field(std::string_view key);

// The file text: two-space indent, known members in their order, then the kept members in key
// order; no line feed after the closing brace.
JsonResult<std::string> app_settings_to_pretty_json(const AppSettings& settings);

}  // namespace kivo
