// The records of a review snapshot of the replay buffer, as the page receives them (written by
// `review_snapshot_to_json`, json_forms.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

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
    std::vector<std::string> displays;  // display ids, in capture order
    std::vector<SnapshotPreview> previews;
    std::vector<SnapshotAudioTrack> audio;

    ReviewSnapshot clone() const { return *this; }
    bool operator==(const ReviewSnapshot&) const = default;
};

}  // namespace kivo
