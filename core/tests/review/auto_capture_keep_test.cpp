// The automatic-capture watcher with a running capture of a private X screen: it stops only a
// triggered capture, keeps the buffer for review when the rules ask for it (sparing the kept
// snapshot from later pruning), reports a buffer it could not keep, and ends when the rules are off.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/review/snapshot.hpp"
#include "core/review/snapshot_internal.hpp"
#include "core/tests/engine/engine_test_support.hpp"
#include "testing/region_backend.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kivo;
using namespace std::chrono_literals;
using kivo::testing::capture_settings;
using kivo::testing::eventually;
using kivo::testing::names_in;

namespace {

// Threads of this process named like the watcher.
int watcher_threads() {
    // Counts by the name the kernel reports, so it sees the real threads and not what an engine
    // says about itself.
    int count = 0;
    // With the error code a folder that cannot be opened gives an empty listing and a count of 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        // A thread may end between the listing and this line. The file then does not open, the
        // name stays empty and the thread is not counted.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread name, and this is exactly 15, so a longer
        // name set by the watcher appears cut here.
        if (name == "kivo-auto-captu") ++count;
    }
    return count;
}

// Runs a real engine on the private screen and reads the recorded events. The helpers wait for a
// stop, cut the event list at the first autoCapture, and fetch single events by value.
class AutoCaptureKeep : public kivo::testing::EngineOnXvfb {
protected:
    AutoCaptureKeep() : EngineOnXvfb("kivo-auto-keep") {}

    void SetUp() override {
        // Comes before the base set-up, which is skipped when this fails, so a machine without
        // Xvfb gets a clear message.
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb is needed: " << xvfb_.error();
        EngineOnXvfb::SetUp();
    }

    // A stop delay of 0 lets the capture end as soon as the watcher finds the game gone; review
    // decides between keeping the buffer and dropping it.
    static Settings rules(bool review, bool enabled = true) {
        Settings s = capture_settings(60, BufferStorage::Memory);
        s.systemAudio = true;
        s.autoCapture.enabled = enabled;
        s.autoCapture.stopWhenClosed = true;
        s.autoCapture.stopDelaySeconds = 0;
        s.autoCapture.reviewWhenClosed = review;
        return s;
    }

    std::shared_ptr<Engine> make_engine(Settings settings) {
        EngineConfig config =
            kivo::testing::engine_config(dir_.path(), events_, std::move(settings),
                                         std::make_shared<RegionBackend>(RegionBackend::side_by_side(320, 240, 1)));
        // The engine gets its means of making snapshots from outside; the review tests set it so
        // that a stopped buffer can be kept.
        config.snapshot_maker = snapshot_maker();
        return Engine::create(std::move(config));
    }

    bool stopped(Engine& engine) {
        // Waits for both, since the end of the capture and its event need not show at the same
        // instant. More events may still follow, which is why the tests wait for the final status
        // separately.
        return eventually([&] { return !engine.status().capturing && events_.count("autoCapture") > 0; }, 30s, 100ms);
    }

    // The event types from the first autoCapture on.
    std::vector<std::string> tail_from_auto_capture() {
        // Works on one copy of the list, so both iterators belong to the same vector while the
        // engine may go on adding events.
        auto all = events_.all_types();
        auto at = std::find(all.begin(), all.end(), "autoCapture");
        // Without an autoCapture event this is an empty list, which fails the comparisons in the
        // tests.
        return {at, all.end()};
    }

    std::optional<EngineEvent::AutoCapture> auto_capture_event() {
        // Engine threads add to the list, so it is read under its lock; the event is returned as a
        // copy that stays valid after the lock is gone.
        std::lock_guard lock(events_.mutex);
        for (const auto& e : events_.list)
            if (auto* a = std::get_if<EngineEvent::AutoCapture>(&e.event)) return *a;
        return std::nullopt;
    }
    std::optional<EngineEvent::BufferKept> buffer_kept_event() {
        std::lock_guard lock(events_.mutex);
        for (const auto& e : events_.list)
            if (auto* k = std::get_if<EngineEvent::BufferKept>(&e.event)) return *k;
        return std::nullopt;
    }
};

}  // namespace

