// Hotkeys pressed on a private X server while the real engine captures it with FFmpeg: the save
// hotkey saves a clip into the library (also with Num Lock on, and once for a key held down), the
// Zuradi hotkey asks for the review, and a failing action is reported in the log, a notification and
// the page.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/app/setup.hpp"
#include "apps/desktop/hotkeys/hotkey_startup.hpp"
#include "apps/desktop/hotkeys/x11_shortcuts.hpp"
#include "apps/desktop/tests/hotkeys/x11_keys_support.hpp"
#include "core/settings/app_settings_internal.hpp"
#include "testing/log_capture.hpp"
#include "testing/program_home.hpp"
#include "testing/temp_dir.hpp"

#include <X11/keysym.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::pump_until;
using testing::xdotool;

// Drives the program from a real key press to its result: xdotool presses a key on the private
// display, the X11 service calls its handler, on_hotkey looks the shortcut up in the registry, and
// the dispatch saves a clip or asks for the review. The handle below joins these parts, giving
// them the app state and the registry and collecting what is emitted. Presses are handled while
// the test pumps the main loop, so results are awaited with pump_until before they are compared.
// The state must exist before the hotkeys are registered, since the combinations come from its
// settings.
class TestHandle final : public AppHandle {
public:
    std::shared_ptr<AppState> app_state;
    HotkeyRegistry* registry = nullptr;
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> emitted;

    std::shared_ptr<AppState> state() const override { return app_state; }
    Status emit(std::string_view event, std::string_view payload) override {
        std::lock_guard guard(lock);
        emitted.emplace_back(event, payload);
        return {};
    }
    Status allow_asset_scope(const fs::path&) override { return {}; }
    WindowPresence main_window() override { return WindowPresence::Absent; }
    void release_main_window() override {}
    // Runs the task in place and reports it as accepted, so whatever is posted is finished when
    // this returns.
    bool post_to_main(std::function<void()> task) override {
        task();
        return true;
    }
    HotkeyRegistry* hotkeys() override { return registry; }
};

class HotkeyCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ok()) << "Xvfb must be installed for this test: " << display_.error();
        // The settings are on disk before setup_state builds the state. They name no hotkeys, so
        // the presses in the tests rely on the defaults.
        testing::write_settings(home_.path(),
                                nlohmann::json{{"libraryDir", (home_.path() / "Videos" / "Kivo").string()},
                                               {"fps", 10},
                                               {"quality", "low"},
                                               {"maxHeight", 360},
                                               {"bufferSeconds", 15},
                                               {"clipSeconds", 2},
                                               {"systemAudio", false}}
                                    .dump());
        StateSetupOptions options;
        options.dirs = {home_.path() / ".config" / "io.kivo.app", home_.path() / ".cache" / "io.kivo.app"};
        options.app = handle_.get();
        auto setup = setup_state(options);
        ASSERT_TRUE(setup.ok()) << setup.error().message();
        handle_->app_state = setup->state;
        events_ = std::move(setup->events);

        auto opened = X11ShortcutService::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        service_ = *opened;
        registry_ = std::make_unique<HotkeyRegistry>(service_);
        handle_->registry = registry_.get();
        ActionHooks hooks;
        hooks.notify = [this](const std::string& title, const std::string& body) {
            std::lock_guard guard(handle_->lock);
            notifications_.push_back(title + ": " + body);
        };
        hooks.open_review = [this] { ++reviews_; };
        HotkeyDispatch inner = hotkey_dispatch(handle_, std::move(hooks));
        // Counts the actions started and passes them on. An action counts here even if no clip
        // comes of it, which lets a test tell one press from repeats. The review goes straight to
        // the inner dispatch and is counted in reviews_.
        dispatch_ = {[this, inner](HotkeyAction action) {
                         ++spawned_;
                         inner.spawn_action(action);
                     },
                     inner.open_review};
        service_->set_handler([this](const ParsedShortcut& shortcut, ShortcutEvent event) {
            on_hotkey(registry_.get(), shortcut, event, dispatch_);
        });
        // A copy, so the settings are not kept locked while the hotkeys are registered.
        const Hotkeys hotkeys = handle_->app_state->settings.lock()->hotkeys;
        ASSERT_TRUE(register_hotkeys_at_startup(*handle_, *registry_, hotkeys).empty());
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when an ASSERT ended SetUp early, and then there may be
        // no state or engine to stop.
        if (handle_->app_state && handle_->app_state->engine) (void)handle_->app_state->engine->stop();
    }

    // Turns the main loop, collecting the engine's events, until `count` clips were saved.
    bool wait_for_clips(std::size_t count) {
        return pump_until(
            [&] {
                std::optional<EngineEvent> event;
                // The deadline is the present moment, so this empties the queue without waiting
                // and leaves the waiting to pump_until. clips_ keeps its value between calls:
                // count is the total since the test began, not the number of new clips.
                while (events_.recv_until(std::chrono::steady_clock::now(), &event) == RecvStatus::Message)
                    if (std::holds_alternative<EngineEvent::ClipSaved>(event->event)) ++clips_;
                return clips_ >= count;
            },
            std::chrono::seconds(60));
    }

    // Reads the index file from disk and not the state in memory, so a clip counts once it has
    // been written there.
    std::size_t library_items() const {
        const auto index = nlohmann::json::parse(testing::slurp(home_.path() / "Videos" / "Kivo" / "library.json"));
        return index.at("items").size();
    }

    // Members are built in this order and destroyed in reverse. The display comes first, so it is
    // still up when the service goes, and home_ precedes the variables that take their path from
    // it. The environment is in place before SetUp runs.
    testing::PrivateDisplay display_;
    testing::TempDir home_{"kivo-hotkey-capture"};
    testing::ScopedEnv env_home_{"HOME", home_.path().string()};
    testing::ScopedEnv env_config_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
    testing::ScopedEnv env_audio_{"KIVO_NO_AUDIO_DEVICES", "1"};
    testing::ScopedEnv env_wayland_{"WAYLAND_DISPLAY", std::nullopt};
    testing::ScopedEnv env_session_{"XDG_SESSION_TYPE", std::nullopt};
    std::shared_ptr<TestHandle> handle_ = std::make_shared<TestHandle>();
    Receiver<EngineEvent> events_;
    std::shared_ptr<X11ShortcutService> service_;
    std::unique_ptr<HotkeyRegistry> registry_;
    HotkeyDispatch dispatch_;
    std::vector<std::string> notifications_;
    int reviews_ = 0;
    int spawned_ = 0;
    std::size_t clips_ = 0;
};

