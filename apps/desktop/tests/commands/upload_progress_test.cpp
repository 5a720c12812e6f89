// The step rule of upload progress events.
#include "apps/desktop/commands/upload_progress.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::commands {
namespace {

// Feeds made-up byte counts to UploadProgressEvents and checks which of them become page events.
// The handle below stores an event as name, space and payload, then answers with an error, so a
// sequence that goes on giving events also shows that a failed emit does not stop the reporter.
// Tasks posted to the main loop are dropped, so an event has to come straight from report() to be
// seen.
class RecordingHandle final : public AppHandle {
public:
    std::shared_ptr<AppState> state() const override { return nullptr; }
    Status emit(std::string_view event, std::string_view payload) override {
        std::lock_guard guard(mutex);
        events.push_back(std::string(event) + " " + std::string(payload));
        return AppError::invalid("a failed emit is ignored");
    }
    Status allow_asset_scope(const std::filesystem::path&) override { return {}; }
    WindowPresence main_window() override { return WindowPresence::Absent; }
    void release_main_window() override {}
    bool post_to_main(std::function<void()>) override { return false; }
    HotkeyRegistry* hotkeys() override { return nullptr; }

    std::mutex mutex;
    std::vector<std::string> events;
};

// Which reports of the sequence give an event.
std::vector<int> emitted(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reports) {
    auto handle = std::make_shared<RecordingHandle>();
    UploadProgressEvents progress(handle, "item", "target");
    std::vector<int> out;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // The list is read right after report() returns, so this relies on the event being emitted
        // on the calling thread before the return.
        const std::size_t before = handle->events.size();
        progress.report(reports[i].first, reports[i].second);
        if (handle->events.size() > before) out.push_back(static_cast<int>(i));
    }
    return out;
}

TEST(UploadProgress, StepRule) {
    const struct {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        std::vector<int> emitted;
    } cases[] = {
        {"the first report always, later ones of the same step not", {{0, 1000}, {1, 1000}, {2, 1000}, {3, 1000}}, {0}},
        {"each new half percent", {{1, 1000}, {5, 1000}, {9, 1000}, {10, 1000}}, {0, 1, 3}},
        {"the end, also repeated", {{999, 1000}, {1000, 1000}, {1000, 1000}}, {0, 1, 2}},
        {"a total of zero", {{0, 0}, {0, 0}, {5, 0}}, {0, 1, 2}},
        {"a product past 64 bits", {{~0ull / 100, ~0ull}, {~0ull / 100, ~0ull}}, {0}},
    };
    // The step is 200 times sent over total, rounded down: 1, 5, 9 and 10 out of 1000 give 0, 1, 1
    // and 2, so index 2 is silent. In the last row that product is nearly twice the 64-bit range.
    for (const auto& c : cases) EXPECT_EQ(emitted(c.reports), c.emitted) << c.what;
}

TEST(UploadProgress, PayloadAndBoundOverAWholeTransfer) {
    auto handle = std::make_shared<RecordingHandle>();
    UploadProgressEvents progress(handle, "01HZY", "t\"1");
    const std::uint64_t total = 10'000'019;
    // A step is about 50'000 bytes here, so strides of 997 cannot jump over one.
    for (std::uint64_t sent = 0; sent < total; sent += 997) progress.report(sent, total);
    progress.report(total, total);
    EXPECT_EQ(handle->events.size(), 201u) << "steps 0 to 199 and the end";
    EXPECT_EQ(handle->events.back(),
              R"(plova://upload-progress {"id":"01HZY","targetId":"t\"1","uploadedBytes":10000019,)"
              R"("totalBytes":10000019})");
}

}  // namespace
}  // namespace kivo::commands
