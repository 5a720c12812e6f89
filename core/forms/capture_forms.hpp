// The JSON forms in which the page receives what there is to capture with: the screens, a
// screen's still, the sound devices and the FFmpeg tools. Compact; members in fixed order; absent
// optional values as null; texts and paths as in json_writer.hpp. The only failure is a path that
// is not UTF-8: "path contains invalid UTF-8 characters".
#pragma once

#include <string>
#include <vector>

#include "core/base/json_reader.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/ffmpeg_tools.hpp"
#include "core/engine/engine.hpp"

namespace kivo {

// The sound devices the page can choose from, by their ALSA names.
struct SoundDevices {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// [{id, name, width, height, x, y, primary}, ...] in the given order.
JsonResult<std::string> displays_text(const std::vector<DisplayInfo>& displays);
// {dataUrl, width, height}: the still as the page puts it into an image.
JsonResult<std::string> preview_text(const PreviewImage& image);
// {inputs, outputs}.
JsonResult<std::string> sound_devices_text(const SoundDevices& devices);
// {ffmpeg, ffprobe, version, encoders, inputs}.
JsonResult<std::string> tools_text(const ToolsStatus& tools);

}  // namespace kivo
