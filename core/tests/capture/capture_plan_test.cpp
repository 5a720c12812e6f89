// The capture plan helpers: area fitting, buffer estimate, disk notice, display inputs and the
// failure summary.
#include "core/capture/capture_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/capture_plan_internal.hpp"

namespace {

using kivo::CaptureArea;
using kivo::CaptureTarget;
using kivo::DisplayInfo;
using kivo::DisplayInput;

DisplayInfo display(std::string id, std::uint32_t w, std::uint32_t h, std::int32_t x = 0, std::int32_t y = 0) {
    DisplayInfo d;
    d.name = "Display " + id;
    d.id = std::move(id);
    d.width = w;
    d.height = h;
    d.x = x;
    d.y = y;
    return d;
}

TEST(EstimateBufferBytes, FollowsTheReferenceRateWithCapAndFloor) {
    struct Case {
        std::vector<DisplayInfo> displays;
        std::uint32_t fps;
        std::optional<std::uint32_t> cap;
        double seconds;
        std::uint64_t expected;
    };
    const DisplayInfo full_hd = display("1", 1920, 1080);
    const std::vector<Case> cases = {
        {{full_hd}, 60, std::nullopt, 60, 157286400},
        {{full_hd}, 30, std::nullopt, 60, 78643200},
        // Scaled to 1280 x 720: rate 0.444..., truncated.
        {{full_hd}, 60, 720, 60, 69905066},
        // A cap above the height changes nothing.
        {{full_hd}, 60, 2000, 60, 157286400},
        // 320 x 200 at 10 fps is far below the floor of 5 %: 131,072 bytes per second.
        {{display("1", 320, 200)}, 10, std::nullopt, 1, 131072},
        // Zero sizes and rate count as 1, so only the floor remains.
        {{display("1", 0, 0)}, 0, std::nullopt, 10, 1310720},
        // Two displays add up.
        {{full_hd, full_hd}, 60, std::nullopt, 1, 2 * 2621440},
        {{}, 60, std::nullopt, 60, 0},
        {{full_hd}, 60, std::nullopt, -5, 0},
        {{full_hd}, 60, std::nullopt, 1e30, UINT64_MAX},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(kivo::estimate_buffer_bytes(c.displays, c.fps, c.cap, c.seconds), c.expected) << "case " << i;
    }
    // Two huge displays saturate instead of wrapping.
    EXPECT_EQ(kivo::estimate_buffer_bytes({full_hd, full_hd}, 60, std::nullopt, 1e13), UINT64_MAX);
}

TEST(DiskBufferNotice, OnlyWhenTheBufferMayNotFit) {
    const auto notice = kivo::disk_buffer_notice("/var/cache/kivo", 1572864000, 600, 1000000000);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice,
              "A 10-minute replay buffer can take up to 1.5 GB and only 954 MB is free on the drive of "
              "/var/cache/kivo. If the disk fills up, capture stops. Shorten the buffer or free some space.");
    // Exactly the estimate plus the spare fits.
    EXPECT_FALSE(kivo::disk_buffer_notice("/x", 1000, 600, 1000 + 536870912));
    EXPECT_TRUE(kivo::disk_buffer_notice("/x", 1000, 600, 1000 + 536870911));
    // An estimate near the top of the range does not wrap around when the spare is added.
    EXPECT_TRUE(kivo::disk_buffer_notice("/x", UINT64_MAX - 10, 600, UINT64_MAX - 1));
    // Unknown free space: no notice.
    EXPECT_FALSE(kivo::disk_buffer_notice("/x", UINT64_MAX, 600, std::nullopt));
    EXPECT_FALSE(kivo::disk_buffer_notice("no-such-folder-anywhere/inside", UINT64_MAX, 600));
    // 90 s shows as 2 minutes (no decimals), the real drive's free space is measured.
    const auto measured = kivo::disk_buffer_notice("/", UINT64_MAX - 536870912, 90);
    ASSERT_TRUE(measured);
    EXPECT_TRUE(measured->starts_with("A 2-minute replay buffer can take up to ")) << *measured;
}

