/*
 * Serialises events, status, snapshots, exports and uploads to JSON text. Functions that append to
 * a caller's buffer go through write_into(), which undoes a failed write; the others build a
 * string of their own and return it. The member writers are shared, so a status or a snapshot
 * looks the same inside an event as in a direct answer. Most forms use JsonWriter, while the
 * upload and target test answers are built as nlohmann values and dumped.
 */
#include "core/forms/json_forms.hpp"

#include <cmath>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/forms/json_forms_internal.hpp"

namespace kivo {

namespace {

// Runs a writer on the buffer; on failure the buffer gets back its old length, so no partial
// JSON is left behind.
template <class F>
JsonStatus write_into(std::string& out, F&& write) {
    // The buffer may already hold text, so a failure cuts back to this length instead of clearing
    // it: with 3 characters before the call, 3 remain after a failed one.
    const std::size_t start = out.size();
    JsonWriter writer(out);
    write(writer);
    auto status = writer.status();
    if (!status.ok()) out.resize(start);
    return status;
}

// The status members, inside an open object.
void write_status_members(JsonWriter& w, const EngineStatus& s) {
    // Writes no braces, which lets status_to_json() use these as the whole object and
    // engine_event_to_json() place them after "type" at the same level. The caller opens and
    // closes the object.
    w.key("capturing").boolean(s.capturing);
    w.key("recording").boolean(s.recording);
    w.key("bufferedSeconds").floating(s.buffered_seconds);
    w.key("bufferBytes").unsigned_integer(s.buffer_bytes);
    w.key("recordingSeconds").floating(s.recording_seconds);
    w.key("displayId").optional_string(s.display_id);
    w.key("displays").string_list(s.displays);
    w.key("canChooseDisplays").boolean(s.can_choose_displays);
    w.key("encoder").optional_string(s.encoder);
    w.key("audioTracks").string_list(s.audio_tracks);
    w.key("bufferStorage").optional_string(s.buffer_storage);
    w.key("autoCaptureTrigger").optional_string(s.auto_capture_trigger);
    w.key("captureTarget").optional_string(s.capture_target);
    w.key("captureSource").optional_string(s.capture_source);
    w.key("error").optional_string(s.error);
    w.key("starting").boolean(s.starting);
    w.key("saving").boolean(s.saving);
}

// Writes a complete array value, so a key must be pending on the writer when this is called, as
// both callers arrange.
void write_audio_tracks(JsonWriter& w, const std::vector<SnapshotAudioTrack>& tracks) {
    w.begin_array();
    for (const auto& track : tracks) {
        w.begin_object();
        w.key("label").string(track.label);
        w.key("path").path(track.path);
        // A track without a waveform still has the member, as null, while the track's own path is
        // required.
        w.key("waveform").optional_path(track.waveform);
        w.key("kind").string(track.kind);
        w.key("silent").boolean(track.silent);
        w.end_object();
    }
    w.end_array();
}

void write_review_snapshot(JsonWriter& w, const ReviewSnapshot& s) {
    w.begin_object();
    w.key("id").string(s.id);
    w.key("path").path(s.path);
    w.key("durationSeconds").floating(s.duration_seconds);
    w.key("createdAt").string(s.created_at);
    w.key("filmstrip").path_list(s.filmstrip);
    w.key("bufferedSeconds").floating(s.buffered_seconds);
    w.key("limitSeconds").unsigned_integer(s.limit_seconds);
    w.key("displays").string_list(s.displays);
    w.key("previews").begin_array();
    for (const auto& preview : s.previews) {
        w.begin_object();
        w.key("display").string(preview.display);
        w.key("name").string(preview.name);
        w.key("path").path(preview.path);
        w.end_object();
    }
    w.end_array();
    // The key stands alone because the next call supplies its value; nothing else may be written
    // between the two.
    w.key("audio");
    write_audio_tracks(w, s.audio);
    w.end_object();
}

}  // namespace

JsonStatus engine_event_to_json(const EngineEvent& event, std::string& out) {
    return write_into(out, [&](JsonWriter& w) {
        w.begin_object();
        // The name is looked up by the variant's index, so it comes out right only while the name
        // table and the variant list share one order.
        w.key("type").string(engine_event_type(event));
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                // The branches are chosen at compile time for each alternative. LibraryChanged
                // matches none and yields just {"type":"libraryChanged"}; a new alternative
                // without a branch would likewise compile and send its type alone.
                if constexpr (std::is_same_v<T, EngineEvent::Status>) {
                    write_status_members(w, e.status);
                } else if constexpr (std::is_same_v<T, EngineEvent::ClipSaved> ||
                                     std::is_same_v<T, EngineEvent::RecordingSaved>) {
                    w.key("item");
                    write_library_item(w, e.item);
                } else if constexpr (std::is_same_v<T, EngineEvent::CaptureStopped>) {
                    w.key("error").optional_string(e.error);
                } else if constexpr (std::is_same_v<T, EngineEvent::Warning>) {
                    w.key("message").string(e.message);
                } else if constexpr (std::is_same_v<T, EngineEvent::AutoCapture>) {
                    w.key("action").string(variant_name(e.action));
                    w.key("trigger").string(e.trigger);
                    w.key("message").optional_string(e.message);
                } else if constexpr (std::is_same_v<T, EngineEvent::BufferKept>) {
                    // The snapshot is nested under its own key, unlike the status members, so its
                    // "id" and "path" stay apart from the event's "trigger".
                    w.key("snapshot");
                    write_review_snapshot(w, e.snapshot);
                    w.key("trigger").string(e.trigger);
                }
            },
            event.event);
        w.end_object();
    });
}

