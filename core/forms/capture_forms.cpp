/*
 * Turns screens, a still, sound devices and tool details into JSON text through two small helpers.
 * written() owns the string and the writer, runs a callback and checks the writer's status once at
 * the end; object_text() wraps that in one pair of braces. Each public function therefore supplies
 * just its members, and the order of its calls is the order in the output.
 */
#include "core/forms/capture_forms.hpp"

#include "core/base/json_writer.hpp"

namespace kivo {

namespace {

// The text one writer run leaves, or the writer's error.
template <class F>
JsonResult<std::string> written(F&& write) {
    // The writer appends to this local string, so when the status check fails the partial text is
    // dropped with it and the caller gets the error alone.
    std::string out;
    JsonWriter w(out);
    write(w);
    KIVO_JSON_TRY(w.status());
    return out;
}

// The text of one object whose members `members` writes.
template <class F>
JsonResult<std::string> object_text(F&& members) {
    // The callback must leave every array or object it opens closed, because end_object() follows
    // directly.
    return written([&](JsonWriter& w) {
        w.begin_object();
        members(w);
        w.end_object();
    });
}

}  // namespace

JsonResult<std::string> displays_text(const std::vector<DisplayInfo>& displays) {
    return written([&](JsonWriter& w) {
        w.begin_array();
        for (const auto& d : displays) {
            w.begin_object();
            w.key("id").string(d.id);
            w.key("name").string(d.name);
            w.key("width").unsigned_integer(d.width);
            w.key("height").unsigned_integer(d.height);
            w.key("x").signed_integer(d.x);
            w.key("y").signed_integer(d.y);
            w.key("primary").boolean(d.primary);
            w.end_object();
        }
        w.end_array();
    });
}

JsonResult<std::string> preview_text(const PreviewImage& image) {
    return object_text([&](JsonWriter& w) {
        w.key("dataUrl").string(image.data_url);
        w.key("width").unsigned_integer(image.width);
        w.key("height").unsigned_integer(image.height);
    });
}

JsonResult<std::string> sound_devices_text(const SoundDevices& devices) {
    return object_text([&](JsonWriter& w) {
        w.key("inputs").string_list(devices.inputs);
        w.key("outputs").string_list(devices.outputs);
    });
}

JsonResult<std::string> tools_text(const ToolsStatus& tools) {
    return object_text([&](JsonWriter& w) {
        // The two tool paths are the values here that can make the writer fail; a tool that is
        // absent becomes null and is no error.
        w.key("ffmpeg").optional_path(tools.ffmpeg);
        w.key("ffprobe").optional_path(tools.ffprobe);
        w.key("version").optional_string(tools.version);
        w.key("encoders").string_list(tools.encoders);
        w.key("inputs").string_list(tools.inputs);
    });
}

}  // namespace kivo