// Follows one kept buffer through its life: kept at the automatic stop, spared while manual
// snapshots are taken, and deleted with the review folder when the next capture stops.
TEST_F(AutoCaptureKeep, KeepsTheBufferAndStopsATriggeredCapture) {
    auto engine = make_engine(rules(true));
    ASSERT_TRUE(engine->start());
    // Setting the trigger is enough to bring on the stop: no such game is open on the private
    // screen, so the watcher finds it closed.
    engine->set_auto_capture_trigger("Some Game");
    // A snapshot needs about 2 s of buffer, so 2.5 s leaves some room.
    ASSERT_TRUE(eventually([&] { return engine->status().buffered_seconds >= 2.5; }, 20s, 100ms));

    ASSERT_TRUE(stopped(*engine));
    EXPECT_EQ(engine->current_pipeline(), nullptr);
    // stopped() returns at the autoCapture event, while bufferKept and the status come after it;
    // the exact order is checked once they are all in.
    ASSERT_TRUE(eventually([&] { return events_.last_is_status() && events_.count("bufferKept") == 1; }, 10s));
    EXPECT_EQ(tail_from_auto_capture(), (std::vector<std::string>{"autoCapture", "bufferKept", "status"}));
    EXPECT_EQ(events_.warnings(), std::vector<std::string>{});
    const auto action = auto_capture_event();
    ASSERT_TRUE(action);
    // The event says "the game" and not the trigger text "Some Game", and the bufferKept event
    // uses the same words.
    EXPECT_EQ(*action, (EngineEvent::AutoCapture{AutoCaptureAction::Stopped, "the game", std::nullopt}));

    const auto kept = buffer_kept_event();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->trigger, "the game");
    // The automatic snapshot asks for the whole buffer, where the manual ones further down carry a
    // limit of 600 s.
    EXPECT_EQ(kept->snapshot.limit_seconds, kKeepWholeBuffer);
    EXPECT_GE(kept->snapshot.duration_seconds, 2.0);
    EXPECT_EQ(engine->kept_snapshot(), kept->snapshot);
    // The trigger is cleared with the stop. The capture started next therefore counts as started
    // by hand, which the end of this test relies on.
    EXPECT_FALSE(engine->status().auto_capture_trigger);
    const std::string id = kept->snapshot.id;
    auto files = names_in(engine->review_dir());
    EXPECT_FALSE(files.empty());
    // rfind with position 0 looks only at the start of the name, so each file in the folder must
    // begin with this snapshot's id.
    for (const auto& name : files) EXPECT_EQ(name.rfind(id, 0), 0u) << name;

    // Two manual snapshots of a new capture do not prune the kept one while the engine keeps it.
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(eventually([&] { return engine->status().buffered_seconds >= 2.5; }, 20s, 100ms));
    for (int i = 0; i < 2; ++i) {
        auto manual = take_buffer_snapshot(*engine);
        ASSERT_TRUE(manual) << manual.error();
        EXPECT_EQ(manual->limit_seconds, 600u);
    }
    EXPECT_TRUE(fs::exists(kept->snapshot.path));
    // The kept snapshot and the two manual ones.
    EXPECT_EQ(list_snapshots(engine->review_dir()).size(), 3u);
    // A capture started by hand is never stopped by the watcher.
    std::this_thread::sleep_for(4s);
    // The pause gives the watcher time to act wrongly; its rules are still on, but there is no
    // trigger.
    EXPECT_TRUE(engine->status().capturing);
    ASSERT_TRUE(engine->stop());
    // Stopping by hand removes the whole review folder, the kept snapshot included.
    EXPECT_FALSE(fs::exists(engine->review_dir()));
}

