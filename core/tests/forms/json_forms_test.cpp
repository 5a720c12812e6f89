/*
 * Compares the JSON written for engine statuses, library items, review snapshots, events, and
 * export and upload answers with exact expected texts. Sample builders such as clip() and
 * snapshot() are paired with constants holding their JSON, and the event and list tests build
 * their expected texts from the same constants, so a changed sample needs its constant changed
 * too. Paths that are not UTF-8 must be refused without leaving partial output behind.
 */
#include "core/forms/json_forms.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forms/json_forms_internal.hpp"

using kivo::EngineEvent;
using kivo::EngineStatus;
using kivo::LibraryItem;
using kivo::ReviewSnapshot;

namespace {

EngineStatus capturing_status() {
    EngineStatus s;
    s.capturing = true;
    s.recording = true;
    s.buffered_seconds = 30.0;
    // The largest 64-bit unsigned value, 2^64 - 1. It must come out digit for digit; passing
    // through a double would turn the final 5 into a 6.
    s.buffer_bytes = 18446744073709551615ull;
    s.recording_seconds = 12.25;
    s.display_id = "67";
    s.displays = {"67", "68"};
    s.can_choose_displays = true;
    s.encoder = "h264_nvenc + h264_vaapi";
    s.audio_tracks = {"System", "Mic"};
    s.buffer_storage = "memory";
    s.auto_capture_trigger = "Game.exe";
    return s;
}

// The members without their braces, so that the same text serves both the bare status and the
// status event, which puts "type" in front. "saving" has to stay last, because the saving case
// below cuts its value off the end.
const std::string kCapturingStatusMembers =
    R"("capturing":true,"recording":true,"bufferedSeconds":30.0,"bufferBytes":18446744073709551615,)"
    R"("recordingSeconds":12.25,"displayId":"67","displays":["67","68"],"canChooseDisplays":true,)"
    R"("encoder":"h264_nvenc + h264_vaapi","audioTracks":["System","Mic"],"bufferStorage":"memory",)"
    R"("autoCaptureTrigger":"Game.exe","captureTarget":null,"captureSource":null,"error":null,"starting":false,)"
    R"("saving":false)";

TEST(StatusJson, ExactText) {
    EXPECT_EQ(kivo::status_to_json(capturing_status()), "{" + kCapturingStatusMembers + "}");
    EngineStatus idle;
    // JSON has no NaN, so this must become null, while the untouched recording length stays the
    // number 0.0. The fields left unset show which keys fall back to null, an empty list or false.
    idle.buffered_seconds = std::nan("");
    idle.error = "FFmpeg exited with 1.";
    EXPECT_EQ(kivo::status_to_json(idle),
              R"({"capturing":false,"recording":false,"bufferedSeconds":null,"bufferBytes":0,"recordingSeconds":0.0,)"
              R"("displayId":null,"displays":[],"canChooseDisplays":false,"encoder":null,"audioTracks":[],)"
              R"("bufferStorage":null,"autoCaptureTrigger":null,"captureTarget":null,"captureSource":null,)"
              R"("error":"FFmpeg exited with 1.","starting":false,"saving":false})");
    EngineStatus starting;
    // Starting is not yet capturing: the first flag must still read false while "starting" reads
    // true.
    starting.starting = true;
    EXPECT_NE(kivo::status_to_json(starting).find(R"("capturing":false,)"), std::string::npos);
    EXPECT_TRUE(kivo::status_to_json(starting).ends_with(R"("error":null,"starting":true,"saving":false})"));
    // A recording being saved: the key comes last, the length is the one held at the stop.
    EngineStatus saving = capturing_status();
    saving.saving = true;
    // Dropping the last 5 characters removes the word "false", and "true}" takes its place, so the
    // expected text differs from the capturing one in that value alone.
    EXPECT_EQ(kivo::status_to_json(saving),
              "{" + kCapturingStatusMembers.substr(0, kCapturingStatusMembers.size() - 5) + "true}");
}

LibraryItem clip() {
    LibraryItem item;
    item.id = "01J0000000000000000000000A";
    item.kind = kivo::ItemKind::Recording;
    item.title = "Recording \"one\"";
    item.path = "/v/Kivo/recordings/01J0000000000000000000000A.mp4";
    item.created_at = "2025-03-02T09:05:03Z";
    // Large enough to be written with an exponent, as 1e+16, where ordinary lengths keep a decimal
    // point, as in 30.0.
    item.duration_seconds = 1e16;
    item.size_bytes = 1048576;
    item.width = 1920;
    item.height = 1080;
    item.has_audio = true;
    item.thumbnail = "/v/Kivo/thumbs/01J0000000000000000000000A.jpg";
    // The second upload has no remote id, and its key is left out altogether. A missing thumbnail,
    // by contrast, is written as null.
    item.uploads = {{"share", "https://x/a", "2025-03-02T10:00:00Z", "r1"},
                    {"bucket", "https://b/a", "2025-03-03T10:00:00Z", std::nullopt}};
    return item;
}

const std::string kClipJson =
    R"({"id":"01J0000000000000000000000A","kind":"recording","title":"Recording \"one\"",)"
    R"("path":"/v/Kivo/recordings/01J0000000000000000000000A.mp4","createdAt":"2025-03-02T09:05:03Z",)"
    R"("durationSeconds":1e+16,"sizeBytes":1048576,"width":1920,"height":1080,"hasAudio":true,)"
    R"("thumbnail":"/v/Kivo/thumbs/01J0000000000000000000000A.jpg","uploads":[)"
    R"({"target":"share","url":"https://x/a","uploadedAt":"2025-03-02T10:00:00Z","remoteId":"r1"},)"
    R"({"target":"bucket","url":"https://b/a","uploadedAt":"2025-03-03T10:00:00Z"}]})";

