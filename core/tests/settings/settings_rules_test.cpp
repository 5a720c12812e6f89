/*
 * Checks the settings record through its whole life: tidied by `normalize_settings`, judged by
 * `validate_settings`, compared by `needs_restart`, turned into JSON and saved to disk. The first
 * three groups are tables whose cases hold small lambdas that edit a fresh `base_settings()`
 * record, so a case states just what differs from a valid record. The writer tests pin the exact
 * text and then send random records through writing and reading, expecting equality. The saving
 * tests work in temporary folders and look at the files left behind as well as the returned
 * status. Normalising comes before validating, and one test depends on that order.
 */
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings/settings.hpp"
#include "core/settings/settings_rules_internal.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::Settings;
using kivo::TargetConfig;
using kivo::testing::TempDir;

namespace {

// Defaults plus a library folder. The folder is needed because an empty `libraryDir` is rejected,
// so without it the "defaults" validation case and the others that expect "ok" would fail.
Settings base_settings() {
    Settings s;
    s.libraryDir = "/home/u/Videos/Kivo";
    return s;
}

// Sets just the id and label, leaving the endpoint untouched. That lets the normalisation table
// show that a target of this kind is kept without an address.
TargetConfig s3_target(std::string id) {
    TargetConfig::S3 s3;
    s3.id = std::move(id);
    s3.label = "Bucket";
    return TargetConfig{s3};
}

// Gives the target a non-blank address, because normalisation drops this kind of target when the
// address is blank.
TargetConfig kivo_target(std::string id) {
    return TargetConfig{TargetConfig::Kivo{std::move(id), "Share", "https://x"}};
}

// Folds the status into one string, "ok" or the error message, so a table case needs a single
// expected column for both outcomes.
std::string validation_outcome(const Settings& s) {
    const auto status = kivo::validate_settings(s);
    return status.ok() ? "ok" : status.error().message();
}

// ---- Normalisation ---------------------------------------------------------------------------

TEST(NormalizeSettings, Table) {
    struct Case {
        std::string name;
        // Both lambdas run on separate copies of the base record. `expected` therefore has to
        // spell out side effects too, such as `displayId` being filled from the list.
        std::function<void(Settings&)> input;
        std::function<void(Settings&)> expected;
    };
    const std::vector<Case> cases = {
        {"trimmed repeats and blanks go, digit ids stay, displayId follows the first",
         [](Settings& s) {
             // "HDMI-1 " equals "HDMI-1" once trimmed, so the later one goes, and the empty entry
             // goes as well. " 2" stays first with its space, and the unset `displayId` takes that
             // exact spelling.
             s.displayIds = {" 2", "HDMI-1", "HDMI-1 ", "", "DP-2"};
         },
         [](Settings& s) {
             s.displayIds = {" 2", "HDMI-1", "DP-2"};
             s.displayId = " 2";
         }},
        {"kept entries keep their spaces",
         [](Settings& s) {
             // Trimming is used for comparing, not for storing: "\tDP-1" is a repeat of " DP-1"
             // and the first spelling survives. The last entry has no ASCII space in it, yet it is
             // dropped as blank too.
             s.displayIds = {" DP-1", "\tDP-1", "DP-2 ", "\xE3\x80\x80"};
         },
         [](Settings& s) {
             s.displayIds = {" DP-1", "DP-2 "};
             s.displayId = " DP-1";
         }},
        {"the RandR output number of a screen is a real choice",
         [](Settings& s) {
             // A non-empty list overrules `displayId`: "99" is not in the list and is replaced by
             // the first entry, "67".
             s.displayIds = {"67", "68", "67"};
             s.displayId = "99";
         },
         [](Settings& s) {
             s.displayIds = {"67", "68"};
             s.displayId = "67";
         }},
        {"displayId alone: digits kept", [](Settings& s) { s.displayId = "12"; },
         [](Settings& s) { s.displayId = "12"; }},
        {"displayId alone: spaces kept around a name", [](Settings& s) { s.displayId = " 12"; },
         [](Settings& s) { s.displayId = " 12"; }},
        {"displayId of spaces becomes absent", [](Settings& s) { s.displayId = "   "; }, [](Settings&) {}},
        {"empty displayId becomes absent", [](Settings& s) { s.displayId = ""; }, [](Settings&) {}},
        {"apps trimmed, case-insensitive repeats and blanks dropped",
         [](Settings& s) {
             // Unlike display ids, app names are stored trimmed: " Game.exe" becomes "Game.exe".
             // "GAME.exe" is then a repeat that differs in case alone, and the first spelling
             // wins.
             s.autoCapture.apps = {" Game.exe", "GAME.exe", ""};
         },
         [](Settings& s) { s.autoCapture.apps = {"Game.exe"}; }},
        {"apps compare with Unicode lower-casing",
         [](Settings& s) {
             // Lower-casing limited to ASCII would leave "Ä" and "ä" different and keep both of
             // the first two names. The kept names retain their own case.
             s.autoCapture.apps = {"ÄPFEL.exe ", "äpfel.EXE", " Straße.exe", "  "};
         },
         [](Settings& s) {
             s.autoCapture.apps = {"ÄPFEL.exe", "Straße.exe"};
         }},
        {"audioApps untouched",
         [](Settings& s) {
             // The spaces, the blank and the near-repeat all survive here. The restart rule copes
             // with such spellings itself when it compares audio apps.
             s.audioApps = {" a ", "A", ""};
         },
         [](Settings& s) {
             s.audioApps = {" a ", "A", ""};
         }},
        {"an account server without an address is no server; S3 targets and addressed servers stay",
         [](Settings& s) {
             // An address of spaces and a tab counts as no address, so two of the four targets go.
             // The remaining two keep their relative order.
             s.targets = {TargetConfig{TargetConfig::Kivo{"kivo", "Kivo", ""}}, s3_target("s3a"),
                          TargetConfig{TargetConfig::Kivo{"other", "Kivo", " \t "}}, kivo_target("kept")};
         },
         [](Settings& s) {
             s.targets = {s3_target("s3a"), kivo_target("kept")};
         }},
    };
    for (const auto& c : cases) {
        Settings input = base_settings();
        c.input(input);
        Settings expected = base_settings();
        c.expected(expected);
        kivo::normalize_settings(input);
        // The three separate field checks make a failure easy to read. The whole-record comparison
        // after them catches a change to a field that the case did not mention.
        EXPECT_EQ(input.displayIds, expected.displayIds) << c.name;
        EXPECT_EQ(input.displayId, expected.displayId) << c.name;
        EXPECT_EQ(input.autoCapture.apps, expected.autoCapture.apps) << c.name;
        EXPECT_TRUE(input == expected) << c.name;
        // A second pass changes nothing.
        Settings again = input;
        kivo::normalize_settings(again);
        EXPECT_TRUE(again == input) << c.name;
    }
}

// ---- Validation ------------------------------------------------------------------------------

TEST(ValidateSettings, EveryBoundary) {
    // The messages are compared word for word, so a change to the wording or to a limit in the
    // validation rules has to be repeated here.
    const std::string displays = "Choose at most 4 displays.";
    const std::string fps = "Frame rate must be between 10 and 120 (30 or 60 recommended).";
    const std::string buffer = "Replay buffer length must be at least 15 seconds.";
    const std::string clip = "Clip length must be at least 1 second.";
    const std::string height = "Resolution cap must be between 144 and 4320 pixels.";
    const std::string part = "Recording part length must be between 1 and 1440 minutes.";
    const std::string folder = "Choose a library folder.";
    const std::string apps = "Choose at most 64 apps to start capture.";
    const std::string app_name = "Apps that start capture are named by their program file, like Game.exe.";
    const std::string delay = "The wait before stopping capture must be at most 600 seconds.";
    const std::string window = "The chosen window is named by its program file and title.";
    const std::string area = "The screen area must lie on a display.";
    const std::string targets = "Every upload target needs a unique, non-empty id.";
    // The returned lambda captures by copy because it runs later, from the table loop, when the
    // parameters of this helper are gone. A reference capture would dangle.
    const auto window_with = [](std::string exe, std::string title, std::string name) {
        return [=](Settings& s) { s.captureWindow = kivo::WindowChoice{"0x1", exe, title, name}; };
    };
    // Offset and size are judged apart: x 16384 with width 1 passes although the area then ends at
    // 16385, and a width of 0 passes as well. The offsets may run from -16384 to 16384, the sizes
    // up to 16384.
    const auto area_with = [](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
        return [=](Settings& s) { s.captureArea = kivo::CaptureArea{false, "d", x, y, w, h}; };
    };
    struct Case {
        std::string name;
        std::function<void(Settings&)> edit;
        std::string expected;
    };
    // Limits are tested in pairs, the last accepted value beside the first rejected one. Values
    // are judged as they stand: 65 copies of one app name are too many, and a folder of spaces
    // counts as a folder. Text lengths are in bytes: the "window title counts bytes" title has 513
    // + 256 + 2 + 254 = 1025 bytes but 1024 characters, and is rejected.
    const std::vector<Case> cases = {
        {"defaults", [](Settings&) {}, "ok"},
        {"4 displays",
         [](Settings& s) {
             s.displayIds = {"a", "b", "c", "d"};
         },
         "ok"},
        {"5 displays",
         [](Settings& s) {
             s.displayIds = {"a", "b", "c", "d", "e"};
         },
         displays},
        {"5 displays and bad fps: displays first",
         [](Settings& s) {
             // Both values are out of range, but one message comes back. This fixes the order of
             // the checks, with displays ahead of the frame rate.
             s.displayIds = {"a", "b", "c", "d", "e"};
             s.fps = 1;
         },
         displays},
        {"fps 9", [](Settings& s) { s.fps = 9; }, fps},
        {"fps 10", [](Settings& s) { s.fps = 10; }, "ok"},
        {"fps 120", [](Settings& s) { s.fps = 120; }, "ok"},
        {"fps 121", [](Settings& s) { s.fps = 121; }, fps},
        {"buffer 14", [](Settings& s) { s.bufferSeconds = 14; }, buffer},
        {"buffer 15", [](Settings& s) { s.bufferSeconds = 15; }, "ok"},
        {"clip 0", [](Settings& s) { s.clipSeconds = 0; }, clip},
        {"clip 1", [](Settings& s) { s.clipSeconds = 1; }, "ok"},
        {"height 143", [](Settings& s) { s.maxHeight = 143; }, height},
        {"height 144", [](Settings& s) { s.maxHeight = 144; }, "ok"},
        {"height 4320", [](Settings& s) { s.maxHeight = 4320; }, "ok"},
        {"height 4321", [](Settings& s) { s.maxHeight = 4321; }, height},
        {"height 0", [](Settings& s) { s.maxHeight = 0; }, height},
        {"part 0", [](Settings& s) { s.recordingPartMinutes = 0; }, part},
        {"part 1", [](Settings& s) { s.recordingPartMinutes = 1; }, "ok"},
        {"part 1440", [](Settings& s) { s.recordingPartMinutes = 1440; }, "ok"},
        {"part 1441", [](Settings& s) { s.recordingPartMinutes = 1441; }, part},
        {"empty folder", [](Settings& s) { s.libraryDir = ""; }, folder},
        {"folder of spaces", [](Settings& s) { s.libraryDir = "  "; }, "ok"},
        {"64 apps", [](Settings& s) { s.autoCapture.apps.assign(64, "a.exe"); }, "ok"},
        {"65 apps", [](Settings& s) { s.autoCapture.apps.assign(65, "a.exe"); }, apps},
        {"app with a slash", [](Settings& s) { s.autoCapture.apps = {"games/Game.exe"}; }, app_name},
        {"app with a backslash", [](Settings& s) { s.autoCapture.apps = {"C:\\Game.exe"}; }, app_name},
        {"app of 260 bytes", [](Settings& s) { s.autoCapture.apps = {std::string(260, 'g')}; }, "ok"},
        {"app of 261 bytes", [](Settings& s) { s.autoCapture.apps = {std::string(261, 'g')}; }, app_name},
        {"delay 600", [](Settings& s) { s.autoCapture.stopDelaySeconds = 600; }, "ok"},
        {"delay 601", [](Settings& s) { s.autoCapture.stopDelaySeconds = 601; }, delay},
        {"window at the limits", window_with(std::string(260, 'e'), std::string(1024, 't'), std::string(260, 'n')),
         "ok"},
        {"window exe 261", window_with(std::string(261, 'e'), "", ""), window},
        {"window exe with folder", window_with("bin/game", "", ""), window},
        {"window exe with backslash", window_with("bin\\game", "", ""), window},
        {"window title 1025", window_with("g", std::string(1025, 't'), ""), window},
        {"window name 261", window_with("g", "", std::string(261, 'n')), window},
        {"window title counts bytes",
         window_with("g", std::string(513, 'x') + std::string(256, 'y') + "\xC3\xA9" + std::string(254, 'z'), ""),
         window},
        {"window id unchecked",
         [](Settings& s) {
             // 5000 slashes would break both the length rule and the separator rule that apply to
             // `exe`. Passing shows that neither is applied to the window id.
             s.captureWindow = kivo::WindowChoice{std::string(5000, '/'), "g", "", ""};
         },
         "ok"},
        {"area x -16385", area_with(-16385, 0, 10, 10), area},
        {"area x -16384 width 0", area_with(-16384, 0, 0, 0), "ok"},
        {"area x 16384", area_with(16384, 0, 1, 1), "ok"},
        {"area x 16385", area_with(16385, 0, 1, 1), area},
        {"area y -16385", area_with(0, -16385, 1, 1), area},
        {"area y 16385", area_with(0, 16385, 1, 1), area},
        {"area width 16384", area_with(0, 0, 16384, 16384), "ok"},
        {"area width 16385", area_with(0, 0, 16385, 1), area},
        {"area height 16385", area_with(0, 0, 1, 16385), area},
        {"two targets, same id",
         [](Settings& s) {
             // An id must identify one target, so a repeat is an error here. Normalisation is not
             // expected to merge targets.
             s.targets = {kivo_target("a"), kivo_target("a")};
         },
         targets},
        {"ids differing by a leading space",
         [](Settings& s) {
             // Ids are compared as written, so "a" and " a" are two different ids. Trimming
             // matters just for the emptiness check, which is why an id of spaces is rejected.
             s.targets = {kivo_target("a"), kivo_target(" a")};
         },
         "ok"},
        {"id of spaces", [](Settings& s) { s.targets = {kivo_target("   ")}; }, targets},
        {"empty id", [](Settings& s) { s.targets = {kivo_target("")}; }, targets},
    };
    for (const auto& c : cases) {
        Settings s = base_settings();
        c.edit(s);
        EXPECT_EQ(validation_outcome(s), c.expected) << c.name;
        // Validates again to reach the error itself, since `validation_outcome` keeps nothing but
        // the message. A rejected record must report the kind `Invalid`, whichever rule it broke.
        const auto status = kivo::validate_settings(s);
        if (!status.ok()) {
            EXPECT_EQ(status.error().kind(), kivo::AppError::Kind::Invalid) << c.name;
        }
    }
}

// Shows why a record is normalised before it is validated: as entered, this one breaks both the
// app limit and the display limit.
TEST(ValidateSettings, LooksAtTheNormalisedRecord) {
    Settings s = base_settings();
    s.autoCapture.apps = {" Game.exe ", "game.EXE"};
    // Keeps the two names above and adds 68 more, giving 70 against a limit of 64. All of them
    // trim and lower-case to "game.exe", so one entry is left.
    s.autoCapture.apps.resize(70, " game.exe");
    // Six entries against a limit of 4. "a " and " a" are repeats of "a", which leaves a, b, c and
    // d, exactly the limit.
    s.displayIds = {"a", "a ", " a", "b", "c", "d"};
    kivo::normalize_settings(s);
    EXPECT_EQ(validation_outcome(s), "ok");
}

// ---- Restart rule ----------------------------------------------------------------------------

TEST(NeedsRestart, Table) {
    struct Case {
        std::string name;
        std::function<void(Settings&)> running;  // applied to both records first
        std::function<void(Settings&)> next;
        bool expected;
    };
    // Stands in for either edit: as `running` it leaves the base record alone, as `next` it means
    // nothing was changed.
    const auto none = [](Settings&) {};
    // The first cases are settings that force a restart whenever they differ. Later ones depend on
    // another setting, such as the audio source or the capture source. The ffmpeg path is compared
    // more loosely than its text: "/usr//bin/ffmpeg/" equals "/usr/bin/ffmpeg". Plain `fs::path`
    // equality would not do, because a trailing separator adds an empty last element.
    const std::vector<Case> cases = {
        {"same", none, none, false},
        {"fps", none, [](Settings& s) { s.fps = 30; }, true},
        {"quality", none, [](Settings& s) { s.quality = kivo::Quality::High; }, true},
        {"encoder", none, [](Settings& s) { s.encoder = "libx264"; }, true},
        {"maxHeight", none, [](Settings& s) { s.maxHeight = 720; }, true},
        {"bufferStorage", none, [](Settings& s) { s.bufferStorage = kivo::BufferStorage::Disk; }, true},
        {"systemAudio", none, [](Settings& s) { s.systemAudio = false; }, true},
        {"systemAudioDevice", none, [](Settings& s) { s.systemAudioDevice = "hw:1"; }, true},
        {"microphone", none, [](Settings& s) { s.microphone = "mic"; }, true},
        {"audioAppTracks", none, [](Settings& s) { s.audioAppTracks = true; }, true},
        {"audioSource", none, [](Settings& s) { s.audioSource = kivo::AudioSource::Apps; }, true},
        {"ffmpegPath set", none, [](Settings& s) { s.ffmpegPath = "/usr/bin/ffmpeg"; }, true},
        {"ffmpegPath other", [](Settings& s) { s.ffmpegPath = "/usr/bin/ffmpeg"; },
         [](Settings& s) { s.ffmpegPath = "/opt/ffmpeg"; }, true},
        {"ffmpegPath spelled with doubled and trailing separators",
         [](Settings& s) { s.ffmpegPath = "/usr/bin/ffmpeg"; }, [](Settings& s) { s.ffmpegPath = "/usr//bin/ffmpeg/"; },
         false},
        {"displays", none, [](Settings& s) { s.displayIds = {"67"}; }, true},
        {"displayId alone", none, [](Settings& s) { s.displayId = "67"; }, true},
        {"displayId changes but the list decides",
         [](Settings& s) {
             // `displayId` counts just while the list is empty. Here the list is the same in both
             // records, so a new "99" has no effect. For the same reason, moving from `displayId`
             // "67" to the list {"67"} is no change.
             s.displayIds = {"67", "68"};
         },
         [](Settings& s) { s.displayId = "99"; }, false},
        {"display list reordered",
         [](Settings& s) {
             // The order of the displays is part of the choice, so the same two ids swapped need a
             // restart, unlike the audio apps further down.
             s.displayIds = {"67", "68"};
         },
         [](Settings& s) {
             s.displayIds = {"68", "67"};
         },
         true},
        {"display list equal to displayId", [](Settings& s) { s.displayId = "67"; },
         [](Settings& s) { s.displayIds = {"67"}; }, false},
        {"layout with one display", [](Settings& s) { s.displayIds = {"67"}; },
         [](Settings& s) { s.multiDisplayOutput = kivo::MultiDisplayOutput::Separate; }, false},
        {"layout with two displays",
         [](Settings& s) {
             // The layout says how several displays are put together, so changing it matters with
             // two displays and is ignored with one.
             s.displayIds = {"67", "68"};
         },
         [](Settings& s) { s.multiDisplayOutput = kivo::MultiDisplayOutput::Separate; }, true},
        {"audioApps reordered with apps source",
         [](Settings& s) {
             // With `Apps` as the source, the names are compared as a set after trimming and
             // lower-casing. Both lists come down to "chat.exe" and "game.exe"; the repeat and the
             // blank do not count.
             s.audioSource = kivo::AudioSource::Apps;
             s.audioApps = {"Game.exe", "chat.exe"};
         },
         [](Settings& s) {
             s.audioApps = {" CHAT.exe", "game.exe", "game.exe", ""};
         },
         false},
        {"audioApps changed with apps source",
         [](Settings& s) {
             // The same kind of edit is harmless under the default source, as the system source
             // case shows, because the list is then not in use.
             s.audioSource = kivo::AudioSource::Apps;
             s.audioApps = {"Game.exe"};
         },
         [](Settings& s) { s.audioApps = {"Other.exe"}; }, true},
        {"audioApps changed with system source", none, [](Settings& s) { s.audioApps = {"Other.exe"}; }, false},
        {"captureSource", none, [](Settings& s) { s.captureSource = kivo::CaptureSource::Area; }, true},
        {"window changed while capturing a window",
         [](Settings& s) {
             // The window is compared only while a window is the capture source. A changed title
             // alone is then enough for a restart.
             s.captureSource = kivo::CaptureSource::Window;
             s.captureWindow = kivo::WindowChoice{"1", "a", "b", "c"};
         },
         [](Settings& s) { s.captureWindow->title = "other"; }, true},
        {"window dropped while capturing a window",
         [](Settings& s) {
             // Going from a chosen window to none is also a change, so the comparison has to
             // handle a record with no window.
             s.captureSource = kivo::CaptureSource::Window;
             s.captureWindow = kivo::WindowChoice{"1", "a", "b", "c"};
         },
         [](Settings& s) { s.captureWindow.reset(); }, true},
        {"window changed while capturing screens", none,
         [](Settings& s) {
             s.captureWindow = kivo::WindowChoice{"1", "a", "b", "c"};
         },
         false},
        {"area changed while capturing an area",
         [](Settings& s) {
             // As with the window, the area matters only while it is the capture source; a width
             // going from 10 to 11 is enough.
             s.captureSource = kivo::CaptureSource::Area;
             s.captureArea = kivo::CaptureArea{false, "d", 0, 0, 10, 10};
         },
         [](Settings& s) { s.captureArea->width = 11; }, true},
        {"area changed while capturing screens", none,
         [](Settings& s) { s.captureArea = kivo::CaptureArea{true, "d", 0, 0, 10, 10}; }, false},
        {"values taken live", none,
         [](Settings& s) {
             // These can change during a running capture. They are edited together, so a restart
             // rule that starts to look at even one of them fails this case.
             s.libraryDir = "/elsewhere";
             s.clipSeconds = 90;
             s.bufferSeconds = 300;
             s.recordingPartMinutes = 5;
             s.targets = {kivo_target("t")};
             s.autoCapture.enabled = true;
         },
         false},
    };
    for (const auto& c : cases) {
        Settings running = base_settings();
        c.running(running);
        // `next` starts as a copy of the edited running record, so the two differ by the second
        // edit alone. Neither is normalised, which leaves `needs_restart` to deal with raw
        // spellings itself.
        Settings next = running;
        c.next(next);
        EXPECT_EQ(kivo::needs_restart(running, next), c.expected) << c.name;
    }
}

TEST(AppNames, KeysAndChecks) {
    // The keys are trimmed, lower-cased, free of blanks and repeats, and sorted: " B.exe" goes in
    // first and comes out last.
    EXPECT_EQ(kivo::app_name_keys({" B.exe", "a.exe", "A.EXE", "", "  "}),
              (std::vector<std::string>{"a.exe", "b.exe"}));
    // The second list is longer, but "x" is repeated, so the sets are equal. The next check shows
    // that containing the other list is not enough.
    EXPECT_TRUE(kivo::same_app_set({"X", "y"}, {"Y ", "x", "x"}));
    EXPECT_FALSE(kivo::same_app_set({"X"}, {"X", "Z"}));
    EXPECT_TRUE(kivo::has_path_separator("a/b"));
    // A backslash counts as a separator whatever the platform, so a Windows path is recognised on
    // Linux too.
    EXPECT_TRUE(kivo::has_path_separator("a\\b"));
    EXPECT_FALSE(kivo::has_path_separator("a.exe"));
    EXPECT_TRUE(kivo::window_choice_eq({"1", "a", "b", "c"}, {"1", "a", "b", "c"}));
    // A different window id is enough to make two choices unequal, even though validation does not
    // look at the id.
    EXPECT_FALSE(kivo::window_choice_eq({"1", "a", "b", "c"}, {"2", "a", "b", "c"}));
    // The same rectangle on another display is another area.
    EXPECT_FALSE(kivo::capture_area_eq({false, "d", 0, 0, 1, 1}, {false, "e", 0, 0, 1, 1}));
}

// ---- Writers ---------------------------------------------------------------------------------

TEST(SettingsWriters, ExactText) {
    Settings s = base_settings();
    // The quotes inside the second id must come out escaped, which the expected text shows as a
    // backslash and a quote.
    s.displayIds = {"67", "DP-\"2\""};
    s.displayId = "67";
    s.maxHeight = 1080;
    s.encoder = "h264_vaapi";
    // The S3 values are given by position. The empty fourth one is the region, which must be
    // written as an empty string and not as null; null is for optional settings that are not set.
    s.targets = {kivo_target("k1"), TargetConfig{TargetConfig::S3{"s1", "Bucket", "https://e", "", "b", "AK",
                                                                  "https://p", "clips/", true}}};
    s.captureArea = kivo::CaptureArea{true, "67", -5, 0, 640, 480};
    // Pins the order of the keys, the enum spellings and the absence of spaces between tokens. The
    // raw literals are joined by the compiler into one string without line breaks, and backslashes
    // inside them are literal characters.
    const std::string compact =
        R"({"ffmpegPath":null,"libraryDir":"/home/u/Videos/Kivo","displayId":"67","displayIds":["67","DP-\"2\""],)"
        R"("multiDisplayOutput":"combined","fps":60,"maxHeight":1080,"quality":"medium","encoder":"h264_vaapi",)"
        R"("bufferSeconds":60,"bufferStorage":"auto","clipSeconds":30,"systemAudio":true,"systemAudioDevice":null,)"
        R"("audioSource":"system","audioApps":[],"audioAppTracks":false,"microphone":null,"recordingPartMinutes":30,)"
        R"("targets":[{"kind":"fennoWick","id":"k1","label":"Share","baseUrl":"https://x"},)"
        R"({"kind":"s3","id":"s1","label":"Bucket","endpoint":"https://e","region":"","bucket":"b","accessKey":"AK",)"
        R"("publicBaseUrl":"https://p","prefix":"clips/","pathStyle":true}],)"
        R"("autoCapture":{"enabled":false,"steamGames":true,"chosenApps":true,"apps":[],"fullscreenGames":false,)"
        R"("stopWhenClosed":true,"stopDelaySeconds":10,"reviewWhenClosed":true,"capture":"window","sound":"app",)"
        R"("microphone":"sameAsCapture"},"captureSource":"screens","captureWindow":null,)"
        R"("captureArea":{"desktop":true,"displayId":"67","x":-5,"y":0,"width":640,"height":480}})";
    auto text = kivo::settings_to_json(s);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, compact);

    // A second record for the branches the first one leaves out: no targets, a chosen window and
    // no area. The encoder is left unset and must be written as "auto".
    Settings d = base_settings();
    d.autoCapture.apps = {"Game.exe"};
    // The title holds a real tab here, while the raw text below holds a backslash and a "t", so
    // the writer has to escape it.
    d.captureWindow = kivo::WindowChoice{"0x2", "game", "Tab\there", "Game"};
    // The pretty form indents by two spaces and keeps an empty list on one line as []. It ends at
    // the closing brace, with no newline after it.
    const std::string pretty = R"({
  "ffmpegPath": null,
  "libraryDir": "/home/u/Videos/Kivo",
  "displayId": null,
  "displayIds": [],
  "multiDisplayOutput": "combined",
  "fps": 60,
  "maxHeight": null,
  "quality": "medium",
  "encoder": "auto",
  "bufferSeconds": 60,
  "bufferStorage": "auto",
  "clipSeconds": 30,
  "systemAudio": true,
  "systemAudioDevice": null,
  "audioSource": "system",
  "audioApps": [],
  "audioAppTracks": false,
  "microphone": null,
  "recordingPartMinutes": 30,
  "targets": [],
  "autoCapture": {
    "enabled": false,
    "steamGames": true,
    "chosenApps": true,
    "apps": [
      "Game.exe"
    ],
    "fullscreenGames": false,
    "stopWhenClosed": true,
    "stopDelaySeconds": 10,
    "reviewWhenClosed": true,
    "capture": "window",
    "sound": "app",
    "microphone": "sameAsCapture"
  },
  "captureSource": "screens",
  "captureWindow": {
    "id": "0x2",
    "exe": "game",
    "title": "Tab\there",
    "name": "Game"
  },
  "captureArea": null
})";
    auto pretty_text = kivo::settings_to_pretty_json(d);
    ASSERT_TRUE(pretty_text.ok());
    EXPECT_EQ(*pretty_text, pretty);
}

