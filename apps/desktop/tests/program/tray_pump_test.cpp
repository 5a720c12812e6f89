// The event pump with synthetic engine events through a real channel: the notification texts, the
// order of the work for each event (flags, tray, notification or Zuradi request, emit), the emit
// failure line; the user actions of the tray and the hotkeys (their reports, names and threads); and
// the tray's tooltip texts.
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/app/actions.hpp"
#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/setup.hpp"
#include "apps/desktop/hotkeys/hotkey_startup.hpp"
#include "apps/desktop/program/event_pump.hpp"
#include "apps/desktop/shell/tray.hpp"
#include "apps/desktop/shell/tray_internal.hpp"
#include "testing/env.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

// Sets just the two fields that the notification texts are built from; the others keep their
// defaults.
LibraryItem item(std::string title, double seconds) {
    LibraryItem out;
    out.title = std::move(title);
    out.duration_seconds = seconds;
    return out;
}

TEST(EventNotification, TextsOfEveryEventKind) {
    using N = std::optional<EventNotification>;
    struct Case {
        EngineEvent event;
        N expected;
    };
    // Clip lengths are rounded to whole seconds, so 29.6 gives "30 s", while recordings use
    // minutes and seconds: 3725.4 is 62 minutes and 5 seconds. Minutes are not carried into hours,
    // so 4500 gives "75:00". A stop without an error gives no notification, and a failed automatic
    // start without a reason falls back to "unknown error".
    const Case cases[] = {
        {{EngineEvent::CaptureStopped{std::nullopt}}, std::nullopt},
        {{EngineEvent::CaptureStopped{"FFmpeg exited: code 1 & <x>"}},
         EventNotification{"Capture stopped", "FFmpeg exited: code 1 & <x>"}},
        {{EngineEvent::ClipSaved{item("Clip 2026-03-01 18:22:05", 29.6)}},
         EventNotification{"Clip saved", "Clip 2026-03-01 18:22:05 (30 s)"}},
        {{EngineEvent::ClipSaved{item("A", 30.0)}}, EventNotification{"Clip saved", "A (30 s)"}},
        {{EngineEvent::RecordingSaved{item("Rec", 3725.4)}}, EventNotification{"Recording saved", "Rec (62:05)"}},
        {{EngineEvent::RecordingSaved{item("Rec", 4500.0)}}, EventNotification{"Recording saved", "Rec (75:00)"}},
        {{EngineEvent::AutoCapture{AutoCaptureAction::Started, "game.exe", std::nullopt}},
         EventNotification{"Capture started", "game.exe"}},
        {{EngineEvent::AutoCapture{AutoCaptureAction::Stopped, "game.exe", std::nullopt}},
         EventNotification{"Capture stopped", "game.exe closed."}},
        {{EngineEvent::AutoCapture{AutoCaptureAction::Failed, "game.exe", std::nullopt}},
         EventNotification{"Capture did not start", "game.exe: unknown error"}},
        {{EngineEvent::AutoCapture{AutoCaptureAction::Failed, "game.exe", "no screen"}},
         EventNotification{"Capture did not start", "game.exe: no screen"}},
        {{EngineEvent::Status{}}, std::nullopt},
        {{EngineEvent::Warning{"w"}}, std::nullopt},
        {{EngineEvent::LibraryChanged{}}, std::nullopt},
        {{EngineEvent::BufferKept{}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(event_notification(c.event), c.expected) << engine_event_type(c.event);
}

TEST(EventNotification, RecordingLengthRoundsAndSaturates) {
    // Rounding comes before the split into minutes, so 59.5 becomes 60 and then "1:00". Negative
    // values and NaN count as zero. Values too large for 64 bits stop at 18446744073709551615
    // seconds, which is 307445734561825860 minutes and 15 seconds.
    const std::pair<double, std::string> cases[] = {
        {3725.4, "62:05"},
        {59.5, "1:00"},
        {0.2, "0:00"},
        {4500.0, "75:00"},
        {-3.0, "0:00"},
        {std::nan(""), "0:00"},
        {1e30, "307445734561825860:15"},
        {std::numeric_limits<double>::infinity(), "307445734561825860:15"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(recording_length_text(seconds), text) << seconds;
}

// An application handle that records what reaches it, and a switch that makes the emit fail.
class RecordingApp final : public AppHandle {
public:
    // Keeps a reference to the caller's list, which therefore has to outlive the handle.
    explicit RecordingApp(std::vector<std::string>& trail) : trail_(trail) {}
    std::shared_ptr<AppState> state() const override { return state_; }
    // The event is recorded before the failure switch is looked at, so a failed emit still shows
    // up in the trail.
    Status emit(std::string_view event, std::string_view payload) override {
        trail_.push_back(fmt::format("emit {} {}", event, payload));
        if (fail_emit) return AppError::invalid("the page is gone");
        return ok_status();
    }
    Status allow_asset_scope(const std::filesystem::path&) override { return ok_status(); }
    // The pump asks this to decide whether a warning also needs a notification. The default,
    // Absent, means that it does.
    WindowPresence main_window() override { return presence; }
    void release_main_window() override {}
    bool post_to_main(std::function<void()>) override { return false; }
    HotkeyRegistry* hotkeys() override { return nullptr; }

    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    bool fail_emit = false;
    WindowPresence presence = WindowPresence::Absent;

private:
    std::vector<std::string>& trail_;
};

// Hooks and emits write to the same trail, so its order is the order of the work across all of
// them. The tray hook also writes down the state's flags, which shows that they were changed
// before the refresh.
TEST(EventPump, EachEventIsHandledCompletelyInOrderThroughTheChannel) {
    std::vector<std::string> trail;
    auto app = std::make_shared<RecordingApp>(trail);
    PumpHooks hooks;
    hooks.refresh_tray = [&](const EngineStatus& status) {
        // The flags are already set when the tray is refreshed.
        trail.push_back(fmt::format("tray {} {} flags {} {}", status.capturing, status.recording,
                                    app->state_->capturing.load(), app->state_->recording.load()));
    };
    hooks.notify = [&](const std::string& title, const std::string& body) {
        trail.push_back("notify " + title + "|" + body);
    };
    hooks.post_deliver_ui_action = [&] { trail.push_back("post zuradi"); };

    // All five events are queued before the pump starts, and the sender is then destroyed. The
    // pump therefore handles what is waiting, finds no sender left and returns; with a sender
    // still alive the join below would not end.
    auto [sender, receiver] = make_channel<EngineEvent>();
    EngineStatus capturing;
    capturing.capturing = true;
    capturing.recording = true;
    capturing.buffered_seconds = 42.4;
    sender.send(EngineEvent{EngineEvent::Status{capturing}});
    sender.send(EngineEvent{EngineEvent::ClipSaved{item("C", 29.6)}});
    sender.send(EngineEvent{EngineEvent::CaptureStopped{std::nullopt}});
    sender.send(EngineEvent{EngineEvent::BufferKept{}});
    sender.send(EngineEvent{EngineEvent::Warning{"careful"}});
    { auto gone = std::move(sender); }
    // The thread gets its own copy of the hooks, but their lambdas still refer to the locals of
    // this test. The join comes before the trail is read, so the list needs no lock.
    std::thread pump(run_event_pump, std::move(receiver), app, hooks);
    pump.join();  // ends once every sender is gone

    // Two entries for each of the five events: tray and emit for the status, notification and emit
    // for the clip, tray and emit for the stop, the posted request and emit for the kept buffer,
    // notification and emit for the warning.
    ASSERT_EQ(trail.size(), 10u);
    EXPECT_EQ(trail[0], "tray true true flags true true");
    EXPECT_TRUE(trail[1].starts_with("emit plova://event {\"type\":\"status\"")) << trail[1];
    EXPECT_EQ(trail[2], "notify Clip saved|C (30 s)");
    EXPECT_TRUE(trail[3].starts_with("emit plova://event {\"type\":\"clipSaved\"")) << trail[3];
    // The stop event carries no status, yet the tray is refreshed with everything off and both
    // flags are cleared. Its missing error means that no notification comes between this entry and
    // the emit.
    EXPECT_EQ(trail[4], "tray false false flags false false");
    EXPECT_EQ(trail[5], "emit plova://event {\"type\":\"captureStopped\",\"error\":null}");
    EXPECT_EQ(trail[6], "post zuradi");
    EXPECT_TRUE(trail[7].starts_with("emit plova://event {\"type\":\"bufferKept\"")) << trail[7];
    // No window shown: the warning is told in a notification as well.
    EXPECT_EQ(trail[8], "notify Kivo|careful");
    EXPECT_EQ(trail[9], "emit plova://event {\"type\":\"warning\",\"message\":\"careful\"}");
    EXPECT_FALSE(app->state_->capturing);
}

TEST(EventPump, AWarningIsNotifiedOnlyWhenTheWindowIsNotShown) {
    using Presence = AppHandle::WindowPresence;
    // Only a window known to be visible keeps the notification away. Unknown counts as not shown,
    // so a warning is told twice rather than possibly missed.
    const std::pair<Presence, bool> cases[] = {
        {Presence::Visible, false}, {Presence::Hidden, true}, {Presence::Absent, true}, {Presence::Unknown, true}};
    for (const auto& [presence, notified] : cases) {
        std::vector<std::string> trail;
        RecordingApp app(trail);
        app.presence = presence;
        PumpHooks hooks;
        hooks.notify = [&](const std::string& title, const std::string& body) {
            trail.push_back("notify " + title + "|" + body);
        };
        // Called directly, without channel or thread, since one event is enough here. The emit is
        // expected in every case; only the notification before it depends on the window.
        handle_engine_event(app, EngineEvent{EngineEvent::Warning{"library.json was restored"}}, hooks);
        const std::vector<std::string> expected =
            notified ? std::vector<std::string>{"notify Kivo|library.json was restored",
                                                "emit plova://event {\"type\":\"warning\",\"message\":\"library.json "
                                                "was restored\"}"}
                     : std::vector<std::string>{
                           "emit plova://event {\"type\":\"warning\",\"message\":\"library.json was restored\"}"};
        EXPECT_EQ(trail, expected) << static_cast<int>(presence);
    }
}

TEST(EventPump, AFailedEmitIsLoggedAndTheNextEventStillHandled) {
    testing::LogCapture log("kivo_lib");
    std::vector<std::string> trail;
    auto app = std::make_shared<RecordingApp>(trail);
    app->fail_emit = true;
    auto [sender, receiver] = make_channel<EngineEvent>();
    sender.send(EngineEvent{EngineEvent::LibraryChanged{}});
    sender.send(EngineEvent{EngineEvent::Warning{"x"}});
    { auto gone = std::move(sender); }
    // Runs on the test's own thread, which works because the sender is already gone and the loop
    // ends after the two queued events. The hooks are all empty, so the pump must skip the ones
    // that are not set: the warning would otherwise call for a notification.
    run_event_pump(std::move(receiver), app, PumpHooks{});
    // Both entries are emits, recorded although each failed. The second shows that the first
    // failure did not end the loop.
    EXPECT_EQ(trail.size(), 2u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "warning: could not emit event: the page is gone");
}

// An application state with its engine over a temporary home, the handle above, and hooks that
// write what reaches them into the handle's trail.
class Actions : public ::testing::Test {
protected:
    // Runs after the fixture's members are built, so the folders are resolved with HOME already
    // pointing into the temporary directory. The engine state then replaces the plain one that the
    // handle was created with.
    void SetUp() override {
        StateSetupOptions options;
        options.dirs = *resolve_app_dirs();
        auto setup = setup_state(options);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // the state being there.
        ASSERT_TRUE(setup.ok()) << setup.error().message();
        app_->state_ = setup->state;
        hooks_.notify = [this](const std::string& title, const std::string& body) {
            trail_.push_back("notify " + title + "|" + body);
        };
        hooks_.exit = [this](int code) { trail_.push_back(fmt::format("exit {}", code)); };
    }

    // The order of these members matters. The directory comes before the variable that holds its
    // path, and destruction in reverse order puts the environment back before the directory goes.
    testing::TempDir home_{"kivo-actions"};
    testing::ScopedEnv home_env_{"HOME", home_.path().string()};
    testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
    testing::ScopedEnv cache_{"XDG_CACHE_HOME", std::nullopt};
    testing::ScopedEnv audio_{"KIVO_NO_AUDIO_DEVICES", "1"};
    // Declared before the handle, which is built with a reference to it and is destroyed first.
    std::vector<std::string> trail_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>(trail_);
    ActionHooks hooks_;
};

TEST_F(Actions, AFailureIsToldThreeWaysAndQuitAsksForExitZero) {
    testing::LogCapture log("kivo_lib::actions");

    // Nothing is capturing in the fresh state, so saving a clip has to fail. The same message then
    // reaches the notification, the page and the log, and only the log line names the action.
    run_action(*app_, Action::SaveClip, hooks_);
    ASSERT_EQ(trail_.size(), 2u);
    EXPECT_EQ(trail_[0], "notify Kivo|Capture is not running.");
    EXPECT_EQ(trail_[1], "emit plova://event {\"type\":\"warning\",\"message\":\"Capture is not running.\"}");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "warning: SaveClip failed: Capture is not running.");

    // Quit with nothing running: no report, the flags set, exit 0 asked for.
    trail_.clear();
    log.clear();
    // Quitting ends in the exit hook rather than in an exit of the process, which is why the test
    // can go on and look at the flags.
    run_action(*app_, Action::Quit, hooks_);
    EXPECT_EQ(trail_, std::vector<std::string>{"exit 0"});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(app_->state_->quitting);
    EXPECT_FALSE(app_->state_->capturing);
}

// Both toggles start capture when nothing runs (the recording one with its recording); without
// FFmpeg that start fails, and each failure is told under the toggle's own name.
TEST_F(Actions, TogglesThatCannotStartCaptureAreToldByTheirNames) {
    testing::TempDir no_tools{"kivo-actions-no-tools"};
    // The only folder on the search path is empty, so FFmpeg cannot be found there even on a
    // machine that has it.
    testing::ScopedEnv path{"PATH", no_tools.path().string()};
    testing::LogCapture log("kivo_lib::actions");
    const std::string missing = AppError::ffmpeg_missing().message();
    // The message is put between the quotes as it is, so this matches the emitted text only while
    // the message holds no character that JSON escapes.
    const std::string warning = R"({"type":"warning","message":")" + missing + R"("})";

    run_action(*app_, Action::ToggleCapture, hooks_);
    run_action(*app_, Action::ToggleRecording, hooks_);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: ToggleCapture failed: " + missing,
                                                     "warning: ToggleRecording failed: " + missing}));
    // Each toggle leaves a notification and then an emit, with the same text both times. Only the
    // log lines above tell the two toggles apart.
    EXPECT_EQ(trail_, (std::vector<std::string>{"notify Kivo|" + missing, "emit plova://event " + warning,
                                                "notify Kivo|" + missing, "emit plova://event " + warning}));
    EXPECT_FALSE(app_->state_->engine->status().capturing);
}

// The tray menu and the hotkeys reach the same actions: every item of the menu has one, and the
// items a hotkey also has are the hotkey's action.
TEST(ActionNames, TheTrayAndTheHotkeysReachTheSameActions) {
    // Entries with an empty id are passed over, as they stand for no action; the lookup of ""
    // further down gives nullopt. A new menu entry with an id but no action fails here.
    for (const TrayEntry& entry : kTrayEntries) {
        if (!entry.id.empty()) {
            EXPECT_TRUE(tray_menu_action(entry.id).has_value()) << entry.id;
        }
    }
    // Both lookups return optionals, so two missing actions would compare equal. The loop above
    // rules that out for ids that are in the menu.
    EXPECT_EQ(tray_menu_action("capture"), hotkey_user_action(HotkeyAction::ToggleCapture));
    EXPECT_EQ(tray_menu_action("save-clip"), hotkey_user_action(HotkeyAction::SaveClip));
    EXPECT_EQ(tray_menu_action("recording"), hotkey_user_action(HotkeyAction::ToggleRecording));
    EXPECT_EQ(tray_menu_action("review-buffer"), hotkey_user_action(HotkeyAction::ReviewBuffer));
    EXPECT_EQ(tray_menu_action("open"), Action::ShowWindow);
    EXPECT_EQ(tray_menu_action("quit"), Action::Quit);
    EXPECT_EQ(tray_menu_action("separator"), std::nullopt);
    EXPECT_EQ(tray_menu_action(""), std::nullopt);
}

// Showing the window and Zuradi are done on the calling thread (the tray's and the hotkeys' main
// thread) before start_action returns; the other actions on a thread of their own.
TEST(ActionThreads, WindowActionsRunAtOnceTheOthersOnAThreadOfTheirOwn) {
    std::vector<std::string> trail;
    auto app = std::make_shared<RecordingApp>(trail);
    // Plain variables are enough, because both hooks are expected to run on this thread before
    // start_action returns. An action moved to another thread would leave its value unset or
    // different at the check.
    std::optional<std::thread::id> shown, reviewed;
    // Quit runs elsewhere, so its thread id comes back through a promise. The promise takes one
    // value only: a second call of the exit hook would throw.
    std::promise<std::thread::id> exited;
    ActionHooks hooks;
    hooks.show_window = [&] { shown = std::this_thread::get_id(); };
    hooks.open_review = [&] { reviewed = std::this_thread::get_id(); };
    hooks.exit = [&](int) { exited.set_value(std::this_thread::get_id()); };

    start_action(app, Action::ShowWindow, hooks);
    EXPECT_EQ(shown, std::this_thread::get_id());
    EXPECT_FALSE(reviewed);
    start_action(app, Action::ReviewBuffer, hooks);
    EXPECT_EQ(reviewed, std::this_thread::get_id());

    auto quit = exited.get_future();
    start_action(app, Action::Quit, hooks);
    // The wait is bounded and the assertion fatal, so if the hook is never called the test fails
    // after 30 seconds instead of blocking in get().
    ASSERT_EQ(quit.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(quit.get(), std::this_thread::get_id());
    // The future is ready from the moment the exit hook is called, so this needs the flag to be
    // set before that call and not after it.
    EXPECT_TRUE(app->state_->quitting);
    EXPECT_TRUE(trail.empty());
}

// Each status below is built from an earlier one, so several flags are true at once and the text
// shows which of them wins: saving over recording, recording over buffering, and starting over
// plain capturing.
TEST(TrayTooltip, RecordingBeforeBufferingBeforeIdle) {
    EngineStatus idle;
    EXPECT_EQ(tray_tooltip(idle), "Kivo \u2014 idle");
    EngineStatus buffering;
    buffering.capturing = true;
    buffering.buffered_seconds = 42.4;
    // Seconds are rounded to the nearest whole number: 42.4 gives 42 here, and 74.6 gives 75 for
    // the recording.
    EXPECT_EQ(tray_tooltip(buffering), "Kivo \u2014 buffering (42 s)");
    EngineStatus recording = buffering;
    recording.recording = true;
    recording.recording_seconds = 74.6;
    EXPECT_EQ(tray_tooltip(recording), "Kivo \u2014 recording 75 s");
    // Stopped and being saved: the length held at the stop.
    EngineStatus saving = recording;
    // The recording flag is still set in this copy, so the saving text has to be chosen before the
    // recording one.
    saving.saving = true;
    EXPECT_EQ(tray_tooltip(saving), "Kivo \u2014 saving the recording\u2026 75 s");
    // A recording asked for while capture was off, before its first frame: neither idle nor buffering.
    EngineStatus starting;
    starting.starting = true;
    EXPECT_EQ(tray_tooltip(starting), "Kivo \u2014 starting\u2026");
    // Capture is now on but has nothing buffered; the text must stay the same and not turn into
    // buffering with 0 seconds.
    starting.capturing = true;
    EXPECT_EQ(tray_tooltip(starting), "Kivo \u2014 starting\u2026");
}

TEST(TrayTexts, NoTrayMakesTheUpdatesNothing) {
    EngineStatus status;
    status.capturing = true;
    refresh_tray(status);  // no tray registered in this program: must not crash
    // There is nothing to compare after either call; the test passes if both return with no tray
    // to update.
    update_tray_shortcuts(Hotkeys{}, {});
}

}  // namespace
}  // namespace kivo
