// The Library's state: its folder and the index under the index lock, the tool settings, the
// change listener and the notice sink. What is done with them lies in the files listed in
// library_internal.hpp.
#include "core/library/library.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/fsutil.hpp"

namespace kivo {

namespace fs = std::filesystem;

Library::Library(fs::path root) { index_.root = std::move(root); }

fs::path Library::root() const {
    std::lock_guard lock(index_mutex_);
    return index_.root;
}

void Library::set_root(const fs::path& root) {
    std::lock_guard lock(index_mutex_);
    // The same folder returns before index_changing, so the loaded items and the kept list text
    // survive.
    if (same_path(root, index_.root)) return;
    index_changing();
    index_.root = root;
    index_.items.clear();
    index_.loaded = false;
}

LibraryTools Library::tools() const {
    std::function<void()> fill;
    {
        std::lock_guard lock(tools_mutex_);
        if (!tools_pending_) return tools_;
        // Taking `fill` out under the lock means that only one caller gets to run it; the others
        // find it empty and go on to wait.
        fill = std::exchange(tools_fill_, nullptr);
    }
    // Run without the lock, because set_tools takes the same mutex and would deadlock. If `fill`
    // ends without the settings being set, the wait below goes on until someone calls set_tools.
    if (fill) fill();
    std::unique_lock lock(tools_mutex_);
    tools_set_.wait(lock, [this] { return !tools_pending_; });
    return tools_;
}

void Library::set_tools(LibraryTools tools) {
    {
        std::lock_guard lock(tools_mutex_);
        tools_ = std::move(tools);
        tools_pending_ = false;
    }
    tools_set_.notify_all();
}

void Library::expect_tools(std::function<void()> fill) {
    std::lock_guard lock(tools_mutex_);
    tools_pending_ = true;
    tools_fill_ = std::move(fill);
}

void Library::set_change_listener(ChangeListener listener) {
    // An empty function becomes a null pointer, which notify_changed takes as nobody listening.
    auto shared = listener ? std::make_shared<const ChangeListener>(std::move(listener)) : nullptr;
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(shared);
}

void Library::set_notice_sink(NoticeSink sink) {
    auto shared = sink ? std::make_shared<const NoticeSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(shared);
}

void Library::notify_changed() {
    std::shared_ptr<const ChangeListener> listener;
    {
        std::lock_guard lock(listener_mutex_);
        // Only the pointer is copied under the lock. The listener may therefore call
        // set_change_listener itself, and one replaced meanwhile stays alive until its call
        // returns.
        listener = listener_;
    }
    if (listener) (*listener)();
}

void Library::send_notice(const std::string& text) {
    std::shared_ptr<const NoticeSink> sink;
    {
        std::lock_guard lock(sink_mutex_);
        sink = sink_;
    }
    if (sink) (*sink)(text);
}

Result<Library::Guard> Library::lock_loaded() {
    std::unique_lock lock(index_mutex_);
    if (!index_.loaded) {
        index_changing();
        // An error returns from here and `lock` releases the mutex on the way out; on success the
        // Guard takes the lock over.
        KIVO_TRY(open_index(index_));
    }
    return Guard(std::move(lock), &index_, this);
}

}  // namespace kivo