// JSON text has to be valid UTF-8, while a Linux path may hold arbitrary bytes. The writers must
// report such a path as an error instead of altering it.
TEST(SettingsWriters, PathThatIsNotUtf8FailsTheWrite) {
    Settings s = base_settings();
    s.libraryDir = "/home/u/\xFF";
    auto pretty = kivo::settings_to_pretty_json(s);
    ASSERT_FALSE(pretty.ok());
    EXPECT_EQ(pretty.error().message, "path contains invalid UTF-8 characters");
    // Repairs the first path so that the next failure can come from `ffmpegPath` alone. 0xC3 opens
    // a two-byte sequence that is never finished.
    s.libraryDir = "/ok";
    s.ffmpegPath = "/bin/\xC3";
    EXPECT_FALSE(kivo::settings_to_json(s).ok());

    TempDir dir;
    // The record still holds the bad `ffmpegPath`. The save must turn the writer's error into an
    // `AppError` of kind `Invalid`, with "Invalid JSON: " in front of the message, and leave no
    // settings file behind.
    const auto saved = kivo::save_settings(s, dir / "settings.json");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), kivo::AppError::Kind::Invalid);
    EXPECT_EQ(saved.error().message(), "Invalid JSON: path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

// Random records of every shape: the pretty and the compact text both read back to the record.
TEST(SettingsWriters, PrettyAndCompactTextReadBackUnchanged) {
    // The fixed seed makes a failing `round` repeatable with the same standard library. Another
    // library may produce other records, because the algorithm of `uniform_int_distribution` is
    // not fixed by the standard.
    std::mt19937 rng(20240611);
    // Mixes characters that JSON must escape, JSON punctuation and multi-byte text. Each piece is
    // complete UTF-8, so any joining of them stays valid; a split character would make the path
    // fields fail to write.
    const std::vector<std::string> pieces = {
        "a",    "Game.exe",         " ",  "\"", "\\", "\n", "\t", "\x01", "\x1f", "/", "é",
        "日本", "\xF0\x9F\x8E\xAE", "{}", "[",  ":",  ","};
    // Joins 0 to `max_pieces` pieces, so an empty string is a possible result.
    const auto text = [&](std::size_t max_pieces) {
        std::string out;
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_pieces)(rng);
        for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
        return out;
    };
    const auto texts = [&] {
        std::vector<std::string> out(rng() % 4);
        for (auto& t : out) t = text(4);
        return out;
    };
    const auto coin = [&] { return (rng() & 1) != 0; };
    // Returns zero and the largest value a third of the time each. 4294967295 would come back
    // wrong if a writer or reader passed it through a signed 32-bit number.
    const auto u32 = [&] {
        switch (rng() % 3) {
            case 0: return std::uint32_t{0};
            case 1: return std::uint32_t{4294967295u};
            default: return static_cast<std::uint32_t>(rng());
        }
    };
    // Covers negative offsets as well, since about half of the 32-bit patterns are negative when
    // read as signed.
    const auto i32 = [&] { return static_cast<std::int32_t>(rng()); };
    for (int round = 0; round < 400; ++round) {
        Settings s;
        if (coin()) s.ffmpegPath = "/opt/" + text(3);
        // May be empty, and the numbers below may be out of range. Writing and reading must carry
        // such records unchanged; judging them is left to `validate_settings`.
        s.libraryDir = text(5);
        // A set but empty `displayId` must come back set, not absent. Likewise, blanks and repeats
        // in the lists must survive, so reading must not normalise.
        if (coin()) s.displayId = text(3);
        s.displayIds = texts();
        // The divisor is the number of values drawn from the enum, here and in the casts below. If
        // an enum gains a value, raise its divisor, or the new value is not tried.
        s.multiDisplayOutput = static_cast<kivo::MultiDisplayOutput>(rng() % 2);
        s.fps = u32();
        if (coin()) s.maxHeight = u32();
        s.quality = static_cast<kivo::Quality>(rng() % 3);
        // The fixed letters at both ends keep a random space from landing where trimming would
        // remove it.
        if (coin()) s.encoder = "enc" + text(2) + "x";  // as the reader keeps it: trimmed, not "auto"
        s.bufferSeconds = u32();
        s.bufferStorage = static_cast<kivo::BufferStorage>(rng() % 3);
        s.clipSeconds = u32();
        s.systemAudio = coin();
        if (coin()) s.systemAudioDevice = text(3);
        s.audioSource = static_cast<kivo::AudioSource>(rng() % 3);
        s.audioApps = texts();
        s.audioAppTracks = coin();
        if (coin()) s.microphone = text(3);
        s.recordingPartMinutes = u32();
        // Adds 0 to 2 targets. Their ids may be empty or equal, which validation would reject but
        // reading must accept.
        for (int t = static_cast<int>(rng() % 3); t > 0; --t) {
            if (coin()) {
                s.targets.push_back(TargetConfig{TargetConfig::Kivo{text(2), text(2), text(2)}});
            } else {
                s.targets.push_back(TargetConfig{
                    TargetConfig::S3{text(2), text(2), text(2), text(2), text(2), text(2), text(2), text(2), coin()}});
            }
        }
        auto& a = s.autoCapture;
        a.enabled = coin();
        a.steamGames = coin();
        a.chosenApps = coin();
        a.apps = texts();
        a.fullscreenGames = coin();
        a.stopWhenClosed = coin();
        a.stopDelaySeconds = u32();
        a.reviewWhenClosed = coin();
        a.capture = static_cast<kivo::AutoCaptureTarget>(rng() % 2);
        a.sound = static_cast<kivo::AutoCaptureSound>(rng() % 4);
        a.microphone = static_cast<kivo::AutoCaptureMicrophone>(rng() % 3);
        s.captureSource = static_cast<kivo::CaptureSource>(rng() % 3);
        if (coin()) s.captureWindow = kivo::WindowChoice{text(2), text(2), text(3), text(2)};
        if (coin()) s.captureArea = kivo::CaptureArea{coin(), text(2), i32(), i32(), u32(), u32()};

        for (const bool pretty : {true, false}) {
            auto written = pretty ? kivo::settings_to_pretty_json(s) : kivo::settings_to_json(s);
            ASSERT_TRUE(written.ok()) << round;
            // Both forms end with the closing brace; a newline at the end of a file would have to
            // be added by the caller.
            EXPECT_NE(written->back(), '\n');
            auto back = kivo::parse_settings_json(*written);
            // The text after the check is built only when it fails, so `error()` is not called on
            // a good result.
            ASSERT_TRUE(back.ok()) << round << ": " << back.error().describe() << "\n" << *written;
            EXPECT_TRUE(*back == s) << round << "\n" << *written;
            // The command side reads the same record from a parsed value.
            auto value = kivo::settings_from_json_value(nlohmann::json::parse(*written));
            ASSERT_TRUE(value.ok()) << round;
            EXPECT_TRUE(*value == s) << round;
        }
    }
}

