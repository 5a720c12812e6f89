/*
 * Work waits in three collections, each with its own mutex and condition variable, and detached
 * threads loop over them. The workers and the timer thread never leave their loops, while pool
 * threads come and go with demand. A due timer is passed to spawn rather than run in place, so a
 * slow task cannot hold up the timer thread. Each loop takes an entry out under the lock and
 * releases the lock before running or passing it on, so a task may itself queue more work.
 */
#include "apps/desktop/commands/runtime.hpp"

#include <pthread.h>

#include <thread>

#include <fmt/format.h>

namespace kivo {

namespace {

// An idle pool thread ends after this long without work.
constexpr auto kPoolIdleLimit = std::chrono::seconds(10);

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Runtime::Runtime(unsigned workers) {
    // Without at least one worker, spawned tasks and due timers would queue forever.
    if (workers == 0) workers = 1;
    for (unsigned i = 0; i < workers; ++i)
        std::thread([this] {
            name_thread("kivo-worker");
            worker_loop();
        }).detach();
    std::thread([this] {
        name_thread("kivo-timer");
        timer_loop();
    }).detach();
}

Runtime& Runtime::shared() {
    // Held by pointer because the deleted destructor rules out a static object.
    static Runtime* runtime = new Runtime(2);
    return *runtime;
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard guard(worker_mutex_);
        worker_queue_.push_back(std::move(task));
    }
    worker_wake_.notify_one();
}

void Runtime::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(worker_mutex_);
            worker_wake_.wait(lock, [this] { return !worker_queue_.empty(); });
            task = std::move(worker_queue_.front());
            worker_queue_.pop_front();
        }
        // A task's own failure must not end the worker; commands answer before they can throw.
        try {
            task();
        } catch (...) {}
    }
}

void Runtime::run_blocking(std::function<void()> job) {
    bool start_thread = false;
    {
        std::lock_guard guard(pool_mutex_);
        pool_queue_.push_back(std::move(job));
        // A notified thread still counts as idle until it wakes, so idle threads are compared with
        // all queued jobs, this one included. With one idle thread, a first job starts no thread
        // (1 < 1 is false), but a second queued before it wakes does (1 < 2).
        if (pool_idle_ < pool_queue_.size()) {
            ++pool_threads_;
            start_thread = true;
        }
    }
    if (start_thread) {
        try {
            std::thread([this] {
                name_thread("kivo-blocking");
                blocking_loop();
            }).detach();
        } catch (const std::system_error&) {
            std::lock_guard guard(pool_mutex_);
            --pool_threads_;  // an existing thread takes the job when it is free
        }
    }
    pool_wake_.notify_one();
}

void Runtime::blocking_loop() {
    std::unique_lock lock(pool_mutex_);
    for (;;) {
        ++pool_idle_;
        // The result is the predicate's last value, so false means the queue is empty under the
        // lock and the thread can end without stranding a job.
        const bool woke = pool_wake_.wait_for(lock, kPoolIdleLimit, [this] { return !pool_queue_.empty(); });
        --pool_idle_;
        if (!woke) {
            --pool_threads_;
            return;
        }
        auto job = std::move(pool_queue_.front());
        pool_queue_.pop_front();
        lock.unlock();
        job();  // jobs catch their own failures (spawn_blocking)
        lock.lock();
    }
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard guard(pool_mutex_);
    return pool_threads_;
}

void Runtime::run_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    {
        std::lock_guard guard(timer_mutex_);
        timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    timer_wake_.notify_one();
}

void Runtime::timer_loop() {
    std::unique_lock lock(timer_mutex_);
    for (;;) {
        if (timers_.empty()) {
            timer_wake_.wait(lock);
            continue;
        }
        const auto due = timers_.begin()->first;
        // After any wake the earliest entry is read again, since run_after may have added a sooner
        // one.
        if (std::chrono::steady_clock::now() < due) {
            timer_wake_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        lock.unlock();
        spawn(std::move(task));
        lock.lock();
    }
}

std::string Runtime::describe_failure(std::uint64_t task_id, const char* message) {
    if (message && *message) return fmt::format("task {} ended abnormally: {}", task_id, message);
    return fmt::format("task {} ended abnormally", task_id);
}

}  // namespace kivo
