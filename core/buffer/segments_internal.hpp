// What segments.cpp keeps to itself and its tests.
#pragma once

#include "core/buffer/segments.hpp"

namespace kivo {

// One list line "name,start,end" (the name may be quoted and may hold commas); size 0.
std::optional<SegmentEntry> parse_segment_line(std::string_view line);

// The entries of every complete ("\n"-terminated) line, in order; bad lines are skipped.
std::vector<SegmentEntry> parse_segment_list(std::string_view text);

// Removes from `state.segments` what fell out of the replay window (buffer_seconds plus the
// margin behind the newest end) and, for in-memory storage, the oldest segments while the
// sizes exceed the cap. Nothing at or after the smallest pin or a running recording's
// next index is removed. Runs with the segment lock held.
PruneResult prune_segments(SegmentState& state, std::uint32_t buffer_seconds, std::uint64_t memory_cap, bool in_memory);

}  // namespace kivo
