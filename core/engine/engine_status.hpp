// The engine's status: one picture of what capture is doing, for the page, the tray and events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

class Pipeline;

// Fields in the order of their JSON keys (capturing, recording, bufferedSeconds, bufferBytes,
// recordingSeconds, displayId, displays, canChooseDisplays, encoder, audioTracks, bufferStorage,
// autoCaptureTrigger, captureTarget, captureSource, error, starting, saving).
struct EngineStatus {
    bool capturing = false;
    bool recording = false;
    double buffered_seconds = 0.0;
    std::uint64_t buffer_bytes = 0;
    double recording_seconds = 0.0;
    std::optional<std::string> display_id;
    std::vector<std::string> displays;
    bool can_choose_displays = false;
    std::optional<std::string> encoder;
    std::vector<std::string> audio_tracks;
    std::optional<std::string> buffer_storage;  // "memory" or "disk"
    std::optional<std::string> auto_capture_trigger;
    std::optional<std::string> capture_target;
    std::optional<std::string> capture_source;  // "window" or "area"
    std::optional<std::string> error;
    // A recording was asked for while capture was off: capture is starting for it, and the
    // recording begins with the first captured frame.
    bool starting = false;
    // The recording's stop was asked for and it is being saved: it is still recording (its files
    // are in the session until the save ends) and `recording_seconds` holds its length at the stop.
    bool saving = false;

    bool operator==(const EngineStatus&) const = default;
};

// What the engine reads for its status, each taken under its own lock, one after the other: the
// last error, the installed session, the captured window's label, the automatic-capture trigger
// and the kind of target ("window" or "area") the session captures by itself.
struct EngineStatusInputs {
    std::optional<std::string> last_error;
    std::shared_ptr<Pipeline> pipeline;
    std::optional<std::string> capture_target;
    std::optional<std::string> auto_capture_trigger;
    std::optional<std::string> capture_target_kind;
    bool starting = false;
    // The recording's length when its stop was asked for, while it is being saved.
    std::optional<double> saving_at = std::nullopt;
};

// The snapshot. Only reads; never fails.
EngineStatus engine_status_snapshot(const EngineStatusInputs& inputs);

// The distinct names in order of first appearance, joined with " + "; none for an empty list.
std::optional<std::string> join_encoder_names(const std::vector<std::string>& encoders);

}  // namespace kivo
