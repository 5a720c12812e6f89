// The names of the events the program sends to its pages. The page listens by the same names
// (web/src/api/events.ts for the application's events, web/src/platform/index.ts for the shell's);
// `EventNames` in the tests keeps the two sides equal.
#pragma once

#include <array>
#include <string_view>

namespace kivo::events {

// The application's events.
inline constexpr std::string_view kEngine = "plova://event";        // an engine event (record)
inline constexpr std::string_view kUiAction = "plova://ui-action";  // an action for the page (text)
inline constexpr std::string_view kUploadProgress = "plova://upload-progress";
inline constexpr std::string_view kExportProgress = "plova://export-progress";
inline constexpr std::string_view kFfmpegInstall = "plova://ffmpeg-install";
inline constexpr std::string_view kSnapshotProgress = "kivo://snapshot-progress";
inline constexpr std::string_view kSnapshotMedia = "kivo://snapshot-media";  // a snapshot's film strip or sound rows

// The shell's events about its window and the updater.
inline constexpr std::string_view kWindowResized = "kivo://window-resized";
inline constexpr std::string_view kDragDrop = "kivo://drag-drop";
inline constexpr std::string_view kUpdateProgress = "kivo://update-progress";
// A close of the window asked while the page holds unsaved changes (the page answers it).
inline constexpr std::string_view kCloseRequested = "kivo://close-requested";

inline constexpr std::array kAll = {kEngine,        kUiAction,         kUploadProgress, kExportProgress,
                                    kFfmpegInstall, kSnapshotProgress, kSnapshotMedia,  kWindowResized,
                                    kDragDrop,      kUpdateProgress,   kCloseRequested};

}  // namespace kivo::events
