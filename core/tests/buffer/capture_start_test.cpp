// The capture start's planning and its encoder fallbacks, over a backend with a fixed display list
// and remembered encoder test outcomes (no FFmpeg runs here).
#include "core/buffer/capture_start.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/buffer/capture_start_internal.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using kivo::testing::TempDir;

namespace {

// Tests how settings become a capture plan and how a failed start is retried, without running a
// real capture. The fake backend supplies displays and input arguments that name what they
// capture, so a test can read the choice back from the last argument. Fixture joins it with stored
// encoder outcomes and settings for the planning tests. The attempt tests build a plan by hand and
// pass start_with_fallbacks a scripted starter, which records the outputs of each try and answers
// with the listed failures. The plan is changed in place, so its encoders, inputs and notices show
// which fallback was taken.
class ListBackend final : public CaptureBackend {
public:
    std::vector<DisplayInfo> list;
    bool windows = false;  // whether a window or area can be captured by itself
    std::optional<DisplayInput> other_way;
    // When set, it wins over the list. An empty list without a refusal is still a successful
    // answer, which the planner has to handle separately.
    std::optional<AppError> refusal;

    Result<std::vector<DisplayInfo>> displays() override {
        if (refusal) return *refusal;
        return list;
    }
    Result<DisplayInput> display_input(const DisplayInfo& display, std::uint32_t) override {
        return DisplayInput{{"-i", "display " + display.id}, false};
    }
    // Gives the same answer on every call, so the limit of one try has to come from
    // start_with_fallbacks and not from here.
    std::optional<DisplayInput> fallback_display_input(const DisplayInfo&, std::uint32_t) override { return other_way; }
    std::optional<std::string> display_notice(const DisplayInfo&) override { return std::nullopt; }
    // No window is ever found, so a properly chosen window counts as not open.
    std::optional<CaptureTarget> find_window(const CaptureTarget&) override { return std::nullopt; }
    Result<DisplayInput> window_input(const CaptureTarget& target, std::uint32_t) override {
        if (!windows) return AppError::unsupported(std::string(kNoWindowCapture));
        // The x position goes into the argument so that a test can tell which region was asked
        // for.
        return DisplayInput{{"-i", "area " + std::to_string(target.x)}, false};
    }
    std::optional<DisplayInput> fallback_target_input(const CaptureTarget&, std::uint32_t) override {
        return std::nullopt;
    }
    std::string input_name() const override { return "fake"; }
    Result<PreviewFrame> preview_frame(const DisplayInfo&, std::uint32_t) override {
        return AppError::unsupported(std::string(kNoPreview));
    }
};

// Puts every display at y 0, so layouts in these tests differ only along x.
DisplayInfo display(std::string id, std::string name, std::uint32_t w, std::uint32_t h, std::int32_t x, bool primary) {
    return {std::move(id), std::move(name), w, h, x, 0, primary};
}

// The default setting for a test: two displays side by side, Left covering x 0 to 1919 and Right
// covering 1920 to 3199. Right is primary although it is second in the list, so a planner that
// just took the first display would be caught.
struct Fixture {
    TempDir cache{"kivo-start"};
    ListBackend backend;
    EncoderTests tests;
    ToolsStatus tools;
    Settings settings;

    Fixture() {
        backend.list = {display("1", "Left", 1920, 1080, 0, false), display("2", "Right", 1280, 1024, 1920, true)};
        tools.ffmpeg = "/opt/no-ffmpeg/ffmpeg";
        tools.encoders = {"h264_nvenc", "h264_vaapi", "libx264"};
        // Outcomes are stored under the ffmpeg path and the encoder name. Both hardware encoders
        // are marked as failing, which leaves libx264 as the only possible choice until a test
        // stores something else.
        tests.store(*tools.ffmpeg, "h264_nvenc", false);
        tests.store(*tools.ffmpeg, "h264_vaapi", false);
        tests.store(*tools.ffmpeg, "libx264", true);
        // System audio without a device adds a notice of its own, which would upset the tests that
        // compare the whole notice list.
        settings.systemAudio = false;
        settings.fps = 30;
    }
    // Builds a new plan from the current members on each call, so a test can change a setting and
    // simply plan again.
    Result<CaptureStartPlan> plan() { return plan_capture_start({settings, backend, tests, tools, cache.path()}); }
};

// The common ending of the notices given when a window or area cannot be used and the screen
// selection takes over.
const std::string kScreens = "so capture uses the screens selected on the Capture page";

}  // namespace

