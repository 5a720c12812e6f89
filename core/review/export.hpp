// Exporting a library item to a file outside the library under a byte target: a video bit rate
// from the target and the duration, up to four encoding attempts while the result is too big, and
// a progress fraction that never falls. The item's file, library.json and the other items' files
// are never written; the destination is touched only by the final rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/library/library.hpp"

namespace kivo {

inline constexpr std::string_view kExportSameFile = "Choose a different file than the original.";
inline constexpr std::string_view kExportNotAFile = "The export destination must be a file path.";
inline constexpr std::string_view kExportUnknownDuration = "The video's duration is unknown, so it cannot be sized.";
// The most attempts of one export.
inline constexpr int kExportAttempts = 4;
// The least video bit rate an export asks for, kbit/s.
inline constexpr std::uint32_t kMinExportVideoKbps = 100;

// The answer of an export.
struct ExportResult {
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double duration_seconds = 0.0;

    bool operator==(const ExportResult&) const = default;
};

using ExportProgressFn = std::function<void(double)>;

// Writes a copy of the item to `destination` (made absolute against the working folder) of at most
// `target` bytes. `progress` gets fractions that never fall, ending with 1.0.
Result<ExportResult> export_to_size(Library& library, std::string_view item_id, std::uint64_t target,
                                    const std::filesystem::path& destination, const ExportProgressFn& progress);

// Refuses (Invalid "Choose a different file than the original.") a destination that is the item's
// file, library.json, its copy or another item's media, by path or, when it exists, by being the
// same file. `destination` is absolute.
Status check_export_destination(Library& library, const LibraryItem& item, const std::filesystem::path& destination);

// The hidden file ".{name}.{ULID}.part" beside the destination, its folder created first. Invalid
// when the destination names no file (an empty name, "." or "..").
Result<std::filesystem::path> export_staging_path(const std::filesystem::path& destination);

// Removes a file, a symbolic link (not what it points to) or a whole folder; errors are ignored.
void remove_path(const std::filesystem::path& path);

// Removes its path when it goes out of scope.
class TempPathGuard {
public:
    TempPathGuard() = default;
    explicit TempPathGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempPathGuard() {
        if (path_) remove_path(*path_);
    }
    TempPathGuard(const TempPathGuard&) = delete;
    TempPathGuard& operator=(const TempPathGuard&) = delete;

    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    std::optional<std::filesystem::path> path_;
};

// What ffprobe tells an export about its source.
struct ExportProbe {
    bool has_video = false;
    double duration = 0.0;      // 0 when absent or unreadable
    std::uint32_t height = 0;   // of the first video stream; 0 when absent
    std::optional<double> fps;  // of the first video stream
    std::size_t audio_streams = 0;

    bool operator==(const ExportProbe&) const = default;
};

// Texts of the export's messages: decimal megabytes ("1.0 MB", "12 MB"), and a duration in whole
// seconds ("59 s", "2:05 min").
namespace export_size {
std::string size_text(std::uint64_t bytes);
std::string duration_text(double seconds);
}  // namespace export_size

}  // namespace kivo