// With review off the same stop must keep nothing, report no bufferKept, and clear away what was
// already in the review folder.
TEST_F(AutoCaptureKeep, WithoutReviewTheFolderGoes) {
    auto engine = make_engine(rules(false));
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(eventually([&] { return engine->status().buffered_seconds >= 2.5; }, 20s, 100ms));
    fs::create_directories(engine->review_dir());
    // The name has the form of a ULID, like a snapshot left from before, so the folder is not
    // empty when the stop has to remove it.
    std::ofstream(engine->review_dir() / "01JABCDEFGHJKMNPQRSTVWXYZ0.mp4") << "old";

    // Without a trigger the capture runs on.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(engine->status().capturing);
    // Shows that the earlier pause passed without a decision, so the stop below can only come from
    // the trigger.
    EXPECT_EQ(events_.count("autoCapture"), 0u);

    engine->set_auto_capture_trigger("Some Game");
    ASSERT_TRUE(stopped(*engine));
    ASSERT_TRUE(eventually([&] { return events_.last_is_status(); }, 10s));
    EXPECT_EQ(tail_from_auto_capture(), (std::vector<std::string>{"autoCapture", "status"}));
    EXPECT_EQ(events_.count("bufferKept"), 0u);
    EXPECT_FALSE(fs::exists(engine->review_dir()));
    EXPECT_EQ(engine->kept_snapshot(), std::nullopt);
}

// Keeping fails here because the buffer is too short. The failure must become a warning and must
// not hold up the stop.
TEST_F(AutoCaptureKeep, ABufferThatCannotBeKeptIsReportedAndCaptureStillStops) {
    auto engine = make_engine(rules(true));
    ASSERT_TRUE(engine->start());
    // A replay length of 0 keeps under 2 s, too little to review.
    engine->current_pipeline()->shared()->buffer_seconds->store(0);
    // Set after the replay length was lowered, so the watcher cannot stop the capture while the
    // old length still applies.
    engine->set_auto_capture_trigger("Some Game");

    ASSERT_TRUE(stopped(*engine));
    ASSERT_TRUE(eventually([&] { return events_.last_is_status(); }, 10s));
    const auto warnings = events_.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // The number of seconds in the middle varies from run to run, so only the start and the end of
    // the text are compared.
    EXPECT_EQ(warnings[0].rfind("The buffer could not be kept for Zuradi (The replay buffer only holds ", 0), 0u)
        << warnings[0];
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - 2), ").");
    auto types = events_.types();
    // types() leaves the status events out, as the next check on the full list shows. The warning
    // comes before autoCapture, whereas a successful keep is reported after it.
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
              (std::vector<std::string>{"warning", "autoCapture"}));
    EXPECT_EQ(tail_from_auto_capture(), (std::vector<std::string>{"autoCapture", "status"}));
    EXPECT_FALSE(fs::exists(engine->review_dir()));
}

TEST_F(AutoCaptureKeep, TheWatcherFollowsTheRules) {
    // Watchers of engines dropped by earlier tests end at once (their stop flag wakes them).
    ASSERT_TRUE(eventually([] { return watcher_threads() == 0; }, 5s, 20ms));
    // The wait above has just established this, so the counts below are those of this engine
    // alone.
    const int before = 0;
    auto engine = make_engine(rules(true, false));
    EXPECT_FALSE(engine->auto_capture_watcher_running());
    EXPECT_EQ(watcher_threads(), before);

    // Starts from the engine's own settings, so the switch is the only thing that changes.
    Settings on = engine->settings();
    on.autoCapture.enabled = true;
    ASSERT_TRUE(engine->apply_settings(on));
    EXPECT_TRUE(engine->auto_capture_watcher_running());
    // Counted without waiting, so the thread must be running under its name by the time
    // apply_settings returns.
    EXPECT_EQ(watcher_threads(), before + 1);
    engine->apply_auto_capture();  // still one watcher
    EXPECT_EQ(watcher_threads(), before + 1);

    Settings off = on;
    off.autoCapture.enabled = false;
    ASSERT_TRUE(engine->apply_settings(off));
    EXPECT_FALSE(engine->auto_capture_watcher_running());
    // The engine reports the watcher as stopped at once, but the thread itself may take a moment
    // to end, so its count is polled.
    EXPECT_TRUE(eventually([&] { return watcher_threads() == before; }, 3s, 20ms));
}