// Runs the selection through both settings, the id list and the single id. The chosen order is
// kept and duplicates are dropped, as {2, 1, 2} gives {2, 1}. Missing ids from the list are
// counted in a notice, and if none is left the primary display is used.
TEST(CaptureStartPlan, DisplaysFollowTheSelectionAndNameTheMissingOnes) {
    struct Case {
        std::vector<std::string> ids;
        std::optional<std::string> id;
        std::vector<std::string> chosen;
        std::vector<std::string> notices;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, {"2"}, {}},  // the primary display
        {{"1", "2"}, std::nullopt, {"1", "2"}, {}},
        {{"2", "1", "2"}, std::nullopt, {"2", "1"}, {}},  // a repeat adds nothing
        {{"1", "9"}, std::nullopt, {"1"}, {"1 of the chosen displays is not connected; capturing Left."}},
        {{"8", "9"}, std::nullopt, {"2"}, {"2 of the chosen displays are not connected; capturing Right."}},
        {{}, "9", {"2"}, {}},  // a single missing id: the primary, silently
        {{}, "1", {"1"}, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.settings.displayIds = c.ids;
        f.settings.displayId = c.id;
        auto plan = f.plan();
        ASSERT_TRUE(plan) << plan.error();
        std::vector<std::string> ids;
        for (const auto& d : plan->displays) ids.push_back(d.id);
        EXPECT_EQ(ids, c.chosen);
        EXPECT_EQ(plan->notices, c.notices);
        ASSERT_EQ(plan->inputs.size(), ids.size());
        // Inputs run parallel to the displays, so the first input must belong to the first chosen
        // display and not to the first one listed.
        EXPECT_EQ(plan->inputs.front().input_args.back(), "display " + ids.front());
    }
}

// Covers three ways to get no plan: the backend's own error passed on as it is, an empty display
// list, and no encoder that passes its test.
TEST(CaptureStartPlan, RefusalsComeBackUnchanged) {
    Fixture f;
    f.backend.refusal = AppError::invalid(std::string(kWaylandRefusal));
    auto plan = f.plan();
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), AppError::invalid(std::string(kWaylandRefusal)));

    Fixture empty;
    empty.backend.list.clear();
    auto none = empty.plan();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No display was found to capture.");

    Fixture no_encoder;
    // Overwrites the one passing outcome, so all three encoders now count as failing.
    no_encoder.tests.store(*no_encoder.tools.ffmpeg, "libx264", false);
    auto refused = no_encoder.plan();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::NoEncoder);
}

// Checks that there is one encoder entry per output, not per display: two displays need two
// encoders when separate but one when combined into a picture of two tiles.
TEST(CaptureStartPlan, OutputsPerLayoutAndTheBufferEstimate) {
    Fixture f;
    f.backend.list = {display("1", "A", 1920, 1080, 0, true)};
    f.settings.fps = 60;
    f.settings.bufferSeconds = 60;
    auto one = f.plan();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->encoders, std::vector<std::string>{"libx264"});
    EXPECT_EQ(one->layout.kind, OutputLayout::Kind::Single);
    // 60 seconds at 2.5 MiB/s is 150 MiB, or 157286400 bytes.
    EXPECT_EQ(one->estimate_bytes, 157286400u);
    EXPECT_TRUE(one->memory_cap.has_value());  // automatic storage: small enough for memory

    f.settings.fps = 30;
    // Half the frame rate halves the estimate, to 75 MiB.
    EXPECT_EQ(f.plan()->estimate_bytes, 78643200u);

    Fixture two;
    two.settings.displayIds = {"1", "2"};
    two.settings.multiDisplayOutput = MultiDisplayOutput::Separate;
    auto separate = two.plan();
    ASSERT_TRUE(separate);
    EXPECT_EQ(separate->encoders, (std::vector<std::string>{"libx264", "libx264"}));
    EXPECT_EQ(separate->layout.kind, OutputLayout::Kind::Separate);

    two.settings.multiDisplayOutput = MultiDisplayOutput::Combined;
    auto combined = two.plan();
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->encoders.size(), 1u);
    EXPECT_EQ(combined->layout.kind, OutputLayout::Kind::Combined);
    EXPECT_EQ(combined->layout.tiles.size(), 2u);
}

