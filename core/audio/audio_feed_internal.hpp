// What audio_feed.cpp keeps to itself and its tests.
#pragma once

#include "core/audio/audio_feed.hpp"

namespace kivo {

// "kivo-{session id}-{n}", n being the source's position in the plan from 0.
std::string audio_pipe_base_name(std::string_view session_id, std::size_t n);

// Takes each feed's stream error out of its queue (leaving the slot empty) and reports it
// through `warn`; the housekeeping of a session calls this on every pass.
void report_audio_feed_errors(const std::vector<AudioFeed>& feeds, const std::function<void(std::string)>& warn);

}  // namespace kivo