TEST(AreaTargets, FitsTheAreaOntoTheDisplays) {
    const std::vector<DisplayInfo> two = {display("2", 1280, 1024, 1920, 0), display("1", 1920, 1080, 0, 0)};

    // A desktop area across both: two targets, the left one first although it is listed second.
    CaptureArea across{true, "", 1800, 100, 400, 300};
    auto targets = kivo::area_targets(across, two);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].display.id, "1");
    EXPECT_EQ(targets[0].label, "Screen area");
    EXPECT_EQ(targets[0].x, 1800);
    EXPECT_EQ(targets[0].y, 100);
    EXPECT_EQ(targets[0].width, 120u);
    EXPECT_EQ(targets[0].height, 300u);
    EXPECT_EQ(targets[1].display.id, "2");
    EXPECT_EQ(targets[1].x, 1920);
    EXPECT_EQ(targets[1].width, 280u);

    // Only a 40-pixel strip on the second display: one target.
    CaptureArea strip{true, "", 1780, 100, 180, 300};
    targets = kivo::area_targets(strip, two);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].display.id, "1");
    EXPECT_EQ(targets[0].width, 140u);

    // Display-relative: offset by the display's origin, odd sizes rounded down to even.
    CaptureArea relative{false, "2", 10, 20, 301, 201};
    targets = kivo::area_targets(relative, two);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].x, 1930);
    EXPECT_EQ(targets[0].y, 20);
    EXPECT_EQ(targets[0].width, 300u);
    EXPECT_EQ(targets[0].height, 200u);

    // Unknown display, or too small everywhere: nothing.
    EXPECT_TRUE(kivo::area_targets(CaptureArea{false, "9", 0, 0, 500, 500}, two).empty());
    EXPECT_TRUE(kivo::area_targets(CaptureArea{true, "", 0, 0, 500, 63}, two).empty());

    // Stacked displays with equal x: ordered by y.
    const std::vector<DisplayInfo> stacked = {display("b", 800, 600, 0, 600), display("a", 800, 600, 0, 0)};
    targets = kivo::area_targets(CaptureArea{true, "", 0, 0, 800, 1200}, stacked);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].display.id, "a");
    EXPECT_EQ(targets[1].display.id, "b");
}

TEST(AreaTargets, TakesTheSettingsRecord) {
    const std::vector<DisplayInfo> two = {display("2", 1280, 1024, 1920, 0), display("1", 1920, 1080, 0, 0)};
    kivo::CaptureArea area;
    area.displayId = "2";
    area.x = 10;
    area.y = 20;
    area.width = 300;
    area.height = 200;
    const auto targets = kivo::area_targets(area, two);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].x, 1930);
    area.desktop = true;
    EXPECT_EQ(kivo::area_targets(area, two).front().display.id, "1");
}

TEST(SettingsHelpers, DisplayChoiceWatcherRuleAndPartLength) {
    kivo::Settings settings = kivo::default_settings();
    EXPECT_EQ(kivo::selected_display_ids(settings), (std::vector<std::optional<std::string>>{std::nullopt}));
    settings.displayId = "7";
    EXPECT_EQ(kivo::selected_display_ids(settings), (std::vector<std::optional<std::string>>{"7"}));
    settings.displayIds = {"b", "a"};
    EXPECT_EQ(kivo::selected_display_ids(settings), (std::vector<std::optional<std::string>>{"b", "a"}));

    kivo::AutoCapture rules;
    EXPECT_FALSE(kivo::auto_capture_wanted(rules));  // off by default
    rules.enabled = true;
    EXPECT_TRUE(kivo::auto_capture_wanted(rules));  // games are watched by default
    rules.steamGames = false;
    rules.fullscreenGames = false;
    rules.chosenApps = true;
    EXPECT_FALSE(kivo::auto_capture_wanted(rules));  // no programs chosen
    rules.apps = {"game.exe"};
    EXPECT_TRUE(kivo::auto_capture_wanted(rules));
    rules.chosenApps = false;
    EXPECT_FALSE(kivo::auto_capture_wanted(rules));

    EXPECT_EQ(kivo::part_seconds_of(30), 1800u);
    EXPECT_EQ(kivo::part_seconds_of(71582788), 4294967280u);
    EXPECT_EQ(kivo::part_seconds_of(71582789), 4294967295u);
}

// A backend that answers inputs naming the display or target, and fails for one display id.
class FakeBackend final : public kivo::CaptureBackend {
public:
    std::string failing_id;
    std::vector<std::string> calls;