TEST(CaptureStartPlan, StorageFollowsTheSettingAndTheEstimate) {
    Fixture f;
    f.backend.list = {display("1", "A", 1920, 1080, 0, true)};
    f.settings.fps = 60;
    // 512 MiB at 2.5 MiB/s is 204.8 s: 204 s stays in memory, 205 s goes to disk.
    f.settings.bufferSeconds = 204;
    EXPECT_TRUE(f.plan()->memory_cap.has_value());
    f.settings.bufferSeconds = 205;
    EXPECT_FALSE(f.plan()->memory_cap.has_value());
    // Still 205 seconds, which automatic storage just sent to disk. The explicit setting overrides
    // the estimate.
    f.settings.bufferStorage = BufferStorage::Memory;
    EXPECT_TRUE(f.plan()->memory_cap.has_value());
    f.settings.bufferSeconds = 15;
    // 15 seconds is about 37.5 MiB and would fit in memory, yet the disk setting wins here too.
    f.settings.bufferStorage = BufferStorage::Disk;
    EXPECT_FALSE(f.plan()->memory_cap.has_value());
}

// Each case asks for a window or an area that cannot be used, and planning still succeeds with one
// notice and the primary display. A blank program name counts as no window chosen, and the title
// is trimmed before it is shown. The area starting at 1900 is only 60 pixels wide, below the
// minimum of 64.
TEST(CaptureStartPlan, WindowAndAreaFallBackToScreensWithANotice) {
    struct Case {
        CaptureSource source;
        std::optional<WindowChoice> window;
        std::optional<CaptureArea> area;
        std::string notice;
        std::vector<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {CaptureSource::Window, std::nullopt, std::nullopt, "No window is chosen, " + kScreens + ".", {"2"}},
        {CaptureSource::Window,
         WindowChoice{"7", "  ", "Game", ""},
         std::nullopt,
         "No window is chosen, " + kScreens + ".",
         {"2"}},
        {CaptureSource::Window,
         WindowChoice{"7", "game.exe", " Title ", ""},
         std::nullopt,
         "The Title window is not open, " + kScreens + ".",
         {"2"}},
        {CaptureSource::Area, std::nullopt, std::nullopt, "No screen area is set, " + kScreens + ".", {"2"}},
        {CaptureSource::Area,
         std::nullopt,
         CaptureArea{false, "7", 0, 0, 500, 500},
         "The display of the screen area is not connected, " + kScreens + ".",
         {"2"}},
        {CaptureSource::Area,
         std::nullopt,
         CaptureArea{true, "", 1900, 0, 60, 500},
         "The screen area is smaller than 64\u00d764 pixels or off the screen, " + kScreens + ".",
         {"2"}},
        // Across both displays: the larger crop's display is captured whole, since a region
        // cannot be captured by itself here.
        {CaptureSource::Area,
         std::nullopt,
         CaptureArea{true, "", 1800, 0, 1000, 500},
         "Capturing a single window is not available here, so capture records the display Screen area is on (Right).",
         {"2"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.settings.captureSource = c.source;
        f.settings.captureWindow = c.window;
        f.settings.captureArea = c.area;
        auto plan = f.plan();
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->notices, std::vector<std::string>{c.notice});
        ASSERT_EQ(plan->displays.size(), c.chosen.size());
        EXPECT_EQ(plan->displays.front().id, c.chosen.front());
        // Without a target the plan records whole displays, even in the last case where the area
        // itself was valid.
        EXPECT_FALSE(plan->target);
    }
}

// The same area that fell back above now succeeds because the backend accepts regions. It spans x
// 1800 to 2800, which is 120 pixels on Left and 880 on Right.
TEST(CaptureStartPlan, AnAreaABackendCanCaptureBecomesItsRegions) {
    Fixture f;
    f.backend.windows = true;
    f.settings.captureSource = CaptureSource::Area;
    f.settings.captureArea = CaptureArea{true, "", 1800, 0, 1000, 500};
    auto plan = f.plan();
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(plan->notices.empty());
    ASSERT_EQ(plan->displays.size(), 2u);  // both crops kept, one combined picture
    EXPECT_EQ(plan->layout.kind, OutputLayout::Kind::Combined);
    ASSERT_TRUE(plan->target);
    EXPECT_EQ(plan->target->label, "Screen area");
    // The target names the display holding the larger part, here Right with 880 of the 1000
    // pixels.
    EXPECT_EQ(plan->target->display.id, "2");
    // The first input starts at the area's left edge, which lies on Left, so input order does not
    // follow the target's display.
    EXPECT_EQ(plan->inputs[0].input_args.back(), "area 1800");
}

// System audio needs a named device here, and without one the plan has no track but explains why.
// With devices set, the system track comes first and the microphone second.
TEST(CaptureStartPlan, SoundTracksAndTheirNotes) {
    Fixture f;
    f.settings.systemAudio = true;
    auto silent = f.plan();
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->audio.empty());
    ASSERT_EQ(silent->notices.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // notice and leaves the rest free.
    EXPECT_EQ(silent->notices[0].rfind("System audio is off: choose a loopback input device", 0), 0u);

    f.settings.systemAudioDevice = "Monitor of Speakers";
    // The word is matched without regard to case and stands for the default device, which the
    // track holds as nullopt.
    f.settings.microphone = "DEFAULT";
    // No window is being captured, so the choice cannot apply; the system audio device is recorded
    // in full and a notice says so.
    f.settings.audioSource = AudioSource::Window;
    auto both = f.plan();
    ASSERT_TRUE(both);
    ASSERT_EQ(both->audio.size(), 2u);
    EXPECT_EQ(both->audio[0].label, "System audio");
    EXPECT_EQ(std::get<AudioSourceKind::InputDevice>(both->audio[0].kind.value).device, "Monitor of Speakers");
    EXPECT_EQ(both->audio[1].label, "Microphone");
    EXPECT_EQ(std::get<AudioSourceKind::InputDevice>(both->audio[1].kind.value).device, std::nullopt);
    EXPECT_EQ(both->notices, std::vector<std::string>{
                                 "Only the window's app sound needs a window to be captured; recording everything you "
                                 "hear."});

    EXPECT_EQ(microphone_device("   "), std::nullopt);
    EXPECT_EQ(microphone_device("default"), std::nullopt);
    // The leading space is kept, so this is taken as a device name and not as the default.
    EXPECT_EQ(microphone_device(" default"), " default");
    EXPECT_EQ(microphone_device("hw:1"), "hw:1");
}

// Calls the audio planner directly, first without test tones and then with them, on the same list
// of apps. App tracks appear only in the second run, after the mix in track 0.
TEST(CaptureStartPlan, AppTracksOnlyWithTonesAndAtMostSix) {
    Settings s;
    s.systemAudio = true;
    s.audioAppTracks = true;
    s.audioSource = AudioSource::Apps;
    // Eight entries, one of them empty, leave seven apps. Six get a track and "g" is heard only in
    // the mix.
    s.audioApps = {"a.exe", "B.EXE", " c ", "", "d", "e", "f", "g"};
    std::vector<std::string> notes;
    AudioPlan x11 = plan_audio_tracks(s, false, notes);
    // Without tones the app choice turns into system audio, and that has no device, so nothing is
    // left to record. The notes follow this chain in order.
    EXPECT_TRUE(x11.tracks.empty());
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Choosing apps to record is only available on Windows; recording system audio.",
                         "System audio is off: choose a loopback input device in Settings (BlackHole on macOS, a "
                         "PulseAudio/PipeWire \"Monitor of \u2026\" source on Linux).",
                         "Only the first 6 apps get a sound track of their own; the others are in the mix."}));

    notes.clear();
    AudioPlan tones = plan_audio_tracks(s, true, notes);
    // One mix and six app tracks make seven. Labels are trimmed and lose ".exe" in either case.
    ASSERT_EQ(tones.tracks.size(), 7u);
    EXPECT_EQ(tones.app_tracks, 6u);
    EXPECT_EQ(tones.tracks[1].label, "a");
    EXPECT_EQ(tones.tracks[2].label, "B");
    EXPECT_EQ(tones.tracks[3].label, "c");
    EXPECT_FLOAT_EQ(std::get<AudioSourceKind::Tone>(tones.tracks[0].kind.value).frequency, 440.0f);
    EXPECT_FLOAT_EQ(std::get<AudioSourceKind::Tone>(tones.tracks[2].kind.value).frequency, 990.0f);

    s.audioApps = {"only.exe"};
    notes.clear();
    EXPECT_EQ(plan_audio_tracks(s, true, notes).app_tracks, 0u);  // one app in the mix is no own track
}

