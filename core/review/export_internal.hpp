// What export.cpp keeps to itself and its tests.
#pragma once

#include "core/review/export.hpp"

namespace kivo {

// A new private work folder "plova-export-{ULID}" in TMPDIR (else /tmp), made with an exclusive
// mkdir of mode 0700, so that nothing already there is ever used.
Result<std::filesystem::path> make_export_work_dir();

// A rate text "num/den" or "num" as frames per second; none unless finite and above 0.
std::optional<double> parse_frame_rate(std::string_view text);

// Whether "libx264" is one of the encoder names.
bool has_libx264(const std::vector<std::string>& encoders);

// Reads ffprobe's JSON answer; Invalid "Invalid JSON: {}" when it does not read.
Result<ExportProbe> read_export_probe(std::string_view json);

// The bit rates of an export, kbit/s.
struct ExportBudget {
    double total = 0.0;
    std::uint32_t audio = 0;
    double video = 0.0;

    bool operator==(const ExportBudget&) const = default;
};
ExportBudget export_budget(std::uint64_t target, double duration, bool has_audio);
// The least target that leaves 100 kbit/s of video (with 32 kbit/s of audio when there is audio).
std::uint64_t least_export_size(double duration, bool has_audio);
// The video rate lowered to what the source itself holds, but not below 100 from this cap.
std::uint32_t source_capped_rate(std::uint32_t video_kbps, std::uint64_t source_bytes, double duration,
                                 std::uint32_t audio_kbps);
// The rate of the next attempt after one of `video_kbps` gave `size` bytes for `target`: scaled by
// target / size and a further 0.95, and at least 1 below the last.
std::uint32_t next_export_rate(std::uint32_t video_kbps, std::uint64_t target, std::uint64_t size);

}  // namespace kivo
