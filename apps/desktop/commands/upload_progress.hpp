// The progress of one upload as "plova://upload-progress" events to every page.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "apps/desktop/app/app_handle.hpp"
#include "apps/desktop/app/event_names.hpp"
#include "core/forms/share_forms.hpp"

namespace kivo::commands {

// A report is sent when its step (uploaded x 200 / total, a half percent) differs from the step of
// the report before it, and always when it is at or past the total: at most 201 events for a
// growing upload, however small its chunks. Safe to call from any thread, also concurrently.
class UploadProgressEvents {
public:
    UploadProgressEvents(std::shared_ptr<AppHandle> app, std::string id, std::string target_id)
        : app_(std::move(app)), id_(std::move(id)), target_id_(std::move(target_id)) {}

    void report(std::uint64_t uploaded, std::uint64_t total) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t scaled = 0;
        if (__builtin_mul_overflow(uploaded, std::uint64_t{200}, &scaled)) scaled = kMax;
        const std::uint64_t step = scaled / std::max<std::uint64_t>(total, 1);
        const std::uint64_t previous = step_.exchange(step);
        if (uploaded < total && previous == step) return;
        if (!app_) return;
        (void)app_->emit(events::kUploadProgress, upload_progress_text(id_, target_id_, uploaded, total));
    }

private:
    std::shared_ptr<AppHandle> app_;
    std::string id_;
    std::string target_id_;
    std::atomic<std::uint64_t> step_{std::numeric_limits<std::uint64_t>::max()};
};

}  // namespace kivo::commands