// ---- Attempts and encoder fallbacks ------------------------------------------------------------

namespace {

// Scripts the starts of one test. The starter it hands out keeps a pointer to this object, so the
// object must stay alive and in place while the starter is in use.
struct Attempts {
    std::vector<std::vector<OutputSpec>> seen;
    std::vector<AppError> failures;  // answered in order; then success

    SessionStarter starter() {
        return
            [this](const std::vector<OutputSpec>& outputs, const std::vector<DisplayInput>&) -> Result<PipelineStart> {
                seen.push_back(outputs);
                // The current try is already in seen, so try n gets failures[n - 1], and tries
                // beyond the list succeed.
                if (seen.size() <= failures.size()) return failures[seen.size() - 1];
                return PipelineStart{};
            };
    }
};

// Looks for the simulated failure arguments as one unbroken run, since finding them scattered
// among other arguments would prove nothing.
bool simulated(const OutputSpec& output) {
    return std::search(output.plan.args.begin(), output.plan.args.end(), kSimulatedFailureArgs.begin(),
                       kSimulatedFailureArgs.end()) != output.plan.args.end();
}

}  // namespace

// One encoder is asked for two videos under a simulated limit of one. Only the second output is
// made to fail, and only that one moves to another encoder.
TEST(CaptureStartAttempts, TooManyVideosOnOneEncoderMovesTheOthers) {
    Fixture f;
    f.tests.store(*f.tools.ffmpeg, "h264_nvenc", true);
    // A second passing hardware encoder gives the fallback somewhere to go other than libx264.
    f.tests.store(*f.tools.ffmpeg, "h264_vaapi", true);
    CaptureStartPlan plan;
    plan.displays = f.backend.list;
    plan.encoders = {"h264_nvenc", "h264_nvenc"};
    // The last value is the simulated session limit: outputs beyond the first on a hardware
    // encoder receive the failing arguments.
    const StartAttemptContext context{f.tests,         f.tools, *f.tools.ffmpeg, std::nullopt,
                                      Quality::Medium, 30,      std::nullopt,    1};
    Attempts attempts;
    attempts.failures = {AppError::ffmpeg("Unrecognized option 'kivo_simulated_failure'.")};
    ASSERT_TRUE(start_with_fallbacks(plan, context, f.backend, attempts.starter()));
    ASSERT_EQ(attempts.seen.size(), 2u);
    EXPECT_FALSE(simulated(attempts.seen[0][0]));
    EXPECT_TRUE(simulated(attempts.seen[0][1]));
    EXPECT_EQ(plan.encoders, (std::vector<std::string>{"h264_nvenc", "h264_vaapi"}));
    EXPECT_EQ(attempts.seen[1][1].encoder, "h264_vaapi");
    // The final period of the error is removed so that it reads well inside the parentheses.
    EXPECT_EQ(plan.notices,
              std::vector<std::string>{"The h264_nvenc encoder could not encode 2 videos at once (Unrecognized option "
                                       "'kivo_simulated_failure'); displays after the first use h264_vaapi."});
}

