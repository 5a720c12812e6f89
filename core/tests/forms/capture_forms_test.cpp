/*
 * Checks the JSON texts built for displays, preview images, sound devices and the tools report,
 * character by character, since key order and null handling are part of what the reader of the
 * text gets. Each test fills a plain record and compares the whole text. A value that can't be
 * written as JSON text gives an error instead of a partial text.
 */
#include "core/forms/capture_forms.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_writer.hpp"

using kivo::DisplayInfo;
using kivo::PreviewImage;
using kivo::SoundDevices;
using kivo::ToolsStatus;

namespace {

// On an error this records a test failure and returns an empty string, so value() is not called on
// a failed result and the caller's comparison fails too.
std::string text_of(const kivo::JsonResult<std::string>& result) {
    EXPECT_TRUE(result.ok()) << result.error().message;
    return result.ok() ? result.value() : std::string();
}

TEST(DisplaysJson, ExactText) {
    // The first screen lies left of the desktop's origin, hence x = -1920; the quotes and the ë in
    // the second name test escaping and plain UTF-8 output.
    const std::vector<DisplayInfo> displays = {
        {"67", "DP-1", 1920, 1080, -1920, 0, true},
        {"68", "Zoë \"left\"", 2560, 1440, 0, -200, false},
    };
    EXPECT_EQ(text_of(kivo::displays_text(displays)),
              R"([{"id":"67","name":"DP-1","width":1920,"height":1080,"x":-1920,"y":0,"primary":true},)"
              R"({"id":"68","name":"Zoë \"left\"","width":2560,"height":1440,"x":0,"y":-200,"primary":false}])");
    EXPECT_EQ(text_of(kivo::displays_text({})), "[]");
}

TEST(PreviewJson, ExactText) {
    const PreviewImage image{"data:image/jpeg;base64,/9j/4AAQ", 640, 360};
    EXPECT_EQ(text_of(kivo::preview_text(image)),
              R"({"dataUrl":"data:image/jpeg;base64,/9j/4AAQ","width":640,"height":360})");
}

TEST(SoundDevicesJson, ExactText) {
    const SoundDevices devices{{"default", "hw:CARD=PCH,DEV=0"}, {}};
    EXPECT_EQ(text_of(kivo::sound_devices_text(devices)), R"({"inputs":["default","hw:CARD=PCH,DEV=0"],"outputs":[]})");
}

TEST(ToolsJson, ExactTextWithAndWithoutFfmpeg) {
    ToolsStatus found;
    found.ffmpeg = "/opt/ffmpeg dir/ffmpeg";
    found.ffprobe = "/usr/bin/ffprobe";
    found.version = "5.1.6-0+deb12u1";
    found.encoders = {"libx264", "aac"};
    found.inputs = {"x11grab", "lavfi"};
    EXPECT_EQ(text_of(kivo::tools_text(found)),
              R"({"ffmpeg":"/opt/ffmpeg dir/ffmpeg","ffprobe":"/usr/bin/ffprobe","version":"5.1.6-0+deb12u1",)"
              R"("encoders":["libx264","aac"],"inputs":["x11grab","lavfi"]})");
    EXPECT_EQ(text_of(kivo::tools_text(ToolsStatus{})),
              R"({"ffmpeg":null,"ffprobe":null,"version":null,"encoders":[],"inputs":[]})");
}

TEST(ToolsJson, PathThatIsNotUtf8FailsTheWholeText) {
    ToolsStatus tools;
    // The byte 0xFF can't occur in UTF-8. The escape ends at "p", which is not a hex digit.
    tools.ffprobe = std::string("/usr/bin/ff\xFFprobe");
    const auto text = kivo::tools_text(tools);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, kivo::kPathNotUtf8);
}

}  // namespace
