// What ffmpeg_tools.cpp keeps to itself and its tests.
#pragma once

#include "core/capture/ffmpeg_tools.hpp"

namespace kivo {

// Finds the executables (regular files, links followed; the execute bit is not looked at). ffprobe
// is the neighbour of the FFmpeg found, else the first on PATH.
FoundTools locate_tools(const ToolSearch& search);

// The readers of FFmpeg's listings. Lines end at "\n"; a "\r" before it is dropped.
// The version word after "ffmpeg version " on the first line that begins with it.
std::optional<std::string> parse_version(std::string_view version_output);
// Second word of every line after the separator line whose first word is the 6-byte flag column.
std::vector<std::string> parse_encoder_list(std::string_view encoders_output);
// Second word (split at commas) of every line after the separator whose flag column reads "D".
std::vector<std::string> parse_input_devices(std::string_view devices_output);
// Appends "ddagrab", "testsrc" and "testsrc2" in the order the filter list shows them, each once and
// only when `inputs` does not hold it yet.
void append_filter_inputs(std::vector<std::string>& inputs, std::string_view filters_output);

// One full probe without any cache: locate, then "-version", "-encoders", "-devices", "-filters".
ToolsStatus probe_tools(const ToolSearch& search, std::chrono::milliseconds time_limit = kToolProbeTimeLimit);

}  // namespace kivo