TEST_F(HotkeyCaptureTest, TheSaveHotkeySavesClipsWhileCapturing) {
    Engine& engine = *handle_->app_state->engine;
    auto started = engine.start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    // Three seconds in the buffer are enough to fill a clip of the configured two.
    ASSERT_TRUE(pump_until([&] { return engine.status().buffered_seconds >= 3; }, std::chrono::seconds(60)));

    xdotool({"key", "alt+shift+F9"});
    ASSERT_TRUE(wait_for_clips(1));
    EXPECT_EQ(library_items(), 1u);

    // With Num Lock on.
    xdotool({"key", "Num_Lock", "alt+shift+F9", "Num_Lock"});
    ASSERT_TRUE(wait_for_clips(2));

    // Held down for two seconds, then let go: one more clip. The Zuradi key after it is handled
    // on the main loop after every press before it, so the count of actions started is final then.
    xdotool({"keydown", "alt+shift+F9"});
    testing::pump_for(std::chrono::milliseconds(2000));
    xdotool({"keyup", "alt+shift+F9"});
    xdotool({"key", "alt+shift+F7"});
    ASSERT_TRUE(pump_until([&] { return reviews_ == 1; }));
    // One for the plain press, one with Num Lock, one for the held key; the review does not pass
    // through spawn_action. Key repeat taken for new presses would push this above 3.
    EXPECT_EQ(spawned_, 3);
    ASSERT_TRUE(wait_for_clips(3));
    EXPECT_EQ(library_items(), 3u);
    EXPECT_TRUE(notifications_.empty());
}

TEST_F(HotkeyCaptureTest, TheProgramsHotkeysReportRefusalsAndFailures) {
    // The program's own wiring in place of this fixture's.
    ASSERT_EQ(service_->unregister_all(), std::nullopt);
    int reviews = 0;
    ActionHooks hooks;
    hooks.notify = [this](const std::string& title, const std::string& body) {
        std::lock_guard guard(handle_->lock);
        notifications_.push_back(title + ": " + body);
    };
    hooks.open_review = [&] { ++reviews; };
    auto global = start_global_hotkeys(handle_, std::move(hooks));
    ASSERT_TRUE(global);

    // Start-up with a combination another application holds: a warning in the log and for the page.
    testing::OtherXClient other(display_.name());
    ASSERT_TRUE(other.grab(XK_F8, Mod1Mask | ShiftMask));
    testing::LogCapture setup_log("kivo_lib");
    const std::string refused =
        "Cannot use Alt+Shift+F8 for Start/stop capture: it is already in use by another application.";
    EXPECT_EQ(register_hotkeys_at_startup(*handle_, *global, default_hotkeys()), std::vector<std::string>{refused});
    EXPECT_EQ(setup_log.lines(), std::vector<std::string>{"warning: " + refused});
    {
        std::lock_guard guard(handle_->lock);
        ASSERT_EQ(handle_->emitted.size(), 1u);
        EXPECT_EQ(handle_->emitted[0].first, "plova://event");
        EXPECT_EQ(nlohmann::json::parse(handle_->emitted[0].second),
                  (nlohmann::json{{"type", "warning"}, {"message", refused}}));
        // Emptied so that the failed save below is counted alone.
        handle_->emitted.clear();
    }

    // Saving while capture is not running fails, and says so three ways.
    testing::LogCapture actions("kivo_lib::actions");
    xdotool({"key", "alt+shift+F9", "alt+shift+F7"});
    const std::string message = AppError::not_capturing().message();
    // The engine was not started in this test, so F9 must fail, and the F7 behind it shows that
    // the failure does not block later hotkeys. The condition waits for review, notification and
    // event together because it assumes no order between them.
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard guard(handle_->lock);
        return reviews == 1 && !notifications_.empty() && !handle_->emitted.empty();
    }));
    EXPECT_EQ(actions.lines(), std::vector<std::string>{"warning: SaveClip failed: " + message});
    EXPECT_EQ(notifications_, std::vector<std::string>{"Kivo: " + message});
    ASSERT_EQ(handle_->emitted.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(handle_->emitted[0].second),
              (nlohmann::json{{"type", "warning"}, {"message", message}}));
}

TEST(GlobalHotkeys, WithoutADisplayTheProgramRunsWithoutThem) {
    testing::ScopedEnv no_display("DISPLAY", ":4094");
    testing::LogCapture log("kivo_lib::hotkeys");
    // Start-up answers null and logs one warning instead of failing. The text after the prefix
    // gives the reason and is not compared.
    EXPECT_EQ(start_global_hotkeys(std::make_shared<TestHandle>(), {}), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("warning: global hotkeys are off: ")) << log.lines()[0];
}

}  // namespace
}  // namespace kivo
