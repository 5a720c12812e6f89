/*
 * Picks the segments a reader will copy and keeps pruning away from them while the copy runs. One
 * hold of the segment lock covers the whole choice: candidates are filtered by the buffer length
 * in force, cut to the wanted span and checked against the room on disk, then the first chosen
 * index joins the session's pins. Releasing a pin takes the same lock again, so a live pin is let
 * go only where that lock is not held.
 */
#include "core/buffer/segment_pin.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/base/error.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/save_outputs.hpp"

namespace kivo {

namespace {

// Candidate segments reach this far beyond the buffer length, so a full-length copy has its start.
constexpr double kCandidateMargin = 0.5;

// The segments of `state` that end within `length` and the margin behind the newest end.
std::vector<SegmentEntry> candidates(const SegmentState& state, double length) {
    // The last entry counts as the newest. If it ends at 100 and the length is 30, segments ending
    // after 69.5 are kept.
    const double newest_end = state.segments.empty() ? 0.0 : state.segments.back().end;
    std::vector<SegmentEntry> kept;
    for (const SegmentEntry& segment : state.segments)
        if (segment.end > newest_end - length - kCandidateMargin) kept.push_back(segment);
    return kept;
}

Result<std::vector<SegmentEntry>> cover_exactly(std::vector<SegmentEntry> kept, double seconds, double length) {
    TrimmedRange range = trim_range(kept, std::min(seconds, length));
    if (range.shortfall) return AppError::buffer_too_short(*range.shortfall);
    if (range.segments.empty()) return AppError::invalid(std::string(kNothingToSave));
    return std::move(range.segments);
}

// Adds up durations, with a negative one counting as zero. For 10 seconds wanted and a minimum of
// 5, a total of 12 is trimmed, 8 is returned whole and 4 is refused.
Result<std::vector<SegmentEntry>> cover_at_most(std::vector<SegmentEntry> kept, double seconds, double min_seconds) {
    double total = 0.0;
    for (const SegmentEntry& segment : kept) total += std::max(segment.end - segment.start, 0.0);
    if (kept.empty() || total < min_seconds) return AppError::buffer_too_short(total);
    if (total > seconds) {
        TrimmedRange range = trim_range(kept, seconds);
        if (range.shortfall) return AppError::buffer_too_short(*range.shortfall);
        kept = std::move(range.segments);
        if (kept.empty()) return AppError::buffer_too_short(0.0);
    }
    return kept;
}

}  // namespace

SegmentPin::SegmentPin(PipelineShared& shared, SegmentState& locked, std::uint64_t index)
    : shared_(&shared), index_(index) {
    locked.pins.push_back(index);
}

// The source loses its session, so its destructor unpins nothing and the index stays listed once.
SegmentPin::SegmentPin(SegmentPin&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)), index_(other.index_) {}

SegmentPin& SegmentPin::operator=(SegmentPin&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::exchange(other.shared_, nullptr);
        index_ = other.index_;
    }
    return *this;
}

SegmentPin::~SegmentPin() { release(); }

void SegmentPin::release() {
    // Clearing the pointer first makes a second call harmless. With pins 7, 7, 9, releasing one 7
    // leaves the other reader's 7 in force.
    PipelineShared* shared = std::exchange(shared_, nullptr);
    if (!shared) return;
    auto state = shared->segment_lock.lock();
    auto it = std::find(state->pins.begin(), state->pins.end(), index_);
    if (it != state->pins.end()) state->pins.erase(it);
}

std::optional<std::uint64_t> SegmentPin::index() const noexcept {
    if (!shared_) return std::nullopt;
    return index_;
}

Result<PinnedSegments> pin_segments(PipelineShared& shared, const SegmentRequest& request) {
    auto state = shared.segment_lock.lock();
    const double length = static_cast<double>(shared.buffer_seconds->load());
    std::vector<SegmentEntry> kept = candidates(*state, length);
    KIVO_ASSIGN_OR_RETURN(std::vector<SegmentEntry> chosen,
                          request.cover == SegmentRequest::Cover::Exactly
                              ? cover_exactly(std::move(kept), request.seconds, length)
                              : cover_at_most(std::move(kept), request.seconds, request.min_seconds));

    // Checked before pinning, so a refusal leaves no pin behind.
    std::uint64_t bytes = 0;
    for (const SegmentEntry& segment : chosen) bytes += segment.size;
    KIVO_TRY(disk_space_check(request.folder, bytes, request.label));

    PinnedSegments pinned;
    // Neither the default pin replaced here nor the moved-from temporary holds a session, so
    // neither tries to take the lock held here. Both cover functions refuse an empty result, so
    // front() exists.
    pinned.pin = SegmentPin(shared, *state, chosen.front().index);
    pinned.segments = std::move(chosen);
    return pinned;
}

Status precheck_clip_length(PipelineShared& shared, double seconds, double clock) {
    auto state = shared.segment_lock.lock();
    const double length = static_cast<double>(shared.buffer_seconds->load());
    const double wanted = std::min(seconds, length);
    double held = 0.0;
    for (const SegmentEntry& segment : candidates(*state, length)) held += std::max(segment.end - segment.start, 0.0);
    // Drops the candidate margin from the sum. With 20 held and the newest end 3 seconds before
    // `clock`, the reach is 20 + 3 + 2 = 25.
    held = std::min(held, length);
    const double newest_end = state->segments.empty() ? 0.0 : state->segments.back().end;
    // Listed segments, the time since the newest ended, and the rest of the segment of the moment.
    const double reach = held + std::max(clock - newest_end, 0.0) + kSegmentReach;
    if (wanted > reach + kShortfallTolerance) return AppError::buffer_too_short(held);
    return {};
}

std::vector<std::uint64_t> pinned_indices(PipelineShared& shared) { return shared.segment_lock.lock()->pins; }

}  // namespace kivo
