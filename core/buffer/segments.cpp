/*
 * Turns the growing segment list into the session's record of kept segments and discards what has
 * fallen out of use. A refresh reads the complete lines past the stored offset, skips indices
 * already accepted, sizes the rest, appends them and prunes, all under the segment lock. Deleting
 * the pruned segments and running the recording's job wait until that lock is released. The offset
 * and the last accepted index in the segment state carry progress from one refresh to the next. A
 * separate scan finds a recording's files by walking the folder instead of the list.
 */
#include "core/buffer/segments.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include "core/base/fsutil.hpp"
#include "core/base/text.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/segments_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

// "seg_00000042.ts" gives 42 and "seg_+7.ts" gives 7; "seg_.ts", "seg_-1.ts" and a number too
// large for 64 bits give none.
std::optional<std::uint64_t> segment_index(std::string_view name) {
    constexpr std::string_view kHead = "seg_";
    constexpr std::string_view kTail = ".ts";
    if (name.size() < kHead.size() + kTail.size() || !name.starts_with(kHead) || !name.ends_with(kTail))
        return std::nullopt;
    // The size test above keeps this subtraction from wrapping.
    std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Splits from the right, so commas in the name do no harm to the two times. The line
// "seg_00000042.ts,84.0,86.0" gives index 42, start 84 and end 86.
std::optional<SegmentEntry> parse_segment_line(std::string_view line) {
    line = trim_unicode(line);
    const auto last_comma = line.rfind(',');
    // A comma at position 0 is refused because last_comma - 1 would wrap and the next search would
    // find the same comma again.
    if (last_comma == std::string_view::npos || last_comma == 0) return std::nullopt;
    const auto middle_comma = line.rfind(',', last_comma - 1);
    if (middle_comma == std::string_view::npos) return std::nullopt;
    const auto end = parse_double(trim_unicode(line.substr(last_comma + 1)));
    const auto start = parse_double(trim_unicode(line.substr(middle_comma + 1, last_comma - middle_comma - 1)));
    if (!end || !start) return std::nullopt;
    std::string_view name = trim_unicode(line.substr(0, middle_comma));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    const auto index = segment_index(name);
    if (!index) return std::nullopt;
    return SegmentEntry{std::string(name), *index, *start, *end, 0};
}

std::vector<SegmentEntry> parse_segment_list(std::string_view text) {
    std::vector<SegmentEntry> entries;
    const auto last_lf = text.rfind('\n');
    if (last_lf == std::string_view::npos) return entries;
    // Cuts off an unfinished last line, which also means that every find in the loop meets a line
    // feed and lf + 1 cannot wrap.
    std::string_view rest = text.substr(0, last_lf + 1);
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto entry = parse_segment_line(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

// Prunes by age first, judging each segment by itself, then by size from the front of the list. It
// only edits the list and returns the names; deleting the data is left to the caller.
PruneResult prune_segments(SegmentState& state, std::uint32_t buffer_seconds, std::uint64_t memory_cap,
                           bool in_memory) {
    PruneResult result;
    // The smallest of all pins and the recording's next index: pins 12 and 9 with a next index of
    // 10 protect everything from 9 on. With neither, nothing is protected.
    std::optional<std::uint64_t> keep_from;
    for (const auto pin : state.pins) keep_from = keep_from ? std::min(*keep_from, pin) : pin;
    if (state.recording)
        keep_from = keep_from ? std::min(*keep_from, state.recording->next_index) : state.recording->next_index;
    const auto protected_index = [&](std::uint64_t index) { return keep_from && index >= *keep_from; };
    auto& segments = state.segments;

    // NaN ends are left out so that one cannot become the maximum. Such a segment also survives
    // the age test, as NaN is never below the cutoff.
    std::optional<double> newest_end;
    for (const auto& s : segments)
        if (!std::isnan(s.end)) newest_end = newest_end ? std::max(*newest_end, s.end) : s.end;
    if (newest_end) {
        // With a 30-second buffer and a newest end of 100 the cutoff is 65: a segment ending at
        // 64.9 goes, one ending at 65 stays.
        const double cutoff = *newest_end - (static_cast<double>(buffer_seconds) + kReplayMargin);
        // A partition, not a remove, because the names of the dropped entries are still read
        // afterwards; the stable form keeps the remaining segments in order.
        const auto first_removed = std::stable_partition(segments.begin(), segments.end(), [&](const SegmentEntry& s) {
            return !(s.end < cutoff && !protected_index(s.index));
        });
        for (auto it = first_removed; it != segments.end(); ++it) result.removed.push_back(std::move(it->name));
        segments.erase(first_removed, segments.end());
    }

    if (in_memory) {
        std::uint64_t total = 0;
        for (const auto& s : segments) total += s.size;
        // Counts the entries to drop and erases them in one go. Four segments of 400 bytes under a
        // cap of 500 lose two; the loop then stops with 800 bytes, since fewer than three are
        // left. A protected segment at the front also ends it, even above the cap.
        std::size_t drop = 0;
        while (total > memory_cap && segments.size() - drop >= kMemoryPruneMinSegments &&
               !protected_index(segments[drop].index)) {
            total -= segments[drop].size;
            result.removed.push_back(std::move(segments[drop].name));
            ++drop;
            result.memory_limit_hit = true;
        }
        segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    return result;
}

namespace {

// New list lines from the session folder's list file; `consumed` gets the bytes used.
std::vector<SegmentEntry> read_disk_list(const fs::path& path, std::uint64_t offset, std::uint64_t& consumed) {
    consumed = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    // Only whole lines count as consumed. If 40 bytes are read and the last line feed is at
    // position 29, 30 are consumed and the other 10 are read again next time.
    const auto last_lf = bytes.rfind('\n');
    if (last_lf == std::string::npos) return {};
    bytes.resize(last_lf + 1);
    // Taken from the raw bytes, before the UTF-8 repair below can change the length and put the
    // offset out of step with the file.
    consumed = bytes.size();
    return parse_segment_list(utf8_lossy(bytes));
}

// New list lines from the store: a line whose segment has not been stored yet stops the walk,
// so it is read again by the next refresh.
std::vector<SegmentEntry> read_store_list(const MemStore& store, std::uint64_t offset,
                                          std::optional<std::uint64_t> last_index, std::uint64_t& consumed) {
    consumed = 0;
    std::string bytes;
    {
        // The list's lock covers only the copy and is free again before segments are looked up in
        // the store.
        const auto list = store.segment_list.lock();
        if (list->size() > offset) bytes.assign(*list, static_cast<std::size_t>(offset));
    }
    std::vector<SegmentEntry> entries;
    std::string_view rest(bytes);
    while (true) {
        const auto lf = rest.find('\n');
        if (lf == std::string_view::npos) break;
        const std::string_view raw = rest.substr(0, lf + 1);
        std::string_view line = raw.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto entry = parse_segment_line(utf8_lossy(line));
        // A line that repeats an accepted index is skipped without waiting for its segment: it
        // would be dropped anyway, and its segment may be pruned already and never come back.
        if (entry && !(last_index && entry->index <= *last_index)) {
            if (!memstore_get(store, entry->name)) break;
            entries.push_back(std::move(*entry));
        }
        // Malformed and repeated lines are consumed too, so they cannot hold up the lines behind
        // them.
        consumed += raw.size();
        rest.remove_prefix(raw.size());
    }
    return entries;
}

}  // namespace

bool refresh_segments(PipelineShared& shared, bool recording_step) {
    PruneResult pruned;
    std::function<void()> part_job;
    bool accepted = false;
    MemStore* store = shared.storage ? shared.storage->store.get() : nullptr;
    {
        auto state = shared.segment_lock.lock();
        std::uint64_t consumed = 0;
        std::vector<SegmentEntry> fresh =
            store ? read_store_list(*store, state->csv_offset, state->last_index, consumed)
                  : read_disk_list(shared.session_dir / "segments.csv", state->csv_offset, consumed);
        state->csv_offset += consumed;

        // Keeps a repeated line from listing a segment twice or bringing back one that was already
        // pruned.
        if (state->last_index) {
            const auto last = *state->last_index;
            std::erase_if(fresh, [last](const SegmentEntry& e) { return e.index <= last; });
        }
        for (auto& entry : fresh) {
            if (store) {
                const auto bytes = memstore_get(*store, entry.name);
                // An unreadable size becomes 0 and the segment is still accepted, but it then adds
                // nothing to the memory total.
                entry.size = bytes ? bytes->size() : 0;
            } else {
                std::error_code ec;
                const auto size = fs::file_size(shared.session_dir / entry.name, ec);
                entry.size = ec ? 0 : size;
            }
        }

        if (!fresh.empty()) {
            accepted = true;
            const auto now = MonotonicClock::now();
            *shared.last_progress.lock() = now;
            std::uint64_t largest = 0;
            std::optional<double> newest;
            for (const auto& e : fresh) {
                largest = std::max(largest, e.index);
                if (!std::isnan(e.end)) newest = newest ? std::max(*newest, e.end) : e.end;
            }
            state->last_index = largest;
            // Estimates when FFmpeg's clock stood at zero: an end of 42 seen at 1000 seconds puts
            // it at 958. A late refresh can only make the estimate later, so the earliest one is
            // kept. An end greater than the clock's own reading is ignored, as it would put the
            // origin before the clock's epoch.
            if (newest) {
                const double back = std::max(*newest, 0.0);
                const double since_boot = std::chrono::duration<double>(now.time_since_epoch()).count();
                if (back <= since_boot) {
                    const auto origin =
                        now - std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::duration<double>(back));
                    auto clock_origin = shared.clock_origin.lock();
                    *clock_origin = std::min(*clock_origin, origin);
                }
            }
            for (auto& e : fresh) state->segments.push_back(std::move(e));
        }

        // Runs even when no line was new, since the buffer length or the pins may have changed
        // since the last refresh.
        pruned = prune_segments(*state, shared.buffer_seconds ? shared.buffer_seconds->load() : 0, shared.memory_cap,
                                store != nullptr);
        if (pruned.memory_limit_hit) shared.memory_limit_hit.store(true);

        // The step sees the locked state after pruning and may hand back a job, which runs below
        // once the lock is free.
        if (recording_step && shared.recording_step) part_job = shared.recording_step(shared, *state);
        if (accepted) shared.segments_changed.notify_all();
    }

    // These names have already left the list, so the slower deletion needs no lock. A file that
    // cannot be deleted is passed over without an error.
    for (const auto& name : pruned.removed) {
        if (store) {
            memstore_remove(*store, name);
        } else {
            std::error_code ec;
            fs::remove(shared.session_dir / name, ec);
        }
    }
    if (part_job) part_job();
    return accepted;
}

SegmentScan::SegmentScan(const fs::path& folder, std::uint64_t next_index) : next_index_(next_index) {
    std::error_code ec;
    it_ = fs::directory_iterator(folder, ec);
    // A folder that cannot be opened gives an empty sequence, not an error.
    if (ec) done_ = true;
}

std::optional<SegmentScan::Item> SegmentScan::next() {
    while (!done_ && it_ != fs::directory_iterator()) {
        // Copied before the iterator advances, because the step would change what *it_ refers to.
        // If the step fails, this entry is still examined and may be returned; the call after it
        // finds the end.
        const fs::directory_entry entry = *it_;
        std::error_code ec;
        it_.increment(ec);
        if (ec) done_ = true;
        const std::string name = utf8_lossy(entry.path().filename().native());
        const auto index = segment_index(name);
        if (!index || *index < next_index_) continue;
        std::error_code meta_ec;
        // Not following links: only the folder's own files belong to the recording.
        const auto status = entry.symlink_status(meta_ec);
        if (meta_ec || status.type() != fs::file_type::regular) continue;
        const auto size = entry.file_size(meta_ec);
        if (meta_ec || size == 0) continue;
        return Item{name, *index};
    }
    done_ = true;
    return std::nullopt;
}

SegmentScan scan_segments(const fs::path& folder, const Recording& recording) {
    return SegmentScan(folder, recording.next_index);
}

}  // namespace kivo
