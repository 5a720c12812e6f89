// The application handle: what code outside the GTK layer (commands, set-up, threads) may ask of
// the shell. GTK-free; the window shell implements it, and the headless harness can too. Every
// member may be called from any thread: window work is posted to the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "core/base/result.hpp"

namespace kivo::shell {

// Managed state, found by type. One value per type, registered once and never replaced.
class StateRegistry {
public:
    // Answers false (and keeps the first) when a value of this type is already registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard guard(lock_);
        return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    // The registered value, or null before it is registered.
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard guard(lock_);
        auto found = values_.find(std::type_index(typeid(T)));
        if (found == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex lock_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return states_.manage<T>(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return states_.try_state<T>();
    }

    // Events to the pages: `payload_json` is JSON text, delivered as a value. Never waits.
    // emit goes to every page, emit_to to the page of one window label.
    virtual Status emit(std::string_view event, std::string payload_json) = 0;
    virtual Status emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;

    // Runs `work` on the main thread; false when the loop is gone.
    virtual bool run_on_main(std::function<void()> work) = 0;

    // Creates `dir` when missing and allows it and everything below it on the asset scope; a
    // refusal is logged, never answered.
    virtual void allow_asset_dir(const std::filesystem::path& dir) = 0;

    // A desktop notification with exactly this title and body.
    virtual Status notify(std::string_view title, std::string_view body) = 0;

    // Window "main": show (creating it when absent), whether it exists and is hidden, and
    // releasing it with its page.
    virtual void show_main_window() = 0;
    virtual bool main_window_hidden() = 0;
    virtual void release_main_window() = 0;

    // Ends the event loop with this code (2147483647: start the program again).
    virtual void exit(int code) = 0;

private:
    StateRegistry states_;
};

// The exit code that asks for the program to be started again.
inline constexpr int kRestartExitCode = 2147483647;

}  // namespace kivo::shell