TEST(LibraryItemJson, ExactText) {
    std::string out;
    ASSERT_TRUE(kivo::library_item_to_json(clip(), out).ok());
    EXPECT_EQ(out, kClipJson);

    // Only four fields are set. The rest show the defaults: empty texts, zero sizes, a null
    // thumbnail and an empty upload list, with every key still present.
    LibraryItem bare;
    bare.id = "01J0000000000000000000000B";
    bare.kind = kivo::ItemKind::Import;
    bare.path = "/v/a b.mkv";
    // The small counterpart of 1e16: one millionth is expected as 1e-6, with no zero padding in
    // the exponent.
    bare.duration_seconds = 0.000001;
    out.clear();
    ASSERT_TRUE(kivo::library_item_to_json(bare, out).ok());
    const std::string bare_json =
        R"({"id":"01J0000000000000000000000B","kind":"import","title":"","path":"/v/a b.mkv","createdAt":"",)"
        R"("durationSeconds":1e-6,"sizeBytes":0,"width":0,"height":0,"hasAudio":false,"thumbnail":null,"uploads":[]})";
    EXPECT_EQ(out, bare_json);

    out.clear();
    // The list is expected to be the single texts joined by a comma inside brackets, with no
    // spaces; an empty list still gives "[]".
    ASSERT_TRUE(kivo::library_items_to_json({clip(), bare}, out).ok());
    EXPECT_EQ(out, "[" + kClipJson + "," + bare_json + "]");
    out.clear();
    ASSERT_TRUE(kivo::library_items_to_json({}, out).ok());
    EXPECT_EQ(out, "[]");
}

TEST(LibraryItemJson, PathThatIsNotUtf8WritesNothing) {
    // Round 0 spoils the path and round 1 the thumbnail. 0xFF is invalid anywhere in UTF-8, while
    // 0xC3 opens a two-byte character that "(" cannot complete, so both a bad byte and a broken
    // sequence are tried.
    for (int which = 0; which < 2; ++which) {
        LibraryItem item = clip();
        if (which == 0)
            item.path = "/v/\xFF.mp4";
        else
            item.thumbnail = "/v/\xC3(.jpg";
        // Text already in the output has to survive a refusal, which an empty string could not
        // show.
        std::string out = "kept";
        const auto status = kivo::library_item_to_json(item, out);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message, "path contains invalid UTF-8 characters");
        EXPECT_EQ(out, "kept");
        out.clear();
        // In an event the type comes before the item, so a writer that gave up halfway would leave
        // that opening behind. The output must stay empty.
        const auto event = kivo::engine_event_to_json(EngineEvent{EngineEvent::ClipSaved{item}}, out);
        ASSERT_FALSE(event.ok());
        EXPECT_EQ(event.error().message, "path contains invalid UTF-8 characters");
        EXPECT_EQ(out, "");
        // The good item comes first on purpose: its text must not remain when the second one is
        // refused.
        EXPECT_FALSE(kivo::library_items_to_json({clip(), item}, out).ok());
        EXPECT_EQ(out, "");
    }
}

