// What snapshot_media.cpp keeps to itself and its tests.
#pragma once

#include "core/review/snapshot_media.hpp"

namespace kivo {

// "app" when track n is among the last app tracks and its label is one of the app track labels;
// else "microphone" for the label "Microphone"; else "mix".
std::string audio_track_kind(const std::vector<std::string>& labels, const std::vector<std::string>& app_track_labels,
                             std::size_t n);

// The peaks that FFmpeg's volumedetect lines ("[Parsed_volumedetect_1 @ 0x..] max_volume: -91.0 dB")
// give for tracks 0..count-1; a later line for a track replaces an earlier one; other lines are
// skipped.
std::vector<std::optional<double>> read_max_volumes(std::string_view ffmpeg_output, std::size_t count);

// The seconds between filmstrip frames for a video of `duration` seconds: a fourteenth of it, at
// least 0.01 (also for a duration that is not a number).
double filmstrip_step(double duration);

// The FFmpeg runs (for tests and measurements): copies and waveforms of `count` tracks, their
// loudness, and the filmstrip.
Command audio_extract_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& folder,
                              std::string_view id, const std::filesystem::path& video, std::size_t count);
Command loudness_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& video, std::size_t count);
Command filmstrip_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& folder, std::string_view id,
                          double duration, const std::filesystem::path& video);

// One row per label: "{id}-audio-{n}.m4a", its waveform "{id}-wave-{n}.png" (null when missing),
// its kind and whether it is silent (false when unmeasured). No labels: empty, FFmpeg not run. A
// failed copy run is answered; a failed loudness run only leaves the tracks unmeasured.
Result<std::vector<SnapshotAudioTrack>> snapshot_audio_tracks(const std::filesystem::path& ffmpeg,
                                                              const std::filesystem::path& folder, std::string_view id,
                                                              const std::filesystem::path& video,
                                                              const std::vector<std::string>& audio_labels,
                                                              const std::vector<std::string>& app_track_labels);
// Deletes the snapshot's "{id}-audio-" and "{id}-wave-" files; answers no tracks.
std::vector<SnapshotAudioTrack> remove_snapshot_audio(const std::filesystem::path& folder, std::string_view id,
                                                      const AppError& failure);

// At most 14 frames "{id}-film-NN.jpg", 160 pixels wide, spread over the video; answers their
// paths in name order. Ffmpeg "FFmpeg wrote no filmstrip frames." when none came out.
Result<std::vector<std::filesystem::path>> make_filmstrip(const std::filesystem::path& ffmpeg,
                                                          const std::filesystem::path& folder, std::string_view id,
                                                          double duration, const std::filesystem::path& video);
// Deletes the snapshot's "{id}-film-" files; answers no frames.
std::vector<std::filesystem::path> remove_snapshot_filmstrip(const std::filesystem::path& folder, std::string_view id,
                                                             const AppError& failure);
// The folder's files named "{prefix}...jpg" (valid UTF-8 names only), unsorted. Io when the folder
// cannot be listed.
Result<std::vector<std::filesystem::path>> list_filmstrip_frames(const std::filesystem::path& folder,
                                                                 std::string_view prefix);

}  // namespace kivo
