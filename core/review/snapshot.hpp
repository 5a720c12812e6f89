// Review snapshots: a frozen copy of the newest part of the replay buffer, made while capture goes
// on, with the files the review page shows (per-display videos, audio rows, waveforms, filmstrip).
//
// A snapshot lives only as files in the snapshot folder ("review" in the cache folder), every one
// named with the snapshot id as prefix: "{id}.mp4", "{id}.layout", "{id}-view-{n}.mp4",
// "{id}-audio-{n}.m4a", "{id}-wave-{n}.png", "{id}-film-{nn}.jpg" (and the noise-reduced tracks
// added later). Deleting a snapshot deletes every file with its prefix.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/buffer/review_records.hpp"
#include "core/review/snapshot_media.hpp"

namespace kivo {

class Engine;

inline constexpr std::string_view kUnknownSnapshot = "Unknown Zuradi snapshot.";
// What the copy's encoder provider answers: a snapshot never re-encodes.
inline constexpr std::string_view kSnapshotCopiesAsIs = "Zuradi copies the buffer as it is.";
// The shortest snapshot, in seconds of buffer.
inline constexpr double kMinSnapshotSeconds = 2.0;
// The limit of the buffer_snapshot command (the automatic keep passes kKeepWholeBuffer).
inline constexpr std::uint32_t kSnapshotLimitSeconds = 600;
// How many snapshots the folder keeps (the newest ones).
inline constexpr std::size_t kKeptSnapshots = 2;

// A snapshot id is exactly 26 ASCII letters or digits; anything else is Invalid
// "Unknown Zuradi snapshot.". Every id that comes from outside passes this before it names a file.
Status check_snapshot_id(std::string_view id);

// Where the time of one snapshot went (for measurements).
struct SnapshotTimings {
    std::chrono::nanoseconds wait{0};   // until FFmpeg closed the segment of the present moment
    std::chrono::nanoseconds copy{0};   // choosing the segments and copying them
    std::chrono::nanoseconds probe{0};  // the layout file and ffprobe
    std::chrono::nanoseconds media{0};  // per-display videos, audio rows and filmstrip
};

// The steps of a snapshot as it goes, for a page that shows how far it is: called with the step's
// name, its number (from 1) and the number of steps, at the start of each step.
using SnapshotProgress = std::function<void(std::string_view step, int number, int steps)>;
// A snapshot answered before its media stops after the third step.
inline constexpr std::string_view kSnapshotSteps[] = {"Waiting for the newest second", "Copying the buffer",
                                                      "Reading the copy", "Drawing the sound and the film strip"};

// Copies the newest part of the running session's buffer (at most `limit` seconds, at most the
// replay length in force now) into "{id}.mp4" in the snapshot folder without re-encoding, writes
// its layout file, probes it, splits it per display when the displays were captured separately,
// adds the audio rows and the filmstrip (a failure of either only leaves them out), prunes the
// folder to the two newest snapshots (and `spare`) and answers the record.
//
// With `media_later` the answer comes as soon as the video can be played: the audio rows and the
// film strip are left empty and what makes them is put there instead, for
// make_snapshot_media_parts once the answer is on its way.
//
// Refusals: Ffmpeg with the session's failure text; NotCapturing while it stops; BufferTooShort
// under 2 s; the free-space check ("Zuradi"); the copy's failure. A failure after the copy deletes
// the snapshot's files. The segments are chosen and pinned under the segment lock; FFmpeg reads
// them with the lock free.
Result<ReviewSnapshot> take_snapshot(Pipeline& session, const std::filesystem::path& ffmpeg,
                                     const std::filesystem::path& ffprobe, const std::filesystem::path& folder,
                                     std::uint32_t limit, const std::optional<std::string>& spare = std::nullopt,
                                     SnapshotTimings* timings = nullptr, const SnapshotProgress& progress = {},
                                     SnapshotMediaSource* media_later = nullptr);
Result<ReviewSnapshot> take_snapshot(Pipeline& session, const SnapshotRequest& request);

// A snapshot of the engine's running capture into its review folder with the engine's FFmpeg and
// ffprobe, sparing the snapshot the engine keeps: what the page's snapshot request runs.
// NotCapturing without a running capture; FfmpegMissing without FFmpeg or ffprobe.
Result<ReviewSnapshot> take_buffer_snapshot(Engine& engine, std::uint32_t limit = kSnapshotLimitSeconds,
                                            SnapshotTimings* timings = nullptr, const SnapshotProgress& progress = {},
                                            SnapshotMediaSource* media_later = nullptr);

// take_snapshot as the engine's snapshot maker (for EngineConfig::snapshot_maker).
SnapshotMaker snapshot_maker();

}  // namespace kivo