ReviewSnapshot snapshot() {
    ReviewSnapshot s;
    s.id = "01J00000000000000000000SNP";
    s.path = "/c/review/01J00000000000000000000SNP.mp4";
    s.duration_seconds = 59.5;
    s.created_at = "2025-03-02T09:05:03+01:00";
    s.filmstrip = {"/c/review/x-film-00.jpg", "/c/review/x-film-01.jpg"};
    s.buffered_seconds = 60.0;
    // The largest 32-bit unsigned value; a signed conversion on the way would show up as -1.
    s.limit_seconds = 4294967295u;
    s.displays = {"67", "68"};
    s.previews = {{"67", "DP-1", "/c/review/x-view-0.mp4"}, {"68", "HDMI-1", "/c/review/x-view-1.mp4"}};
    // The first track has a waveform and the second has none, so both the path and the null form
    // appear in the expected text. EveryPathIsChecked relies on the first one having a waveform.
    s.audio = {{"System", "/c/review/x-audio-0.m4a", "/c/review/x-wave-0.png", "system", false},
               {"Mic", "/c/review/x-audio-1.m4a", std::nullopt, "microphone", true}};
    return s;
}

const std::string kSnapshotJson =
    R"({"id":"01J00000000000000000000SNP","path":"/c/review/01J00000000000000000000SNP.mp4",)"
    R"("durationSeconds":59.5,"createdAt":"2025-03-02T09:05:03+01:00",)"
    R"("filmstrip":["/c/review/x-film-00.jpg","/c/review/x-film-01.jpg"],"bufferedSeconds":60.0,)"
    R"("limitSeconds":4294967295,"displays":["67","68"],)"
    R"("previews":[{"display":"67","name":"DP-1","path":"/c/review/x-view-0.mp4"},)"
    R"({"display":"68","name":"HDMI-1","path":"/c/review/x-view-1.mp4"}],)"
    R"("audio":[{"label":"System","path":"/c/review/x-audio-0.m4a","waveform":"/c/review/x-wave-0.png",)"
    R"("kind":"system","silent":false},)"
    R"({"label":"Mic","path":"/c/review/x-audio-1.m4a","waveform":null,"kind":"microphone","silent":true}]})";

TEST(ReviewSnapshotJson, ExactText) {
    std::string out;
    ASSERT_TRUE(kivo::review_snapshot_to_json(snapshot(), out).ok());
    EXPECT_EQ(out, kSnapshotJson);

    // An untouched snapshot still writes every key, with empty strings, empty lists and zeros
    // rather than nulls.
    ReviewSnapshot empty;
    out.clear();
    ASSERT_TRUE(kivo::review_snapshot_to_json(empty, out).ok());
    EXPECT_EQ(out, R"({"id":"","path":"","durationSeconds":0.0,"createdAt":"","filmstrip":[],"bufferedSeconds":0.0,)"
                   R"("limitSeconds":0,"displays":[],"previews":[],"audio":[]})");
}

TEST(ReviewSnapshotJson, EveryPathIsChecked) {
    // Each function spoils one path and leaves the others good, so a path that went unchecked
    // would let its round succeed. front() and back() need the sample's lists to be non-empty. A
    // new path field in the snapshot needs an entry here.
    const std::vector<std::function<void(ReviewSnapshot&)>> spoil = {
        [](ReviewSnapshot& s) { s.path = "\xFF"; },
        [](ReviewSnapshot& s) { s.filmstrip.back() = "\xFF"; },
        [](ReviewSnapshot& s) { s.previews.back().path = "\xFF"; },
        [](ReviewSnapshot& s) { s.audio.front().path = "\xFF"; },
        [](ReviewSnapshot& s) { s.audio.front().waveform = "\xFF"; },
    };
    for (std::size_t i = 0; i < spoil.size(); ++i) {
        // A fresh sample for each round, so that damage from an earlier one can't cause the
        // refusal; the index in the messages tells which function was at work.
        ReviewSnapshot s = snapshot();
        spoil[i](s);
        std::string out;
        const auto status = kivo::review_snapshot_to_json(s, out);
        ASSERT_FALSE(status.ok()) << i;
        EXPECT_EQ(status.error().message, "path contains invalid UTF-8 characters") << i;
        EXPECT_EQ(out, "") << i;
    }
}

