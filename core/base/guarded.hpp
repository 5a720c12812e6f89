// A value that can only be reached through its own mutex.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace kivo {

template <class T>
class Guarded {
public:
    // Holds the mutex for as long as it lives; the value is reached through it.
    template <class V>
    class BasicLock {
    public:
        BasicLock(std::mutex& mutex, V* value) : lock_(mutex), value_(value) {}
        BasicLock(std::unique_lock<std::mutex> lock, V* value) : lock_(std::move(lock)), value_(value) {}

        V& operator*() const noexcept { return *value_; }
        V* operator->() const noexcept { return value_; }
        // For waiting on a condition variable with this lock.
        std::unique_lock<std::mutex>& unique_lock() noexcept { return lock_; }

    private:
        std::unique_lock<std::mutex> lock_;
        V* value_;
    };
    using Lock = BasicLock<T>;
    using ConstLock = BasicLock<const T>;

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Lock lock() { return Lock(mutex_, &value_); }
    ConstLock lock() const { return ConstLock(mutex_, &value_); }
    // None when the mutex is held elsewhere.
    std::optional<Lock> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Lock(std::move(lock), &value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace kivo
