// What encoder.cpp keeps to itself and its tests.
#pragma once

#include "core/capture/encoder.hpp"

namespace kivo {

// The processor count used for libx264's "-threads", clamped to 2..8 (4 when unknown).
unsigned encoder_thread_count();

// Why a test encode failed, from FFmpeg's error output: its first line about the encoder itself,
// else the last line (as short_failure_text gives it).
std::string encoder_failure_reason(std::string_view encoder, std::string_view output);

// 0.2 s of a 640x360 test picture through the encoder into the null muxer. A stored outcome is
// answered without running FFmpeg; a new one (pass or fail, a run past the time limit fails) is stored
// with the reason of a failure.
bool test_encoder(EncoderTests& tests, const std::filesystem::path& ffmpeg, std::string_view encoder,
                  std::chrono::milliseconds time_limit = kToolProbeTimeLimit);

// The keyword tests on FFmpeg's error text (compared in ASCII lower case).
// True when the failure lies with capture, files or the disk rather than with this encoder.
bool failure_outside_encoder(std::string_view encoder, std::string_view failure);
// True when the text speaks of encoding at all, or names this encoder.
bool failure_mentions_encoding(std::string_view encoder, std::string_view failure);
// True when the text names this encoder or one of its keywords.
bool failure_names_encoder(std::string_view encoder, std::string_view failure);

// The reading of KIVO_ENCODER_SESSIONS (see encoder_sessions_from_env).
std::optional<std::uint64_t> parse_encoder_sessions(std::string_view text);

}  // namespace kivo
