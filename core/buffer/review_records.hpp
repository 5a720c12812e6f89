// The records of a review snapshot of the replay buffer, as the page receives them (written by
// `review_snapshot_to_json`, json_forms.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace kivo {

class Pipeline;

// One captured display of a snapshot whose displays were captured separately, with its own video.
struct SnapshotPreview {
    std::string display;  // the display's id
    std::string name;
    std::filesystem::path path;

    bool operator==(const SnapshotPreview&) const = default;
};

// One audio track of a snapshot, extracted to a file of its own.
struct SnapshotAudioTrack {
    std::string label;
    std::filesystem::path path;
    std::optional<std::filesystem::path> waveform;  // its waveform picture, when one was made
    std::string kind;
    bool silent = false;

    bool operator==(const SnapshotAudioTrack&) const = default;
};

// A frozen copy of the newest part of the replay buffer.
struct ReviewSnapshot {
    std::string id;
    std::filesystem::path path;  // the snapshot's video
    double duration_seconds = 0.0;
    std::string created_at;
    std::vector<std::filesystem::path> filmstrip;  // still frames, in name order
    double buffered_seconds = 0.0;
    std::uint32_t limit_seconds = 0;
    std::vector<std::string> displays;  // display names, in capture order, when separate; else empty
    std::vector<SnapshotPreview> previews;
    std::vector<SnapshotAudioTrack> audio;

    ReviewSnapshot clone() const { return *this; }
    bool operator==(const ReviewSnapshot&) const = default;
};

// One part of a snapshot's media, told to the page as soon as it is made when the snapshot was
// answered before its media: the film strip, or the audio rows (tracks, waveforms and loudness).
// The part not told is absent.
struct SnapshotMediaPart {
    std::string id;  // the snapshot's
    std::optional<std::vector<std::filesystem::path>> filmstrip;
    std::optional<std::vector<SnapshotAudioTrack>> audio;

    bool operator==(const SnapshotMediaPart&) const = default;
};

// The limit of a snapshot that keeps the whole buffer.
inline constexpr std::uint32_t kKeepWholeBuffer = 4294967295u;

// Where and how a snapshot of a running session is made.
struct SnapshotRequest {
    std::filesystem::path ffmpeg;  // for the snapshot's media (the copy uses the session's own)
    std::filesystem::path ffprobe;
    std::filesystem::path folder;      // the snapshot folder
    std::uint32_t limit = 0;           // the most seconds copied
    std::optional<std::string> spare;  // a snapshot id that pruning must not delete
};

// Makes a snapshot of a running session (the review module's `take_snapshot`); handed to the engine,
// which keeps the buffer through it and cannot call the review module itself.
using SnapshotMaker = std::function<Result<ReviewSnapshot>(Pipeline& session, const SnapshotRequest& request)>;

}  // namespace kivo