// The records of Zuradi's commands and events. The old hand-written texts are the reference: the
// progress record kept the sorted key order of the map it was built from.
TEST(BufferRecordsJson, ExactText) {
    // A media part carries the filmstrip or the audio, and the half that is not set is written as
    // null.
    kivo::SnapshotMediaPart film;
    film.id = "01J00000000000000000000SNP";
    film.filmstrip = std::vector<std::filesystem::path>{"/c/review/x-film-01.jpg", "/c/review/x-film-02.jpg"};
    EXPECT_EQ(kivo::snapshot_media_text(film).value(),
              R"({"id":"01J00000000000000000000SNP","filmstrip":["/c/review/x-film-01.jpg",)"
              R"("/c/review/x-film-02.jpg"],"audio":null})");
    kivo::SnapshotMediaPart sound;
    sound.id = "01J00000000000000000000SNP";
    sound.audio = snapshot().audio;
    EXPECT_EQ(
        kivo::snapshot_media_text(sound).value(),
        R"({"id":"01J00000000000000000000SNP","filmstrip":null,)"
        R"("audio":[{"label":"System","path":"/c/review/x-audio-0.m4a","waveform":"/c/review/x-wave-0.png",)"
        R"("kind":"system","silent":false},)"
        R"({"label":"Mic","path":"/c/review/x-audio-1.m4a","waveform":null,"kind":"microphone","silent":true}]})");
    // Set but empty is different from not set: this gives [], where the film part above gave null
    // for its audio.
    sound.audio = std::vector<kivo::SnapshotAudioTrack>{};
    EXPECT_EQ(kivo::snapshot_media_text(sound).value(),
              R"({"id":"01J00000000000000000000SNP","filmstrip":null,"audio":[]})");
    // The list was set to an empty one just above, so it can be reached through the optional. The
    // bad path sits in a nested track and must still fail the whole text.
    sound.audio->push_back({"Mic", "\xFF", std::nullopt, "microphone", false});
    EXPECT_EQ(kivo::snapshot_media_text(sound).error().message, "path contains invalid UTF-8 characters");

    // The arguments are step name, number and total, but the keys come out alphabetically: number,
    // step, steps.
    EXPECT_EQ(kivo::snapshot_progress_text("Copying the buffer", 2, 4),
              R"({"number":2,"step":"Copying the buffer","steps":4})");
    // The three values land in diskFree, memoryCap and autoMemoryBytes, in that order. 4294967296
    // is 2^32, one more than a 32-bit unsigned number can hold.
    EXPECT_EQ(kivo::buffer_room_text({std::uint64_t{123456789012}, 4294967296, 536870912}),
              R"({"diskFree":123456789012,"memoryAvailable":null,"memoryTotal":null,"memoryCap":4294967296,)"
              R"("autoMemoryBytes":536870912})");
    // An unknown amount of free disk space is null, not 0, which would read as a full disk.
    EXPECT_EQ(kivo::buffer_room_text({std::nullopt, 4294967296, 536870912}),
              R"({"diskFree":null,"memoryAvailable":null,"memoryTotal":null,"memoryCap":4294967296,)"
              R"("autoMemoryBytes":536870912})");
    // A lone path becomes a quoted JSON string, under the same UTF-8 check as paths inside
    // records.
    EXPECT_EQ(kivo::path_text("/c/review/x-audio-0-nr1.m4a").value(), R"("/c/review/x-audio-0-nr1.m4a")");
    EXPECT_EQ(kivo::path_text("\xFF").error().message, "path contains invalid UTF-8 characters");
}

