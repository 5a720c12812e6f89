// What pipeline.cpp and the session's threads (pipeline_threads.cpp) share, and their tests use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/process.hpp"
#include "core/buffer/pipeline.hpp"
#include "core/buffer/pipeline_shared.hpp"

namespace kivo {

// The warnings about a recording whose parts cannot be written.
std::string part_failure_warning(std::string_view system_text, bool in_memory);
std::string recording_over_cap_warning(std::uint64_t cap);

// The figures of a session's segment state: the listed lengths (negative ones count 0) capped at
// the replay length, their bytes, and the recording's age when its start lies in the past.
PipelineStats pipeline_stats(const SegmentState& state, std::uint32_t buffer_seconds, std::optional<std::string> error,
                             bool stopping, MonotonicInstant now);

// The simulated failure delay of KIVO_CRASH_AFTER: decimal seconds above 0 that fit a duration;
// none for anything else (also for an unset variable).
std::optional<std::chrono::nanoseconds> simulated_failure_delay(const char* value);

// Appends FFmpeg output to the session's log, keeping its last PipelineShared::kFfmpegLogBytes.
void append_ffmpeg_log(PipelineShared& shared, std::string_view bytes);
// The end of FFmpeg's log as text: UTF-8 (invalid sequences replaced), trimmed, at most the last
// kLogTailBytes and never starting inside a character. Empty when FFmpeg said nothing.
std::string ffmpeg_log_tail(PipelineShared& shared);
// Why FFmpeg ended, for the user: the end of its log after an exit of its own, "FFmpeg exited with
// {status}." when it said nothing or was ended by a signal.
std::string ffmpeg_exit_summary(PipelineShared& shared, const ExitStatus& status);

// Session thread bodies.
void output_reader_loop(std::shared_ptr<PipelineShared> shared, UniqueFd stderr_pipe);
void housekeeping_loop(std::vector<std::pair<std::string, std::shared_ptr<SampleQueue>>> feeds,
                       std::shared_ptr<PipelineShared> shared, SessionHooks hooks);
// One look of the housekeeping at the recording's parts: warns (with the system's text) at the
// first failed part write of a row, and when the recording's memory passes the session's cap warns
// again and calls on_recording_over_cap, once per recording.
void report_part_trouble(PipelineShared& shared, const SessionHooks& hooks);
void watchdog_loop(std::weak_ptr<Pipeline> pipeline, std::function<void(std::string)> on_failure,
                   std::optional<std::chrono::nanoseconds> simulated_failure, MonotonicInstant simulated_since,
                   std::chrono::nanoseconds stall_limit);

}  // namespace kivo