// With a single output there is no session to spare, so the whole encoder is replaced. The notice
// keeps the error text without its trailing line breaks.
TEST(CaptureStartAttempts, AFailingEncoderIsReplacedAndRemembered) {
    Fixture f;
    f.tests.store(*f.tools.ffmpeg, "h264_nvenc", true);
    CaptureStartPlan plan;
    plan.displays = {f.backend.list[0]};
    plan.encoders = {"h264_nvenc"};
    const StartAttemptContext context{f.tests,         f.tools, *f.tools.ffmpeg, std::nullopt,
                                      Quality::Medium, 30,      "h264_nvenc",    std::nullopt};
    Attempts attempts;
    attempts.failures = {AppError::ffmpeg("Error: kivo_simulated_failure\n\n")};
    ASSERT_TRUE(start_with_fallbacks(plan, context, f.backend, attempts.starter()));
    EXPECT_EQ(plan.encoders, std::vector<std::string>{"libx264"});
    EXPECT_EQ(plan.notices, std::vector<std::string>{
                                "The h264_nvenc encoder failed to start (Error: kivo_simulated_failure); using libx264 "
                                "instead."});
    // The stored pass has become a failure, so later plans with these outcomes will not pick this
    // encoder.
    EXPECT_EQ(f.tests.lookup(*f.tools.ffmpeg, "h264_nvenc"), false);
}

