// Readers' pins on the replay buffer. A reader that copies segments out of the buffer (a clip, a
// snapshot, a finished recording) chooses them and pins them in one step under the segment lock;
// pruning keeps every segment at or after the smallest pin until the reader lets its pin go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/buffer/segments.hpp"

namespace kivo {

struct PipelineShared;
struct SegmentState;

// One reader's pin: the index of the first segment it copies, in the session's pins while the
// object lives. Unpins (that one occurrence) when it goes, whatever the outcome of the copy. It
// must not outlive the session's shared state.
class SegmentPin {
public:
    // Pins nothing.
    SegmentPin() noexcept = default;
    // Pins `index` and what follows. `locked` is the session's segment state, whose lock the
    // caller holds.
    SegmentPin(PipelineShared& shared, SegmentState& locked, std::uint64_t index);
    SegmentPin(SegmentPin&& other) noexcept;
    SegmentPin& operator=(SegmentPin&& other) noexcept;
    SegmentPin(const SegmentPin&) = delete;
    SegmentPin& operator=(const SegmentPin&) = delete;
    ~SegmentPin();

    // Unpins now; afterwards the object pins nothing.
    void release();
    // The pinned index; none for a pin that pins nothing.
    std::optional<std::uint64_t> index() const noexcept;

private:
    PipelineShared* shared_ = nullptr;
    std::uint64_t index_ = 0;
};

// What a reader asks of the buffer. Candidates are the segments that end within the buffer
// length in force now (a settings change since the start counts) and a margin behind the newest
// end, so that a copy of the full length has its start.
struct SegmentRequest {
    enum class Cover {
        // A clip: the newest `seconds`, at most the buffer length. A buffer short of that by more
        // than the shortfall tolerance is refused with the seconds it holds; an empty one has
        // nothing to save.
        Exactly,
        // A snapshot: every candidate, cut to the newest `seconds` when they hold more. Refused
        // with the seconds they hold when that is under `min_seconds`.
        AtMost,
    };

    Cover cover = Cover::Exactly;
    double seconds = 0.0;
    double min_seconds = 0.0;  // AtMost only
    // The folder the copy goes to: its drive must have room for the chosen segments' bytes.
    std::filesystem::path folder;
    // What the copy is called in the error about room ("this clip").
    std::string_view label;
};

// The chosen segments, oldest first, and the pin that keeps them.
struct PinnedSegments {
    std::vector<SegmentEntry> segments;
    SegmentPin pin;
};

// Chooses the segments `request` asks for, checks the room for them and pins them, all under the
// segment lock.
Result<PinnedSegments> pin_segments(PipelineShared& shared, const SegmentRequest& request);

// How far a wait for the segment of the moment `clock` can take the buffer: a segment is at most
// this much longer than the time it was asked in.
inline constexpr double kSegmentReach = 2.0;

// A quick look before a clip waits for its segment: refuses at once (with the seconds held now)
// a clip of `seconds` that the buffer cannot cover even once the segment of the moment `clock`
// has closed. Only a clear shortfall is refused; the exact check comes after the wait.
Status precheck_clip_length(PipelineShared& shared, double seconds, double clock);

// The indices pinned now, in the order they were pinned (for tests and diagnostics).
std::vector<std::uint64_t> pinned_indices(PipelineShared& shared);

}  // namespace kivo
