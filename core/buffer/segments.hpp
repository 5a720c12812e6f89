// The session's segment list: FFmpeg's "segments.csv" read incrementally into the list of
// segments the session keeps, pruned by replay length, memory cap and the readers' pins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

struct PipelineShared;
struct SegmentState;
struct Recording;

// One accepted segment.
struct SegmentEntry {
    std::string name;         // as listed, e.g. seg_00000042.ts
    std::uint64_t index = 0;  // the number in the name
    double start = 0.0;       // seconds on FFmpeg's clock, as listed
    double end = 0.0;
    std::uint64_t size = 0;  // bytes when accepted; 0 when they could not be read

    bool operator==(const SegmentEntry&) const = default;
};

// The most memory the replay buffer may take when it is kept in memory (also what the
// buffer-room report gives as the room of in-memory storage).
inline constexpr std::uint64_t kMemoryBufferCap = 4294967296;
// The memory cap of a session whose plan sets none.
inline constexpr std::uint64_t kNoMemoryCap = UINT64_MAX;
// Seconds kept beyond the buffer length, so that a clip of the full length always has its start.
inline constexpr double kReplayMargin = 5.0;
// The memory-cap prune only works while at least this many segments are listed.
inline constexpr std::size_t kMemoryPruneMinSegments = 3;

// The index in "seg_{digits}.ts" (one leading "+" allowed); none for any other name.
std::optional<std::uint64_t> segment_index(std::string_view name);

// What pruning did: the names to delete (after the segment lock is released) and whether the
// memory cap removed anything.
struct PruneResult {
    std::vector<std::string> removed;
    bool memory_limit_hit = false;
};

// Brings the session's segment list up to date from the list file and prunes the buffer;
// true when at least one new segment was accepted. Never fails. Without `recording_step` a
// running recording's step is left for a later refresh.
bool refresh_segments(PipelineShared& shared, bool recording_step = true);

// The segment files of a session folder that a recording still needs: regular, non-empty
// "seg_{n}.ts" files with n at or above the recording's next index, in directory order
// (callers sort them). A lazy sequence of (name, index); a directory error ends it.
class SegmentScan {
public:
    using Item = std::pair<std::string, std::uint64_t>;

    SegmentScan(const std::filesystem::path& folder, std::uint64_t next_index);
    std::optional<Item> next();

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        using pointer = const Item*;
        using reference = const Item&;

        iterator() = default;
        explicit iterator(SegmentScan* scan) : scan_(scan) { ++*this; }
        const Item& operator*() const { return *current_; }
        const Item* operator->() const { return &*current_; }
        iterator& operator++() {
            current_ = scan_ ? scan_->next() : std::nullopt;
            if (!current_) scan_ = nullptr;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const { return scan_ == other.scan_; }

    private:
        SegmentScan* scan_ = nullptr;
        std::optional<Item> current_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

private:
    std::filesystem::directory_iterator it_;
    std::uint64_t next_index_;
    bool done_ = false;
};

SegmentScan scan_segments(const std::filesystem::path& folder, const Recording& recording);

}  // namespace kivo
