// Where the asynchronous commands run: a few worker threads for the commands' own steps, a blocking
// pool that grows with demand for their file, FFmpeg, keyring and library work, and a timer.
//
// A command task runs on a worker; it hands its blocking job to the pool and gives the pool a
// continuation instead of waiting, so the worker is free while the job runs. The continuation
// runs on a worker with the job's outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// The end of a blocking job: its value, or the description of why it did not complete.
template <class T>
struct JobOutcome {
    std::optional<T> value;
    std::string failure;  // set when value is none

    bool completed() const { return value.has_value(); }
};

class Runtime {
public:
    explicit Runtime(unsigned workers);
    ~Runtime() = delete;  // lives as long as the process: detached tasks may still be running
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process's runtime (two workers), made on first use.
    static Runtime& shared();

    // Runs the task on a worker. Tasks are detached: nothing waits for them.
    void spawn(std::function<void()> task);

    // Runs the job on the blocking pool (a new pool thread when none is idle), then `then` on a
    // worker with its outcome. A job that throws did not complete: the failure names the task.
    template <class T>
    void spawn_blocking(std::function<T()> job, std::function<void(JobOutcome<T>)> then) {
        const std::uint64_t id = next_task_id_.fetch_add(1);
        auto shared_then = std::make_shared<std::function<void(JobOutcome<T>)>>(std::move(then));
        run_blocking([this, id, job = std::move(job), shared_then]() mutable {
            auto outcome = std::make_shared<JobOutcome<T>>();
            try {
                outcome->value.emplace(job());
            } catch (const std::exception& error) {
                outcome->failure = describe_failure(id, error.what());
            } catch (...) {
                outcome->failure = describe_failure(id, nullptr);
            }
            spawn([shared_then, outcome]() { (*shared_then)(std::move(*outcome)); });
        });
    }

    // Runs the task on a worker once the delay has passed.
    void run_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

    // Pool threads alive now, and how many of them wait for work (for tests and measurements).
    std::size_t blocking_threads() const;

    // "task 7 ended abnormally: {message}" (without ": ..." when there is no message).
    static std::string describe_failure(std::uint64_t task_id, const char* message);

private:
    void worker_loop();
    void run_blocking(std::function<void()> job);
    void blocking_loop();
    void timer_loop();

    std::mutex worker_mutex_;
    std::condition_variable worker_wake_;
    std::deque<std::function<void()>> worker_queue_;

    mutable std::mutex pool_mutex_;
    std::condition_variable pool_wake_;
    std::deque<std::function<void()>> pool_queue_;
    std::size_t pool_threads_ = 0;
    std::size_t pool_idle_ = 0;

    std::mutex timer_mutex_;
    std::condition_variable timer_wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    std::atomic<std::uint64_t> next_task_id_{1};
};

}  // namespace kivo
