// What the engine test programs share: a recorder of the events the engine sends, the engine set up
// over a temporary folder, light capture settings, a polling wait, and a fixture that captures a
// private X screen.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "testing/env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace kivo::testing {

// Keeps every event the engine sends; the engine may send from its own threads, some of which
// (a failure handler, say) can still be finishing when a test ends: what they send after the
// recorder is gone is dropped, not written into freed memory.
struct Events {
    std::mutex mutex;
    std::vector<EngineEvent> list;

    Events() : gate_(std::make_shared<Gate>()) { gate_->events = this; }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    ~Events() {
        std::lock_guard guard(gate_->mutex);
        gate_->events = nullptr;
    }

    EventSink sink() {
        return [gate = gate_](EngineEvent event) {
            std::lock_guard guard(gate->mutex);
            if (!gate->events) return;
            std::lock_guard lock(gate->events->mutex);
            gate->events->list.push_back(std::move(event));
        };
    }
    // Every event type, in order.
    std::vector<std::string> all_types() {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (const auto& e : list) names.emplace_back(engine_event_type(e));
        return names;
    }
    // The event types without the status reports a running session sends as it goes.
    std::vector<std::string> types() {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (const auto& e : list)
            if (!std::holds_alternative<EngineEvent::Status>(e.event)) names.emplace_back(engine_event_type(e));
        return names;
    }
    std::size_t count(const std::string& type) {
        const auto names = types();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), type));
    }
    // The library items of the clipSaved events, and of the recordingSaved events.
    std::vector<LibraryItem> saved() { return items_of<EngineEvent::ClipSaved>(); }
    std::vector<LibraryItem> recordings() { return items_of<EngineEvent::RecordingSaved>(); }
    std::vector<std::string> warnings() {
        std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        for (const auto& e : list)
            if (auto* warning = std::get_if<EngineEvent::Warning>(&e.event)) texts.push_back(warning->message);
        return texts;
    }
    // The statuses sent, in order.
    std::vector<EngineStatus> statuses() {
        std::lock_guard lock(mutex);
        std::vector<EngineStatus> out;
        for (const auto& e : list)
            if (const auto* s = std::get_if<EngineEvent::Status>(&e.event)) out.push_back(s->status);
        return out;
    }
    bool last_is_status() {
        std::lock_guard lock(mutex);
        return !list.empty() && std::holds_alternative<EngineEvent::Status>(list.back().event);
    }
    void clear() {
        std::lock_guard lock(mutex);
        list.clear();
    }

private:
    struct Gate {
        std::mutex mutex;
        Events* events = nullptr;
    };
    std::shared_ptr<Gate> gate_;

    template <typename Saved>
    std::vector<LibraryItem> items_of() {
        std::lock_guard lock(mutex);
        std::vector<LibraryItem> items;
        for (const auto& e : list)
            if (auto* saved = std::get_if<Saved>(&e.event)) items.push_back(saved->item);
        return items;
    }
};

// An engine configuration keeping everything under `dir` ("config", "cache", and "library" unless
// the settings name a library folder) and sending its events to `events`.
inline EngineConfig engine_config(const std::filesystem::path& dir, Events& events, Settings settings,
                                  std::shared_ptr<CaptureBackend> backend = nullptr) {
    if (settings.libraryDir.empty()) settings.libraryDir = dir / "library";
    EngineConfig config;
    config.data_dir = dir / "config";
    config.cache_dir = dir / "cache";
    config.event_sink = events.sink();
    config.settings = std::move(settings);
    // A backend of the test's own records tones: capture has sound on machines without devices.
    config.test_tones = backend != nullptr;
    config.capture_backend = std::move(backend);
    return config;
}

// Settings for a light capture: 10 fps at low quality, no system sound.
inline Settings capture_settings(std::uint32_t buffer_seconds, BufferStorage storage) {
    Settings s;
    s.fps = 10;
    s.bufferSeconds = buffer_seconds;
    s.bufferStorage = storage;
    s.systemAudio = false;
    s.quality = Quality::Low;
    return s;
}

// A result as a test assertion that names the error when it failed.
template <typename T>
::testing::AssertionResult succeeded(const Result<T>& result) {
    if (result.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error().message();
}

// Starts capture (or a recording) through `start`. On a loaded machine FFmpeg can miss the limit for
// its first picture; as a person would, the start is then made once more. Any other failure is
// answered as it is.
template <typename Start>
auto start_on_a_loaded_machine(Start&& start) -> decltype(start()) {
    auto result = start();
    if (!result.ok() && result.error().message().starts_with("FFmpeg produced no video within")) result = start();
    return result;
}

// Polls until the condition holds or the time is up; answers the condition's last value.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    return condition();
}

// An engine capturing a private X11 screen of 320x240, with no Wayland session in sight and its
// folders in a temporary folder. Skips the test when Xvfb cannot start.
class EngineOnXvfb : public ::testing::Test {
protected:
    explicit EngineOnXvfb(std::string_view dir_label) : dir_(dir_label) {}

    void SetUp() override {
        KIVO_NEED_XVFB(xvfb_);
        display_.emplace("DISPLAY", xvfb_.display());
    }

    std::shared_ptr<Engine> make(Settings settings, std::shared_ptr<CaptureBackend> backend = nullptr) {
        return Engine::create(engine_config(dir_.path(), events_, std::move(settings), std::move(backend)));
    }

    Xvfb xvfb_{320, 240};
    std::optional<ScopedEnv> display_;
    ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv x11_session_{"XDG_SESSION_TYPE", std::nullopt};
    TempDir dir_;
    Events events_;
};

}  // namespace kivo::testing
