/*
 * Checks how settings text and already parsed JSON values become a Settings record, and where the
 * default values come from. The table tests feed inputs to the readers and compare either the
 * exact error or the whole record with default_settings() after a small edit, so a field left out
 * of an edit is checked to keep its default. A second table runs both readers on the same input
 * and pins down where they differ. The library folder tests change process-wide environment
 * variables through a guard that puts them back, and one forks a child to take on another user id.
 */
#include "core/settings/settings.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings/settings_internal.hpp"
#include "testing/temp_dir.hpp"

using kivo::Settings;
using kivo::TargetConfig;

namespace {

using Edit = std::function<void(Settings&)>;

// One row of the table: an empty error means the input must be accepted. A null edit then means
// that the result equals the defaults exactly.
struct TextCase {
    std::string input;
    Edit edit;          // the record expected: default_settings() changed by this (when no error)
    std::string error;  // else the exact message with its position
};

// Folds success and failure into one string, so a comparison with "ok" prints the reader's own
// message and position when an input is refused unexpectedly.
std::string outcome_text(const kivo::JsonResult<Settings>& result) {
    return result.ok() ? "ok" : result.error().describe();
}

// Arguments follow the order of the positional form `["s3","t","l","e","r","b","a","p"]` after its
// tag. The two defaults are what a target must hold when its text gives neither prefix nor
// pathStyle.
TargetConfig s3(std::string id, std::string label, std::string endpoint, std::string region, std::string bucket,
                std::string access, std::string base, std::string prefix = "", bool path_style = false) {
    return TargetConfig{TargetConfig::S3{id, label, endpoint, region, bucket, access, base, prefix, path_style}};
}

// Seven members without braces or kind, so a case can put the tag before or after them. The 140
// bytes are counted into fixed columns below: 25 bytes of opening, these 140 and the 15 of
// `,"prefix":null}` put the closing bracket at column 181. Changing a value's length here moves
// that column and the 185 of the pathStyle case.
const std::string kS3Fields =
    R"("id":"t1","label":"Bucket","endpoint":"https://s3.example","region":"eu","bucket":"b","accessKey":"AK","publicBaseUrl":"https://cdn.example")";

// " at line 1 column C" naming the byte that follows the first `marker` in `text` (one-line inputs).
std::string at_byte_after(const std::string& text, const std::string& marker) {
    // find() gives a 0-based index, so adding the marker's size lands on the next byte and the
    // final 1 makes it a column. For `[1,2]` and the marker `1,` that is 1 + 2 + 1 = 4, the column
    // of the 2. The marker must occur in the text and its first occurrence counts.
    return " at line 1 column " + std::to_string(text.find(marker) + marker.size() + 1);
}

// Messages are compared in full, position included, so a change of wording or of byte counting
// fails here. The nesting case shows how exact this is: three containers are open before the 125
// brackets, whose first is at column 37, so the 128th level is refused at column 36 + 125 = 161,
// although the member holding them is an unknown one.
TEST(SettingsText, RecordsAndExactMessages) {
    // The positional form of the whole record has 24 places. The 7 is a 25th element and must be
    // refused at its own column, not skipped. A field added to the record needs another element
    // here.
    const std::string positional25 =
        R"([null,"/l",null,[],"combined",60,null,"medium","auto",60,"auto",30,true,null,"system",[],false,null,30,[],{},"screens",null,null,7])";
    // Eleven values fill AutoCapture in field order and the 9 is one too many. The list is nested
    // in an object, so this shows that the length limit holds for inner records as well.
    const std::string auto12 =
        R"({"autoCapture":[true,true,true,[],false,true,10,true,"window","app","sameAsCapture",9]})";
    // Columns count bytes from 1, and a refused scalar is placed at its last byte: the 1 of
    // `{"fps":-1}` is column 9. A repeated key is placed at its closing quote, column 14 in
    // `{"fps":1,"fps":2}`. A stray byte is named itself, so `{} x` gives column 4, while empty
    // text gives column 0. One leading byte order mark is skipped and not counted, and a second
    // one is an error at column 1. A map where a list belongs is refused before its brace:
    // `{"targets":{}}` gives column 11, the colon.
    const std::vector<TextCase> cases = {
        // The record and its forms.
        {"{}", nullptr, ""},
        {"[]", nullptr, ""},
        {"\xEF\xBB\xBF{}", nullptr, ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", nullptr, "expected value at line 1 column 1"},
        {"", nullptr, "EOF while parsing a value at line 1 column 0"},
        {" \n\t", nullptr, "EOF while parsing a value at line 2 column 1"},
        {"{} \r\n\t ", nullptr, ""},
        {"{} x", nullptr, "trailing characters at line 1 column 4"},
        {"{}{}", nullptr, "trailing characters at line 1 column 3"},
        {"5", nullptr, "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
        {"null", nullptr, "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({"fps":1,"fps":2})", nullptr, "duplicate field `fps` at line 1 column 14"},
        {R"({"x":1,"x":[2]})", nullptr, ""},
        {R"({"FPS":1,"fps":24})", [](Settings& s) { s.fps = 24; }, ""},
        {R"([null, "/tmp/lib", "d1", ["d1", "d2"], "separate"])",
         [](Settings& s) {
             // The list has five elements and the first is null, which leaves ffmpegPath empty as
             // it is by default. The other four land in these fields, and the places after them
             // keep their defaults.
             s.libraryDir = "/tmp/lib";
             s.displayId = "d1";
             s.displayIds = {"d1", "d2"};
             s.multiDisplayOutput = kivo::MultiDisplayOutput::Separate;
         },
         ""},
        {positional25, nullptr, "trailing characters" + at_byte_after(positional25, "null,null,")},
        {R"([null,"/l",null,[],"combined",60,null,"medium","auto",60,"auto",30,true,null,"system",[],false,null,30,[],{},"screens",null,null,])",
         nullptr, "trailing comma at line 1 column 130"},
        // Enumerations.
        {R"({"quality":"Medium"})", nullptr,
         "unknown variant `Medium`, expected one of `low`, `medium`, `high` at line 1 column 19"},
        {R"({"multiDisplayOutput":"both"})", nullptr,
         "unknown variant `both`, expected `combined` or `separate` at line 1 column 28"},
        {R"({"quality":{"high":null}})", [](Settings& s) { s.quality = kivo::Quality::High; }, ""},
        {R"({"quality":{"high":1}})", nullptr, "invalid type: integer `1`, expected unit at line 1 column 20"},
        {R"({"quality":null})", nullptr, "expected value at line 1 column 12"},
        {R"({"quality":{}})", nullptr, "expected value at line 1 column 13"},
        {R"({"quality":{"low":null,"high":null}})", nullptr, "expected value at line 1 column 22"},
        {R"({"bufferStorage":"disk","audioSource":"apps","captureSource":"area"})",
         [](Settings& s) {
             s.bufferStorage = kivo::BufferStorage::Disk;
             s.audioSource = kivo::AudioSource::Apps;
             s.captureSource = kivo::CaptureSource::Area;
         },
         ""},
        // Encoder.
        {R"({"encoder":" Auto "})", nullptr, ""},
        {R"({"encoder":""})", nullptr, ""},
        {R"({"encoder":"\u3000aUtO\u00a0"})", nullptr, ""},
        {R"({"encoder":" h264_vaapi "})", [](Settings& s) { s.encoder = "h264_vaapi"; }, ""},
        {R"({"encoder":null})", nullptr, "invalid type: null, expected a string at line 1 column 15"},
        // Numbers.
        {R"({"maxHeight":null})", nullptr, ""},
        {R"({"maxHeight":0})", [](Settings& s) { s.maxHeight = 0; }, ""},
        {R"({"fps":-1})", nullptr, "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {R"({"fps":4294967296})", nullptr, "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"fps":4294967295})", [](Settings& s) { s.fps = 4294967295u; }, ""},
        {R"({"fps":0})", [](Settings& s) { s.fps = 0; }, ""},
        {R"({"fps":60.0})", nullptr, "invalid type: floating point `60.0`, expected u32 at line 1 column 11"},
        {R"({"fps":"60"})", nullptr, "invalid type: string \"60\", expected u32 at line 1 column 11"},
        {R"({"fps":true})", nullptr, "invalid type: boolean `true`, expected u32 at line 1 column 11"},
        {R"({"fps":-0})", nullptr, "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
        // Texts, paths and lists.
        {R"({"libraryDir":null})", nullptr, "invalid type: null, expected path string at line 1 column 18"},
        {R"({"libraryDir":""})", [](Settings& s) { s.libraryDir = ""; }, ""},
        {R"({"ffmpegPath":null,"ffmpegPath":"/usr/bin/ffmpeg"})", nullptr,
         "duplicate field `ffmpegPath` at line 1 column 31"},
        {R"({"ffmpegPath":"/opt/ff"})", [](Settings& s) { s.ffmpegPath = "/opt/ff"; }, ""},
        {R"({"ffmpegPath":1})", nullptr, "invalid type: integer `1`, expected path string at line 1 column 15"},
        {R"({"displayIds":[null]})", nullptr, "invalid type: null, expected a string at line 1 column 19"},
        {R"({"displayIds":"d1"})", nullptr, "invalid type: string \"d1\", expected a sequence at line 1 column 18"},
        {R"({"audioApps":["a","","a"],"microphone":"Mic","systemAudioDevice":null,"systemAudio":false})",
         [](Settings& s) {
             // List entries are kept as given, with the blank one and the repeat in place.
             // systemAudioDevice needs no line here because null leaves it at its default.
             s.audioApps = {"a", "", "a"};
             s.microphone = "Mic";
             s.systemAudio = false;
         },
         ""},
        {R"({"audioAppTracks":"yes"})", nullptr,
         "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
        // AutoCapture.
        {R"({"autoCapture":{}})", nullptr, ""},
        {R"({"autoCapture":[true]})", [](Settings& s) { s.autoCapture.enabled = true; }, ""},
        {auto12, nullptr, "trailing characters" + at_byte_after(auto12, R"("sameAsCapture",)")},
        {R"({"autoCapture":{"stopDelaySeconds":-1}})", nullptr,
         "invalid value: integer `-1`, expected u32 at line 1 column 37"},
        {R"({"autoCapture":{"stopDelaySeconds":4294967295}})",
         [](Settings& s) { s.autoCapture.stopDelaySeconds = 4294967295u; }, ""},
        {R"({"autoCapture":{"stopDelaySeconds":4294967296}})", nullptr,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
        {R"({"autoCapture":{"stopDelaySeconds":2.5}})", nullptr,
         "invalid type: floating point `2.5`, expected u32 at line 1 column 38"},
        {R"({"autoCapture":{"enabled":null}})", nullptr, "invalid type: null, expected a boolean at line 1 column 30"},
        {R"({"autoCapture":null})", nullptr, "invalid type: null, expected struct AutoCapture at line 1 column 19"},
        {R"({"autoCapture":{"sound":"Off"}})", nullptr,
         "unknown variant `Off`, expected one of `app`, `everything`, `off`, `sameAsCapture` at line 1 column 29"},
        {R"({"autoCapture":{"capture":{"screens":null},"sound":"off","microphone":"on","apps":["game.exe"]}})",
         [](Settings& s) {
             // The input writes this choice as `{"screens":null}`, the map form of an enumeration,
             // which must give the same value as the bare name used for sound.
             s.autoCapture.capture = kivo::AutoCaptureTarget::Screens;
             s.autoCapture.sound = kivo::AutoCaptureSound::Off;
             s.autoCapture.microphone = kivo::AutoCaptureMicrophone::On;
             s.autoCapture.apps = {"game.exe"};
         },
         ""},
        {R"({"autoCapture":{"enabled":true,"enabled":false}})", nullptr,
         "duplicate field `enabled` at line 1 column 40"},
        {R"({"autoCapture":{"Enabled":true}})", nullptr, ""},
        {R"({"autoCapture":{"apps":[1]}})", nullptr,
         "invalid type: integer `1`, expected a string at line 1 column 25"},
        {R"({"autoCapture":{"apps":{}}})", nullptr, "invalid type: map, expected a sequence at line 1 column 23"},
        // WindowChoice and CaptureArea.
        {R"({"captureWindow":null})", nullptr, ""},
        {R"({"captureWindow":{}})", [](Settings& s) { s.captureWindow = kivo::WindowChoice{}; }, ""},
        {R"({"captureWindow":["0x1","game","Game","Game - game"]})",
         [](Settings& s) {
             // A positional window fills its four texts in order. An empty object is accepted too
             // and gives a present but blank window, unlike null, which gives no window.
             s.captureWindow = kivo::WindowChoice{"0x1", "game", "Game", "Game - game"};
         },
         ""},
        {R"({"captureWindow":7})", nullptr,
         "invalid type: integer `7`, expected struct WindowChoice at line 1 column 18"},
        {R"({"captureArea":{"width":1920}})",
         [](Settings& s) { s.captureArea = kivo::CaptureArea{false, "", 0, 0, 1920, 0}; }, ""},
        {R"({"captureArea":{"x":-16385,"y":2147483647}})",
         [](Settings& s) { s.captureArea = kivo::CaptureArea{false, "", -16385, 2147483647, 0, 0}; }, ""},
        {R"({"captureArea":{"x":2147483648}})", nullptr,
         "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
        {R"({"captureArea":"all"})", nullptr,
         "invalid type: string \"all\", expected struct CaptureArea at line 1 column 20"},
        // Targets.
        {R"({"targets":[{"kind":"s3",)" + kS3Fields + "}]}",
         [](Settings& s) {
             // With kind first and neither optional member given, the target must end up with an
             // empty prefix and path style off.
             s.targets = {s3("t1", "Bucket", "https://s3.example", "eu", "b", "AK", "https://cdn.example")};
         },
         ""},
        {R"({"targets":[{)" + kS3Fields + R"(,"prefix":"clips/","pathStyle":true,"kind":"s3"}]})",
         [](Settings& s) {
             // Here kind is the last member, so the others are met before the sort of target is
             // known. Member order must not change the result.
             s.targets = {
                 s3("t1", "Bucket", "https://s3.example", "eu", "b", "AK", "https://cdn.example", "clips/", true)};
         },
         ""},
        {R"({"targets":[{"id":"a","label":"b","baseUrl":"c"}]})", nullptr, "missing field `kind` at line 1 column 48"},
        {R"({"targets":[{"kind":"S3","id":5}]})", nullptr,
         "unknown variant `S3`, expected `fennoWick` or `s3` at line 1 column 24"},
        {R"({"targets":[{"kind":"s3","kind":"s3"}]})", nullptr, "duplicate field `kind` at line 1 column 31"},
        {R"({"targets":[{"kind":5}]})", nullptr,
         "invalid type: integer `5`, expected variant identifier at line 1 column 21"},
        {R"({"targets":[{"kind":"s3","id":"t","label":"l","endpoint":"e","bucket":"b","accessKey":"a","publicBaseUrl":"p"}]})",
         nullptr, "missing field `region` at line 1 column 111"},
        {R"({"targets":[{"kind":"s3","id":"t","endpoint":"e","region":"","accessKey":"a","publicBaseUrl":"p"}]})",
         nullptr, "missing field `label` at line 1 column 98"},
        // Errors of a target's fields are placed where the targets list stopped: after its closing
        // bracket, or after the comma and white space that follow the target.
        {R"({"targets":[{"kind":"s3",)" + kS3Fields + R"(,"pathStyle":null}, {}]})", nullptr,
         "invalid type: null, expected a boolean at line 1 column 185"},
        {R"({"targets":[{"kind":"s3",)" + kS3Fields + R"(,"prefix":null}]})", nullptr,
         "invalid type: null, expected a string at line 1 column 181"},
        {R"({"targets":[{"kind":"fennoWick","id":"k","label":"Kivo","baseUrl":"https://kivo.example","bucket":"b"}]})",
         [](Settings& s) {
             // The input also carries a bucket, which this kind of target doesn't have. It is
             // ignored like other unknown members, not refused.
             s.targets = {TargetConfig{TargetConfig::Kivo{"k", "Kivo", "https://kivo.example"}}};
         },
         ""},
        {R"({"targets":[{"kind":"fennoWick","id":"k","label":"Kivo"}]})", nullptr,
         "missing field `baseUrl` at line 1 column 57"},
        {R"({"targets":[["fennoWick","k","Kivo","https://kivo.example"]]})",
         [](Settings& s) {
             // In the positional form the tag comes first and isn't counted in lengths:
             // `["fennoWick","k","Kivo"]` is reported as length 2 where 3 are needed, and two
             // extra values give length 4.
             s.targets = {TargetConfig{TargetConfig::Kivo{"k", "Kivo", "https://kivo.example"}}};
         },
         ""},
        {R"({"targets":[["fennoWick","k","Kivo"]]})", nullptr,
         "invalid length 2, expected struct variant TargetConfig::Kivo with 3 elements at line 1 column 37"},
        {R"({"targets":[["fennoWick","k","Kivo","u","x"]]})", nullptr,
         "invalid length 4, expected 3 elements in sequence at line 1 column 45"},
        {R"({"targets":[["s3","t","l","e","r","b","a","p"]]})",
         [](Settings& s) { s.targets = {s3("t", "l", "e", "r", "b", "a", "p")}; }, ""},
        {R"({"targets":[null]})", nullptr,
         "invalid type: null, expected internally tagged enum TargetConfig at line 1 column 16"},
        {R"({"targets":["s3"]})", nullptr,
         "invalid type: string \"s3\", expected internally tagged enum TargetConfig at line 1 column 16"},
        {R"({"targets":{}})", nullptr, "invalid type: map, expected a sequence at line 1 column 11"},
        {"{\"targets\":[{\"kind\":\"fennoWick\",\"z\":" + std::string(125, '[') + std::string(125, ']') + "}]}",
         nullptr, "recursion limit exceeded at line 1 column 161"},
        // Syntax on a later line.
        {"{\n  \"fps\": 30,\n  \"quality\": \"high\",\n}", nullptr, "trailing comma at line 4 column 1"},
    };
    for (const auto& c : cases) {
        // The rows share the same assertions, so without the input in the trace a failure wouldn't
        // show which row caused it.
        SCOPED_TRACE(c.input);
        const auto result = kivo::parse_settings_json(c.input);
        // Error rows end here, because a refused result holds no record to compare.
        if (!c.error.empty()) {
            EXPECT_EQ(outcome_text(result), c.error);
            continue;
        }
        // This has to stop the test before the result is dereferenced below. It also ends the
        // loop, so later rows aren't run after an input is wrongly refused.
        ASSERT_EQ(outcome_text(result), "ok");
        // Built anew for each row, so one row's edit can't leak into the next.
        Settings expected = kivo::default_settings();
        // Calling an empty std::function throws, so rows that expect plain defaults must skip the
        // call.
        if (c.edit) c.edit(expected);
        // Comparing whole records also catches a reader that changes a field the input didn't
        // mention.
        EXPECT_TRUE(*result == expected);
    }
}

// Covers a multi-line record in which the members appear together, with nested objects and a
// target list, where the table above mostly tries one member at a time.
TEST(SettingsText, ReadsAWholeFile) {
    const std::string file = R"({
  "ffmpegPath": null,
  "libraryDir": "/home/u/Videos/Kivo",
  "displayId": "HDMI-1",
  "displayIds": ["HDMI-1", "DP-2"],
  "multiDisplayOutput": "separate",
  "fps": 30,
  "maxHeight": 1080,
  "quality": "high",
  "encoder": "libx264",
  "bufferSeconds": 120,
  "bufferStorage": "memory",
  "clipSeconds": 45,
  "systemAudio": true,
  "systemAudioDevice": "Monitor of Speakers",
  "audioSource": "window",
  "audioApps": ["firefox"],
  "audioAppTracks": true,
  "microphone": "USB Mic",
  "recordingPartMinutes": 10,
  "targets": [{"kind": "fennoWick", "id": "k", "label": "Kivo", "baseUrl": "https://kivo.example"}],
  "autoCapture": {"enabled": true, "stopDelaySeconds": 5},
  "captureSource": "window",
  "captureWindow": {"id": "0x2", "exe": "game", "title": "Game", "name": "Game"},
  "captureArea": {"desktop": true, "displayId": "DP-2", "x": 10, "y": 20, "width": 640, "height": 480}
})";
    const auto result = kivo::parse_settings_json(file);
    ASSERT_TRUE(result.ok()) << result.error().describe();
    const Settings& s = *result;
    // An explicit null must leave the path absent, not present and empty.
    EXPECT_FALSE(s.ffmpegPath.has_value());
    EXPECT_EQ(s.libraryDir, "/home/u/Videos/Kivo");
    EXPECT_EQ(s.displayIds, (std::vector<std::string>{"HDMI-1", "DP-2"}));
    EXPECT_EQ(s.maxHeight, 1080u);
    EXPECT_EQ(s.encoder, "libx264");
    EXPECT_EQ(s.bufferStorage, kivo::BufferStorage::Memory);
    EXPECT_EQ(s.audioSource, kivo::AudioSource::Window);
    EXPECT_EQ(s.recordingPartMinutes, 10u);
    // The size must be settled before the first element is indexed below.
    ASSERT_EQ(s.targets.size(), 1u);
    EXPECT_EQ(s.targets[0].kind(), "fennoWick");
    EXPECT_EQ(s.targets[0].id(), "k");
    EXPECT_TRUE(s.autoCapture.enabled);
    EXPECT_EQ(s.autoCapture.stopDelaySeconds, 5u);
    EXPECT_EQ(s.captureWindow->exe, "game");
    // Positive offsets together with a named display. The extra parentheses keep the commas of the
    // braced value from being read as macro arguments.
    EXPECT_EQ(s.captureArea, (kivo::CaptureArea{true, "DP-2", 10, 20, 640, 480}));

    // The same record given to the value reader.
    const auto from_value = kivo::settings_from_json_value(nlohmann::json::parse(file));
    ASSERT_TRUE(from_value.ok());
    // Comparing with the text reader's record covers the fields that have no check of their own
    // above.
    EXPECT_TRUE(*from_value == s);
}

// The text and the value reader agree, apart from positions and the listed differences.
TEST(SettingsReaders, TextAndValueAgree) {
    struct Pair {
        std::string input;
        std::string value_message;  // empty: same outcome as the text reader, without position
    };
    // Rows with an empty message must give equal records or equal messages from both readers. Rows
    // with a message name what the value reader says where the text reader says something else.
    // For `{"quality":"bad","fps":-1}` the text reader stops at quality, which is written first,
    // while nlohmann::json keeps object keys sorted and so the value reader meets fps first and
    // reports that.
    const std::vector<Pair> pairs = {
        {"{}", ""},
        {"[]", ""},
        {R"({"fps":30,"quality":"low","encoder":" Auto "})", ""},
        {R"({"fps":-1})", ""},
        {R"({"fps":60.0})", ""},
        {R"({"fps":"60"})", ""},
        {R"({"libraryDir":null})", ""},
        {R"({"displayIds":[null]})", ""},
        {R"({"quality":"Medium"})", ""},
        {R"({"quality":{"high":null}})", ""},
        {R"({"quality":{"high":1}})", ""},
        {R"({"maxHeight":null,"captureWindow":null,"captureArea":null})", ""},
        {R"({"autoCapture":null})", ""},
        {R"({"autoCapture":[true]})", ""},
        {R"({"autoCapture":{"stopDelaySeconds":4294967296}})", ""},
        {R"({"autoCapture":{"sound":"Off"}})", ""},
        {R"({"captureArea":{"x":2147483648}})", ""},
        {R"({"targets":[{"id":"k","label":"K","baseUrl":"u","kind":"fennoWick"}]})", ""},
        {R"({"targets":[{"id":"k"}]})", ""},
        {R"({"targets":[{"kind":"S3"}]})", ""},
        {R"({"targets":[{"kind":"s3","id":"t","endpoint":"e","region":"","accessKey":"a","publicBaseUrl":"p"}]})", ""},
        {R"({"targets":[["fennoWick","k","Kivo"]]})", ""},
        {R"({"targets":[["fennoWick","k","Kivo","u","x"]]})", ""},
        {R"({"targets":[null]})", ""},
        {R"([null,"/tmp/l",null,[],"separate"])", ""},
        // Differences: enumerations given other values,
        {R"({"quality":null})", "invalid type: null, expected string or map"},
        {R"({"quality":[]})", "invalid type: sequence, expected string or map"},
        {R"({"quality":{}})", "invalid value: map, expected map with a single key"},
        {R"({"quality":{"low":null,"high":null}})", "invalid value: map, expected map with a single key"},
        // over-long positional forms,
        {R"({"autoCapture":[true,true,true,[],false,true,10,true,"window","app","sameAsCapture",9]})",
         "invalid length 12, expected fewer elements in array"},
        {R"([null,"/l",null,[],"combined",60,null,"medium","auto",60,"auto",30,true,null,"system",[],false,null,30,[],{},"screens",null,null,7])",
         "invalid length 25, expected fewer elements in array"},
        // and the member order: a value's members are met sorted by key.
        {R"({"quality":"bad","fps":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"targets":[{"kind":"s3","label":1,"id":2}]})", "invalid type: integer `2`, expected a string"},
    };
    for (const auto& [input, value_message] : pairs) {
        SCOPED_TRACE(input);
        const auto text = kivo::parse_settings_json(input);
        // The input must be valid JSON for nlohmann too, since parse() throws on a syntax error.
        // Syntax errors are therefore left to the text table.
        const auto value = kivo::settings_from_json_value(nlohmann::json::parse(input));
        // A parsed value no longer knows where it stood in the text, so its errors must leave the
        // position empty and not fill in a made-up one.
        if (!value.ok()) {
            EXPECT_FALSE(value.error().line.has_value());
            EXPECT_FALSE(value.error().column.has_value());
        }
        if (!value_message.empty()) {
            ASSERT_FALSE(value.ok());
            EXPECT_EQ(value.error().message, value_message);
            if (!text.ok()) {
                // Guards the list of differences itself: if both readers come to give the same
                // message, the row fails and belongs among those that agree.
                EXPECT_NE(text.error().message, value_message);
            }
            continue;
        }
        // Both outcomes are printed because a mismatch means that one reader accepted what the
        // other refused. The check has to come before either result is dereferenced.
        ASSERT_EQ(text.ok(), value.ok()) << outcome_text(text) << " / " << outcome_text(value);
        if (text.ok()) {
            EXPECT_TRUE(*text == *value);
        } else {
            // Only the message part is compared, because describe() would add the text reader's
            // position.
            EXPECT_EQ(text.error().message, value.error().message);
            EXPECT_TRUE(text.error().line.has_value());
        }
    }
}

// The readers of inner records work on a reader that may stand in the middle of a larger text, so
// these cases look at what each consumes and how it treats null.
TEST(SettingsReaders, SubRecordReadersOnTheirOwn) {
    {
        // The leading blanks show that the reader itself skips white space before the value. Null
        // is a success holding an empty optional, not an error.
        kivo::JsonReader reader("  null");
        auto none = kivo::read_window_choice(reader);
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none->has_value());
    }
    {
        kivo::JsonReader reader(R"({"desktop":true} rest)");
        auto area = kivo::read_capture_area(reader);
        ASSERT_TRUE(area.ok());
        // Two layers are undone here: the star opens the result and the arrow opens the optional
        // inside it.
        EXPECT_TRUE((*area)->desktop);
        // `{"desktop":true}` is 16 bytes long, so the reader stops right after the closing brace
        // and leaves ` rest` for the caller without calling it trailing text.
        EXPECT_EQ(reader.offset(), 16u);  // exactly one value consumed
    }
    {
        kivo::JsonReader reader("null");
        auto ac = kivo::read_auto_capture(reader);
        ASSERT_FALSE(ac.ok());
        // AutoCapture isn't optional, so null is refused here, at the last byte of the word, where
        // the window and area readers accept it.
        EXPECT_EQ(ac.error().describe(), "invalid type: null, expected struct AutoCapture at line 1 column 4");
    }
    EXPECT_FALSE(kivo::window_choice_from_json_value(nullptr)->has_value());
    EXPECT_FALSE(kivo::capture_area_from_json_value(nullptr)->has_value());
    // An empty object keeps the defaults, so the delay is 10 and not zero.
    EXPECT_EQ(kivo::auto_capture_from_json_value(nlohmann::json::object())->stopDelaySeconds, 10u);
    auto target = kivo::target_config_from_json_value(nlohmann::json::parse(
        R"({"kind":"s3","id":"t","label":"l","endpoint":"e","region":"","bucket":"b","accessKey":"a","publicBaseUrl":"p"})"));
    // The input's region is an empty text and is accepted: a required member must be present but
    // may be blank.
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->kind(), "s3");
    EXPECT_EQ(target->label(), "l");
}

// The numbers are written out here because the table tests build their expectations from
// default_settings() and so wouldn't notice a changed default.
TEST(SettingsDefaults, DefaultRecord) {
    const Settings s = kivo::default_settings();
    EXPECT_EQ(s.fps, 60u);
    EXPECT_EQ(s.bufferSeconds, 60u);
    EXPECT_EQ(s.clipSeconds, 30u);
    EXPECT_EQ(s.recordingPartMinutes, 30u);
    EXPECT_EQ(s.quality, kivo::Quality::Medium);
    EXPECT_TRUE(s.systemAudio);
    EXPECT_FALSE(s.audioAppTracks);
    // Automatic choice is stored as no value, so the text "auto" doesn't end up in the record.
    EXPECT_FALSE(s.encoder.has_value());
    EXPECT_FALSE(s.maxHeight.has_value());
    // The folder depends on the environment and the user's files, so it is compared with a fresh
    // lookup and not with a fixed path.
    EXPECT_EQ(s.libraryDir, kivo::default_library_dir());
    const kivo::AutoCapture& a = s.autoCapture;
    EXPECT_FALSE(a.enabled);
    EXPECT_TRUE(a.steamGames);
    EXPECT_TRUE(a.chosenApps);
    EXPECT_TRUE(a.apps.empty());
    EXPECT_FALSE(a.fullscreenGames);
    EXPECT_TRUE(a.stopWhenClosed);
    EXPECT_EQ(a.stopDelaySeconds, 10u);
    EXPECT_TRUE(a.reviewWhenClosed);
    EXPECT_EQ(a.capture, kivo::AutoCaptureTarget::Window);
    EXPECT_EQ(a.sound, kivo::AutoCaptureSound::App);
    EXPECT_EQ(a.microphone, kivo::AutoCaptureMicrophone::SameAsCapture);
}

TEST(SettingsDefaults, EncoderSetting) {
    // White space is trimmed first, Unicode blanks included, then the rest is compared with "auto"
    // without regard to ASCII case. ` AUTO<tab>` thus gives no value, while ` h264_vaapi ` gives
    // the trimmed name and H264_NVENC keeps its capitals. The em space literal is split before
    // "Auto" because A is a hex digit and would otherwise be taken into the \x83 escape.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"auto", std::nullopt},
        {" AUTO\t", std::nullopt},
        {"\xE2\x80\x83"
         "Auto\xE3\x80\x80",
         std::nullopt},  // em space, ideographic space
        {"autos", std::string("autos")},
        {" h264_vaapi ", std::string("h264_vaapi")},
        {"H264_NVENC", std::string("H264_NVENC")},
        // Only ASCII capitals are folded: "Àuto" is a name, not the automatic choice.
        {"\xC3\x80uto", std::string("\xC3\x80uto")},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(kivo::read_encoder_setting(input), expected) << input;
}

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
public:
    // A null value removes the variable, which differs from setting it to an empty text.
    void set(const char* name, const char* value) {
        // The old value must be recorded before the change, or the guard would restore the test's
        // own value.
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        // Undoes the changes newest first, so a variable set several times ends at its first
        // recorded value. With XDG_CONFIG_HOME unset at the start, then cleared, set to a folder
        // and set to a relative path, the last step of the undo clears it again.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* old = std::getenv(name);
        // The text is copied because a later setenv may invalidate the pointer from getenv. An
        // empty optional records that the variable was absent, so restoring removes it.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // Holds one entry for each call of set(), in order, with repeated names kept. The destructor
    // relies on that order.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The steps build on one another: each rewrites the file or a variable and looks the folder up
// again, so moving one changes what the later ones see.
TEST(SettingsDefaults, LibraryDirFollowsUserDirsFile) {
    kivo::testing::TempDir home("kivo-home");
    EnvGuard env;
    env.set("HOME", home.path().c_str());
    // Without this, a value inherited from the user's session could lead the lookup away from the
    // temporary home folder.
    env.set("XDG_CONFIG_HOME", nullptr);

    // No user-dirs file: the home folder.
    EXPECT_EQ(kivo::default_library_dir(), home.path() / "Kivo");

    // A Videos folder relative to the home folder, named in the file; it need not exist.
    home.write(".config/user-dirs.dirs",
               "# written by xdg-user-dirs-update\n"
               "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
               "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
               "XDG_VIDEOS_DIR=\"$HOME/Second\"\n");
    // The file has two entries for the videos folder and the first usable one wins, so Second must
    // not appear.
    EXPECT_EQ(kivo::default_library_dir(), home.path() / "Filme" / "Kivo");

    // Shell escapes and blanks around the parts.
    home.write(".config/user-dirs.dirs", "  XDG_VIDEOS_DIR =\t\"$HOME/My \\\"Clips\\\"\"  \n");
    // After C++ escaping the file holds `"$HOME/My \"Clips\""`, and the lookup must drop the
    // backslashes but keep the inner quotes.
    EXPECT_EQ(kivo::default_library_dir(), home.path() / "My \"Clips\"" / "Kivo");

    // A disabled folder (pointing at the home folder) or an unquoted value are passed over.
    home.write(".config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=$HOME/Raw\n");
    // Neither entry is usable, so the result is that of having no entry at all: Kivo directly in
    // the home folder.
    EXPECT_EQ(kivo::default_library_dir(), home.path() / "Kivo");

    // XDG_CONFIG_HOME names the folder of the file when it is absolute.
    kivo::testing::TempDir config("kivo-config");
    config.write("user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/media/Other Videos\"\n");
    env.set("XDG_CONFIG_HOME", config.path().c_str());
    // The path is absolute and has a space in it. The home folder takes no part in the result.
    EXPECT_EQ(kivo::default_library_dir(), std::filesystem::path("/srv/media/Other Videos/Kivo"));

    // A relative XDG_CONFIG_HOME is ignored.
    home.write(".config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    // The file in the home folder was just rewritten with a usable entry, so falling back to it
    // gives Filme, which can't be mistaken for the plain home folder result.
    env.set("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(kivo::default_library_dir(), home.path() / "Filme" / "Kivo");
}

TEST(SettingsDefaults, LibraryDirWithoutHome) {
    // Nothing is written into this folder, so no user-dirs file can supply a videos folder and the
    // result depends on the home lookup alone.
    kivo::testing::TempDir empty_config("kivo-config");
    EnvGuard env;
    env.set("XDG_CONFIG_HOME", empty_config.path().c_str());

    // An empty HOME falls back to the user database.
    env.set("HOME", "");
    const passwd* entry = ::getpwuid(::getuid());
    // The entry may be missing or name no folder. The comparison is then left out, as there is no
    // path to expect.
    if (entry && entry->pw_dir && *entry->pw_dir) {
        EXPECT_EQ(kivo::default_library_dir(), std::filesystem::path(entry->pw_dir) / "Kivo");
    }

    // No HOME and no user database entry: the current folder. Run as a user id without an entry.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a database entry";
    // A starting point only: the loop moves up until it meets an id that the user database doesn't
    // know.
    uid_t unknown = 43210;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    // The pipe carries the child's answer back, since memory written after the fork isn't shared
    // with the parent.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The change of user id can't be undone by the process that makes it, so a child makes it and
    // the test process keeps its rights. HOME is also cleared in the child alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed assertion in the child wouldn't reach the parent's test result, so the child
    // reports by exit code: 2 when the id can't be changed, 3 when the answer isn't written in
    // full, 0 otherwise. It leaves through _exit so that it doesn't run the destructors and exit
    // handlers it inherited.
    if (child == 0) {
        ::close(fds[0]);
        ::unsetenv("HOME");
        // Real, effective and saved ids are all replaced, so the lookup by getuid() finds the id
        // without a database entry.
        if (::setresuid(unknown, unknown, unknown) != 0) ::_exit(2);
        const std::string answer = kivo::default_library_dir().string();
        const ssize_t written = ::write(fds[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    // The parent's own write end is closed before reading. Left open, it would keep the pipe from
    // reporting its end, and the read loop would wait forever.
    std::string answer;
    char buffer[256];
    // Zero marks the end of the pipe and a negative value an error. Both end the loop, and an
    // answer cut short shows in the final comparison.
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The child is waited for after the pipe is drained, so it can't be stuck writing to a full
    // pipe while the parent waits for its exit.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code means something only if the child ended by itself and not by a signal, so this
    // must come first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // With no home folder from either source the base is ".", so the result is a relative path and
    // depends on the current folder.
    EXPECT_EQ(answer, "./Kivo");
}

}  // namespace