// Both halves end after a single try and return the error of that start, not one about the search
// for another encoder.
TEST(CaptureStartAttempts, GivingUpAnswersTheLastStartError) {
    // libx264 made to fail while it is the only encoder that passes: the new choice finds none.
    Fixture f;
    CaptureStartPlan plan;
    plan.displays = {f.backend.list[0]};
    plan.encoders = {"libx264"};
    const StartAttemptContext forced{f.tests,      f.tools, *f.tools.ffmpeg, std::nullopt,
                                     Quality::Low, 30,      "libx264",       std::nullopt};
    Attempts attempts;
    attempts.failures = {AppError::ffmpeg("first refusal")};
    auto result = start_with_fallbacks(plan, forced, f.backend, attempts.starter());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::ffmpeg("first refusal"));
    EXPECT_EQ(attempts.seen.size(), 1u);
    EXPECT_TRUE(plan.notices.empty());

    // A failure outside the encoder marks nothing and gives up at once.
    Fixture g;
    g.tests.store(*g.tools.ffmpeg, "h264_nvenc", true);
    CaptureStartPlan other;
    other.displays = {g.backend.list[0]};
    other.encoders = {"h264_nvenc"};
    const StartAttemptContext plain{g.tests,      g.tools, *g.tools.ffmpeg, std::nullopt,
                                    Quality::Low, 30,      std::nullopt,    std::nullopt};
    Attempts once;
    // The message mentions encoding but describes a screen grab problem, so that word alone must
    // not put the blame on the encoder.
    once.failures = {AppError::ffmpeg("x11grab: Permission denied while encoding")};
    ASSERT_FALSE(start_with_fallbacks(other, plain, g.backend, once.starter()));
    EXPECT_EQ(once.seen.size(), 1u);
    // The earlier pass has to survive, or a screen permission problem would rule out a working
    // encoder.
    EXPECT_EQ(g.tests.lookup(*g.tools.ffmpeg, "h264_nvenc"), true);
}

// When the error does not point to the encoder, the backend's second input is tried with the same
// encoder. If that fails as well, its error is the one returned.
TEST(CaptureStartAttempts, TheBackendsOtherWayIsTriedOnce) {
    Fixture f;
    f.backend.other_way = DisplayInput{{"-i", "other"}, false};
    CaptureStartPlan plan;
    plan.displays = {f.backend.list[0]};
    plan.inputs = {DisplayInput{{"-i", "first"}, false}};
    plan.encoders = {"libx264"};
    const StartAttemptContext context{f.tests,      f.tools, *f.tools.ffmpeg, std::nullopt,
                                      Quality::Low, 30,      std::nullopt,    std::nullopt};
    Attempts attempts;
    // Just two failures are listed, so a third try would succeed and the test would notice it.
    attempts.failures = {AppError::ffmpeg("no such file"), AppError::ffmpeg("no such file again")};
    auto result = start_with_fallbacks(plan, context, f.backend, attempts.starter());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::ffmpeg("no such file again"));
    EXPECT_EQ(attempts.seen.size(), 2u);
    // The replacement input stays in the plan even though the start failed.
    EXPECT_EQ(plan.inputs[0].input_args.back(), "other");
}

// With a limit of 0 each hardware output is made to fail while the libx264 outputs stay untouched,
// whatever their position.
TEST(CaptureStartAttempts, SessionLimitNeverTouchesTheSoftwareEncoder) {
    const auto outputs =
        attempt_outputs({"libx264", "libx264", "h264_qsv", "h264_qsv"}, Quality::Low, 30, std::nullopt, 0);
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_FALSE(simulated(outputs[0]));
    EXPECT_FALSE(simulated(outputs[1]));
    EXPECT_TRUE(simulated(outputs[2]));
    EXPECT_TRUE(simulated(outputs[3]));
    // Under a simulated limit the message does not matter: the hardware encoder is blamed, even
    // when it is listed second.
    EXPECT_EQ(blame_encoder({"libx264", "h264_qsv"}, "anything", std::nullopt, 0), "h264_qsv");
    EXPECT_EQ(blame_encoder({"libx264", "libx264"}, "anything", std::nullopt, 0), std::nullopt);
    // With nothing simulated the message decides, and this one names the encoder as the part that
    // failed.
    EXPECT_EQ(blame_encoder({"h264_vaapi"}, "Could not open encoder", std::nullopt, std::nullopt), "h264_vaapi");
}
