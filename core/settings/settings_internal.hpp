// What settings.cpp keeps to itself and its tests.
#pragma once

#include "core/settings/settings.hpp"

namespace kivo {

// The `encoder` value: Unicode white space trimmed; empty or "auto" in any ASCII letter case means
// automatic (none); otherwise the trimmed name with its letter case kept.
std::optional<std::string> read_encoder_setting(std::string_view value);

// Sub-record readers on text: each consumes one JSON value at the reader's position. Errors that
// only the enclosing level can place (a target's missing, duplicate or surplus fields) come back
// without a position; the enclosing reader (or `read_json_document`) places them.
JsonResult<AutoCapture> read_auto_capture(JsonReader& reader);
JsonResult<std::optional<WindowChoice>> read_window_choice(JsonReader& reader);  // null: none
JsonResult<std::optional<CaptureArea>> read_capture_area(JsonReader& reader);    // null: none

// Sub-record readers on parsed values.
JsonResult<AutoCapture> auto_capture_from_json_value(const nlohmann::json& value);
JsonResult<std::optional<WindowChoice>> window_choice_from_json_value(const nlohmann::json& value);
JsonResult<std::optional<CaptureArea>> capture_area_from_json_value(const nlohmann::json& value);
JsonResult<TargetConfig> target_config_from_json_value(const nlohmann::json& value);

}  // namespace kivo