TEST(EngineEventJson, EveryVariant) {
    struct Case {
        EngineEvent event;
        std::string json;
    };
    // The expected texts are raw strings, so the backslashes in them are literal. In the warning,
    // one backslash and a real line break in the message come out as two backslashes and a
    // backslash followed by n, while é passes through unescaped. A missing error or message is
    // written as null.
    const std::vector<Case> cases = {
        {EngineEvent{EngineEvent::Status{capturing_status()}}, R"({"type":"status",)" + kCapturingStatusMembers + "}"},
        {EngineEvent{EngineEvent::LibraryChanged{}}, R"({"type":"libraryChanged"})"},
        {EngineEvent{EngineEvent::ClipSaved{clip()}}, R"({"type":"clipSaved","item":)" + kClipJson + "}"},
        {EngineEvent{EngineEvent::RecordingSaved{clip()}}, R"({"type":"recordingSaved","item":)" + kClipJson + "}"},
        {EngineEvent{EngineEvent::CaptureStopped{}}, R"({"type":"captureStopped","error":null})"},
        {EngineEvent{EngineEvent::CaptureStopped{"Disk full."}}, R"({"type":"captureStopped","error":"Disk full."})"},
        {EngineEvent{EngineEvent::Warning{"Say \"hi\" C:\\x\nnext line, café"}},
         R"({"type":"warning","message":"Say \"hi\" C:\\x\nnext line, café"})"},
        {EngineEvent{EngineEvent::AutoCapture{kivo::AutoCaptureAction::Started, "Game.exe", std::nullopt}},
         R"({"type":"autoCapture","action":"started","trigger":"Game.exe","message":null})"},
        {EngineEvent{EngineEvent::AutoCapture{kivo::AutoCaptureAction::Stopped, "Game.exe", std::nullopt}},
         R"({"type":"autoCapture","action":"stopped","trigger":"Game.exe","message":null})"},
        {EngineEvent{EngineEvent::AutoCapture{kivo::AutoCaptureAction::Failed, "Steam", "No encoder."}},
         R"({"type":"autoCapture","action":"failed","trigger":"Steam","message":"No encoder."})"},
        {EngineEvent{EngineEvent::BufferKept{snapshot(), "Game.exe"}},
         R"({"type":"bufferKept","snapshot":)" + kSnapshotJson + R"(,"trigger":"Game.exe"})"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The expected text is added to the failure message because the cases carry no name of
        // their own.
        ASSERT_TRUE(kivo::engine_event_to_json(c.event, out).ok()) << c.json;
        EXPECT_EQ(out, c.json);
        // What the page receives is plain JSON that any parser reads.
        EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    }
}

// The answers and events of exports and uploads, to the byte.
TEST(WorkAnswersJson, ExactText) {
    kivo::ExportResult exported{"/home/u/Kivo/exports/a \"b\".mp4", 1048576, 1280, 720, 12.5};
    auto text = kivo::export_result_text(exported);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({"path":"/home/u/Kivo/exports/a \"b\".mp4","sizeBytes":1048576,"width":1280,"height":720,)"
                     R"("durationSeconds":12.5})");
    // A length that is not a number becomes null and the text still succeeds; only the bad path
    // further down makes it fail.
    exported.duration_seconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(kivo::export_result_text(exported)->find(R"("durationSeconds":null})"), std::string::npos);
    exported.path = std::string("/tmp/\xff.mp4");
    auto bad = kivo::export_result_text(exported);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");

    EXPECT_EQ(*kivo::export_progress_text("01J", 0.25), R"({"id":"01J","fraction":0.25})");
    // Infinity has no JSON form either, so the fraction becomes null instead of breaking the
    // event.
    EXPECT_EQ(*kivo::export_progress_text("01J", std::numeric_limits<double>::infinity()),
              R"({"id":"01J","fraction":null})");

    EXPECT_EQ(*kivo::upload_outcome_text({"https://x.test/v/1", "r-1", true}),
              R"({"url":"https://x.test/v/1","remoteId":"r-1","processing":true})");
    // A link is treated differently from a path: the invalid byte is replaced by U+FFFD, the bytes
    // EF BF BD, and the text succeeds. The missing remote id is written as null here, whereas a
    // library item's upload leaves the key out.
    EXPECT_EQ(*kivo::upload_outcome_text({"https://x.test/\xff", std::nullopt, false}),
              "{\"url\":\"https://x.test/\xEF\xBF\xBD\",\"remoteId\":null,\"processing\":false}");
    // The %20 must pass through as it stands, neither decoded nor escaped a second time.
    EXPECT_EQ(*kivo::target_test_text({"https://cdn.test/a%20b/kivo-test.txt", true}),
              R"({"url":"https://cdn.test/a%20b/kivo-test.txt","linkWorks":true})");
}

}  // namespace
