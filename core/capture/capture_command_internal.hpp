// What capture_command.cpp keeps to itself and its tests.
#pragma once

#include "core/capture/capture_command.hpp"

namespace kivo {

// Encoder arguments for video stream `stream` of a multi-stream output: each option (every first
// text of a pair) becomes "{option without a trailing ':v'}:v:{stream}"; values are unchanged.
std::vector<std::string> per_stream_encoder_args(const std::vector<std::string>& args, std::size_t stream);

}  // namespace kivo