std::string status_to_json(const EngineStatus& status) {
    // The writer's status is not looked at, which holds only as long as write_status_members()
    // writes no path. A path member added there would need a result type here.
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    write_status_members(w, status);
    w.end_object();
    return out;
}

JsonStatus library_item_to_json(const LibraryItem& item, std::string& out) {
    return write_into(out, [&](JsonWriter& w) { write_library_item(w, item); });
}

JsonStatus library_items_to_json(const std::vector<LibraryItem>& items, std::string& out) {
    return write_into(out, [&](JsonWriter& w) {
        w.begin_array();
        for (const auto& item : items) write_library_item(w, item);
        w.end_array();
    });
}

JsonStatus review_snapshot_to_json(const ReviewSnapshot& snapshot, std::string& out) {
    return write_into(out, [&](JsonWriter& w) { write_review_snapshot(w, snapshot); });
}

JsonResult<std::string> snapshot_media_text(const SnapshotMediaPart& part) {
    std::string out;
    // The local string starts empty, so a failure leaves it empty and the macro returns the error
    // before it is used.
    KIVO_JSON_TRY(write_into(out, [&](JsonWriter& w) {
        w.begin_object();
        w.key("id").string(part.id);
        w.key("filmstrip");
        // Null and [] differ: an absent filmstrip is null, whereas one that is present with no
        // pictures is written as []. The audio below follows the same rule.
        if (part.filmstrip)
            w.path_list(*part.filmstrip);
        else
            w.null();
        w.key("audio");
        if (part.audio)
            write_audio_tracks(w, *part.audio);
        else
            w.null();
        w.end_object();
    }));
    return out;
}

std::string snapshot_progress_text(std::string_view step, int number, int steps) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("number").signed_integer(number);
    w.key("step").string(step);
    w.key("steps").signed_integer(steps);
    w.end_object();
    return out;
}

std::string buffer_room_text(const BufferRoom& room) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("diskFree");
    // Tests whether a value is present, not its size, so a full disk gives 0 and an unmeasured one
    // gives null.
    if (room.disk_free)
        w.unsigned_integer(*room.disk_free);
    else
        w.null();
    // These two are always null, but the keys stay so that the object keeps its full set of
    // members.
    w.key("memoryAvailable").null();
    w.key("memoryTotal").null();
    w.key("memoryCap").unsigned_integer(room.memory_cap);
    w.key("autoMemoryBytes").unsigned_integer(room.auto_memory_bytes);
    w.end_object();
    return out;
}

JsonResult<std::string> path_text(const std::filesystem::path& path) {
    std::string out;
    JsonWriter w(out);
    // The path is the whole document here, with no object around it; the result is a quoted,
    // escaped string.
    w.path(path);
    KIVO_JSON_TRY(w.status());
    return out;
}

JsonResult<std::string> export_result_text(const ExportResult& result) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("path").path(result.path);
    w.key("sizeBytes").unsigned_integer(result.size_bytes);
    w.key("width").unsigned_integer(result.width);
    w.key("height").unsigned_integer(result.height);
    w.key("durationSeconds");
    // JSON has no notation for NaN or infinity, so such a duration is turned into null before it
    // reaches the writer.
    if (std::isfinite(result.duration_seconds))
        w.floating(result.duration_seconds);
    else
        w.null();
    w.end_object();
    KIVO_JSON_TRY(w.status());
    return out;
}

JsonResult<std::string> export_progress_text(std::string_view id, double fraction) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("id").string(id);
    w.key("fraction");
    // Same guard as for the export's duration. The fraction is not clamped, so a value outside 0
    // to 1 passes through as given.
    if (std::isfinite(fraction))
        w.floating(fraction);
    else
        w.null();
    w.end_object();
    KIVO_JSON_TRY(w.status());
    return out;
}

JsonResult<std::string> upload_outcome_text(const UploadOutcome& outcome) {
    // The ordered variant keeps members in the order they are assigned; plain nlohmann::json would
    // sort them by key.
    nlohmann::ordered_json answer;
    answer["url"] = outcome.url;
    answer["remoteId"] = outcome.remoteId ? nlohmann::ordered_json(*outcome.remoteId) : nlohmann::ordered_json();
    answer["processing"] = outcome.processing;
    // An indent of -1 gives compact output on one line, and false leaves non-ASCII characters as
    // UTF-8. The replace handler puts U+FFFD where bytes are invalid; the default handler would
    // throw.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonResult<std::string> target_test_text(const S3TestOutcome& outcome) {
    nlohmann::ordered_json answer;
    answer["url"] = outcome.url;
    answer["linkWorks"] = outcome.link_works;
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kivo
