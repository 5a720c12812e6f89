// What the capture engine reports to the application through its event sink.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/buffer/review_records.hpp"
#include "core/engine/engine_status.hpp"
#include "core/library/library.hpp"

namespace kivo {

// What the automatic-capture watcher did.
enum class AutoCaptureAction : std::uint8_t { Started = 0, Stopped = 1, Failed = 2 };
inline constexpr std::array<std::string_view, 3> kAutoCaptureActionNames = {"started", "stopped", "failed"};
constexpr std::string_view variant_name(AutoCaptureAction action) {
    return kAutoCaptureActionNames[static_cast<std::size_t>(action)];
}

struct EngineEvent {
    // The engine's status changed (start, stop, restart, recording, a session's own report).
    struct Status {
        EngineStatus status;
        bool operator==(const Status&) const = default;
    };
    // The library's items or folder changed; the page reloads its list.
    struct LibraryChanged {
        bool operator==(const LibraryChanged&) const = default;
    };
    struct ClipSaved {
        LibraryItem item;
        bool operator==(const ClipSaved&) const = default;
    };
    struct RecordingSaved {
        LibraryItem item;
        bool operator==(const RecordingSaved&) const = default;
    };
    // Capture ended by itself; `error` says why when it failed.
    struct CaptureStopped {
        std::optional<std::string> error;
        bool operator==(const CaptureStopped&) const = default;
    };
    struct Warning {
        std::string message;
        bool operator==(const Warning&) const = default;
    };
    struct AutoCapture {
        AutoCaptureAction action = AutoCaptureAction::Started;
        std::string trigger;
        std::optional<std::string> message;
        bool operator==(const AutoCapture&) const = default;
    };
    // The automatic-capture watcher kept the buffer as a snapshot when it stopped capture.
    struct BufferKept {
        ReviewSnapshot snapshot;
        std::string trigger;
        bool operator==(const BufferKept&) const = default;
    };

    // The variants in their declared order (the index is the order of `kEngineEventTypes`).
    using Variant = std::variant<Status, LibraryChanged, ClipSaved, RecordingSaved, CaptureStopped, Warning,
                                 AutoCapture, BufferKept>;
    Variant event;

    bool operator==(const EngineEvent&) const = default;
};

// The "type" of each variant, in declared order.
inline constexpr std::array<std::string_view, 8> kEngineEventTypes = {"status",         "libraryChanged", "clipSaved",
                                                                      "recordingSaved", "captureStopped", "warning",
                                                                      "autoCapture",    "bufferKept"};
inline std::string_view engine_event_type(const EngineEvent& event) { return kEngineEventTypes[event.event.index()]; }

}  // namespace kivo