// ---- Saving ----------------------------------------------------------------------------------

TEST(SaveSettings, WritesFileAndBackup) {
    TempDir dir;
    Settings s = base_settings();
    s.fps = 30;
    // The "config" folder does not exist yet, so the save has to create it.
    const fs::path path = dir / "config/settings.json";
    ASSERT_TRUE(kivo::save_settings(s, path).ok());
    const std::string text = kivo::testing::slurp(path);
    EXPECT_EQ(text, *kivo::settings_to_pretty_json(s));
    // The backup holds the text just saved, not the previous settings: it is there after the very
    // first save.
    EXPECT_EQ(kivo::testing::slurp(dir / "config/settings.json.bak"), text);
    // No temporary file may remain beside the settings after a successful save.
    EXPECT_FALSE(fs::exists(dir / "config/settings.json.tmp"));
    auto back = kivo::parse_settings_json(text);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == s);
}

TEST(SaveSettings, BackupThatCannotBeWrittenIsIgnored) {
    TempDir dir;
    // A folder in the place of the backup file makes writing the backup fail, while the settings
    // file itself can still be written.
    fs::create_directories(dir / "settings.json.bak");
    ASSERT_TRUE(kivo::save_settings(base_settings(), dir / "settings.json").ok());
    EXPECT_EQ(kivo::testing::slurp(dir / "settings.json"), *kivo::settings_to_pretty_json(base_settings()));
    // The obstacle must still be there, so the save may not clear it away to make room for the
    // backup.
    EXPECT_TRUE(fs::is_directory(dir / "settings.json.bak"));
}

TEST(SaveSettings, ReadOnlyFolderFailsWithTheWriteErrorAndSkipsTheBackup) {
    // The read-only folder needs a private mount, which not every machine allows. The test is then
    // skipped with the reason instead of failing.
    if (auto why = kivo::testing::mount_namespace_unavailable()) GTEST_SKIP() << "no private mounts here: " << *why;
    TempDir dir;
    // The callback answers with one string, so the status and the check for a backup are both
    // taken inside it and joined as "io|no bak".
    const auto result = kivo::testing::run_on_read_only_folder(dir.path(), [&] {
        const auto status = kivo::save_settings(base_settings(), dir / "settings.json");
        std::string answer = status.ok() ? "ok" : std::string(status.error().code());
        answer += fs::exists(dir / "settings.json.bak") ? "|bak" : "|no bak";
        return answer;
    });
    // Checked first because `output` means something only if the callback ran; otherwise the
    // reason is shown.
    ASSERT_TRUE(result.ran) << result.skip_reason;
    EXPECT_EQ(result.output, "io|no bak");
}

}  // namespace
