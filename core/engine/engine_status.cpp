/*
 * Builds one status record from the values gathered in EngineStatusInputs, without changing
 * anything. Without a pipeline it returns early with just the starting flag and the last error.
 * With one, it takes the counters from a single buffer_stats() call, then adds screens or the
 * captured target, encoder text and storage kind.
 */
#include "core/engine/engine_status.hpp"

#include <algorithm>

#include "core/buffer/pipeline.hpp"

namespace kivo {

std::optional<std::string> join_encoder_names(const std::vector<std::string>& encoders) {
    std::vector<std::string> distinct;
    // The linear search keeps first-appearance order: {"a", "b", "a"} gives "a + b".
    for (const auto& name : encoders)
        if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
    if (distinct.empty()) return std::nullopt;
    std::string joined = distinct.front();
    for (std::size_t i = 1; i < distinct.size(); ++i) joined += " + " + distinct[i];
    return joined;
}

EngineStatus engine_status_snapshot(const EngineStatusInputs& inputs) {
    EngineStatus status;
    status.starting = inputs.starting;
    const Pipeline* pipeline = inputs.pipeline.get();
    if (!pipeline) {
        status.error = inputs.last_error;
        return status;
    }
    // Read once, so the flags, sizes and error below come from the same reading.
    const PipelineStats stats = pipeline->buffer_stats();
    status.capturing = stats.running;
    status.recording = stats.recording;
    status.buffered_seconds = stats.buffered_seconds;
    status.buffer_bytes = stats.buffer_bytes;
    status.recording_seconds = stats.recording_seconds;
    // The stop length replaces the running one only while the pipeline still records: with 12.5 s
    // counted and saving_at 10.0, 10.0 is reported.
    if (inputs.saving_at && stats.recording) {
        status.saving = true;
        status.recording_seconds = *inputs.saving_at;
    }

    if (!inputs.capture_target) {
        for (const auto& display : pipeline->displays()) status.displays.push_back(display.id);
        if (!status.displays.empty()) status.display_id = status.displays.front();
    } else {
        status.capture_target = inputs.capture_target;
    }
    status.can_choose_displays = status.capturing && pipeline->displays().size() > 1;
    status.encoder = join_encoder_names(pipeline->encoders());
    status.audio_tracks = pipeline->audio_labels();
    status.buffer_storage = pipeline->in_memory() ? "memory" : "disk";
    status.auto_capture_trigger = inputs.auto_capture_trigger;
    status.capture_source = inputs.capture_target_kind;
    // The session's own error wins over the engine's last one.
    status.error = stats.error ? stats.error : inputs.last_error;
    return status;
}

}  // namespace kivo