    kivo::Result<std::vector<DisplayInfo>> displays() override { return std::vector<DisplayInfo>{}; }
    kivo::Result<DisplayInput> display_input(const DisplayInfo& d, std::uint32_t fps) override {
        calls.push_back("display " + d.id);
        if (d.id == failing_id) return kivo::AppError::invalid(std::string(kivo::kNegativeOrigin));
        return DisplayInput{{"display", d.id, std::to_string(fps)}, false};
    }
    std::optional<DisplayInput> fallback_display_input(const DisplayInfo&, std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<std::string> display_notice(const DisplayInfo&) override { return std::nullopt; }
    std::optional<CaptureTarget> find_window(const CaptureTarget&) override { return std::nullopt; }
    kivo::Result<DisplayInput> window_input(const CaptureTarget& t, std::uint32_t fps) override {
        calls.push_back("target " + t.label);
        if (t.label == failing_id) return kivo::AppError::unsupported(std::string(kivo::kNoWindowCapture));
        return DisplayInput{{"target", t.label, std::to_string(fps)}, false};
    }
    std::optional<DisplayInput> fallback_target_input(const CaptureTarget&, std::uint32_t) override {
        return std::nullopt;
    }
    std::string input_name() const override { return "fake"; }
    kivo::Result<kivo::PreviewFrame> preview_frame(const DisplayInfo&, std::uint32_t) override {
        return kivo::AppError::unsupported(std::string(kivo::kNoPreview));
    }
};

TEST(DisplayInputs, AsksTheBackendPerDisplayOrTarget) {
    const std::vector<DisplayInfo> displays = {display("1", 640, 480), display("2", 640, 480, 640)};
    FakeBackend backend;

    auto plain = kivo::display_inputs(displays, backend, 30, std::nullopt, {}, false);
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_EQ(plain->size(), 2u);
    EXPECT_EQ((*plain)[1].input_args, (std::vector<std::string>{"display", "2", "30"}));

    CaptureTarget window;
    window.label = "Window";
    CaptureTarget first;
    first.label = "First";
    // A found window: empty inputs, the backend is not asked.
    backend.calls.clear();
    auto found = kivo::display_inputs(displays, backend, 30, window, {first}, true);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<DisplayInput>(2)));
    EXPECT_TRUE(backend.calls.empty());

    // Not found: targets[i] while there is one, then the window target itself.
    auto targets = kivo::display_inputs(displays, backend, 24, window, {first}, false);
    ASSERT_TRUE(targets);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"target First", "target Window"}));
    EXPECT_EQ((*targets)[0].input_args, (std::vector<std::string>{"target", "First", "24"}));

    // The first failure ends it with the backend's error.
    backend.failing_id = "1";
    backend.calls.clear();
    auto failed = kivo::display_inputs(displays, backend, 30, std::nullopt, {}, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kivo::AppError::invalid(std::string(kivo::kNegativeOrigin)));
    EXPECT_EQ(backend.calls.size(), 1u);
    backend.failing_id = "Window";
    auto unsupported = kivo::display_inputs(displays, backend, 30, window, {}, false);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().kind(), kivo::AppError::Kind::Unsupported);
}

TEST(FailureSummary, LastMeaningfulLineCutTo160Characters) {
    EXPECT_EQ(kivo::failure_summary("first\r\nLast line...\r\n\n\n"), "Last line");
    EXPECT_EQ(kivo::failure_summary("  \n\t \r\n "), "unknown error");
    EXPECT_EQ(kivo::failure_summary(""), "unknown error");
    // White space before removed full stops stays.
    EXPECT_EQ(kivo::failure_summary("broken ."), "broken ");
    const std::string long_line(200, 'x');
    EXPECT_EQ(kivo::failure_summary("a\n" + long_line), std::string(160, 'x') + "\u2026");
    EXPECT_EQ(kivo::failure_summary(std::string(160, 'y')), std::string(160, 'y'));
    // Counted in characters, not bytes.
    std::string accents;
    for (int i = 0; i < 161; ++i) accents += "\u00e9";
    const std::string cut = kivo::failure_summary(accents);
    EXPECT_EQ(cut.size(), 160 * 2 + 3);
}

TEST(ListHelpers, NamesComparisonAndReplacement) {
    EXPECT_EQ(kivo::display_names({display("1", 1, 1), display("2", 1, 1)}),
              (std::vector<std::string>{"Display 1", "Display 2"}));
    EXPECT_TRUE(kivo::same_texts({"a", "b"}, {"a", "b"}));
    EXPECT_FALSE(kivo::same_texts({"a", "b"}, {"b", "a"}));
    EXPECT_FALSE(kivo::same_texts({"a", "b"}, {"a"}));
    std::vector<std::string> encoders = {"h264_nvenc", "libx264", "h264_nvenc"};
    kivo::replace_in_list(encoders, "h264_nvenc", "h264_vaapi");
    EXPECT_EQ(encoders, (std::vector<std::string>{"h264_vaapi", "libx264", "h264_vaapi"}));
}

}  // namespace
