// The media of a review snapshot beside its video: every audio track copied into a file of its own
// with a waveform picture and a loudness measurement, and a filmstrip of small still frames.
//
// All tracks take two FFmpeg runs (one copies the tracks and draws the waveforms, one measures
// them), run side by side; the filmstrip takes one run, which decodes only keyframes when the
// chosen frames lie a second or more apart. Every file is written under "<name>.tmp" and renamed
// once its run succeeded.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/result.hpp"
#include "core/buffer/review_records.hpp"

namespace kivo {

inline constexpr std::string_view kWaveformSize = "1600x96";
// A track whose peak is at or below this is silent.
inline constexpr double kSilencePeakDb = -60.0;
inline constexpr unsigned kFilmstripFrames = 14;
inline constexpr unsigned kFilmstripWidth = 160;
inline constexpr std::string_view kNoFilmstripFrames = "FFmpeg wrote no filmstrip frames.";

// The audio rows and the filmstrip of a snapshot video, made side by side (both only read the
// video). A failure of either leaves that part empty with its files removed; it is not reported.
struct SnapshotMediaFiles {
    std::vector<SnapshotAudioTrack> audio;
    std::vector<std::filesystem::path> filmstrip;
};
SnapshotMediaFiles make_snapshot_media(const std::filesystem::path& ffmpeg, const std::filesystem::path& folder,
                                       std::string_view id, const std::filesystem::path& video, double duration,
                                       const std::vector<std::string>& audio_labels,
                                       const std::vector<std::string>& app_track_labels);

// What a snapshot's media are made from when they are made after its answer.
struct SnapshotMediaSource {
    std::filesystem::path ffmpeg;
    std::filesystem::path folder;
    std::string id;
    std::filesystem::path video;
    double duration = 0.0;
    std::vector<std::string> audio_labels;
    std::vector<std::string> app_track_labels;
};

// The same media, each part told as soon as it is made (the film strip and the audio rows are made
// side by side, at a lower processor priority than the caller's, so that the player opening the
// video meanwhile comes first; `tell` is called once per part, never for two parts at once, on the
// thread that made it). A failed part is told empty, as the answer would have had it. A part finished after
// the snapshot went (discarded, pruned, the review folder emptied) is not told, and its files are
// removed, so a snapshot that went leaves nothing behind.
void make_snapshot_media_parts(const SnapshotMediaSource& source,
                               const std::function<void(const SnapshotMediaPart&)>& tell);

}  // namespace kivo
