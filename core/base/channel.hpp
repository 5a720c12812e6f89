// A small thread channel: one sending side, one receiving side. The receiver learns when the
// sender has gone (closed), and can wait with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo {

namespace detail {
// The state both ends share through a shared_ptr, so it lives until the later of the two lets go.
// `lock` guards the queue and both flags.
template <class T>
struct ChannelState {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<T> messages;
    bool sender_closed = false;
    bool receiver_closed = false;
};
}  // namespace detail

// Closed is answered only once the queue is empty, so a reader that loops until Closed misses no
// message.
enum class RecvStatus { Message, Closed, TimedOut };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    // The channel held before is closed first, so that its receiver wakes instead of waiting for a
    // sender that no longer exists. Without the self-assignment test, close() would drop the very
    // state about to be moved.
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Answers false when the receiving side is gone (the message is dropped).
    bool send(T message) {
        // There is no state after close(), after a move or in a default-constructed sender.
        if (!state_) return false;
        {
            std::lock_guard guard(state_->lock);
            if (state_->receiver_closed) return false;
            state_->messages.push_back(std::move(message));
        }
        // Notified after the lock is released, so the woken receiver does not at once block on it.
        state_->changed.notify_all();
        return true;
    }

    // May be called repeatedly: the first call drops the state and later ones return at once. The
    // destructor relies on this.
    void close() {
        if (!state_) return;
        {
            std::lock_guard guard(state_->lock);
            state_->sender_closed = true;
        }
        state_->changed.notify_all();
        state_.reset();
    }

    bool is_open() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits until a message arrives, the sender closes, or the deadline passes. Messages sent
    // before the close are still delivered.
    template <class Clock, class Duration>
    RecvStatus recv_until(const std::chrono::time_point<Clock, Duration>& deadline, std::optional<T>* out = nullptr) {
        if (!state_) return RecvStatus::Closed;
        std::unique_lock guard(state_->lock);
        for (;;) {
            // The queue is looked at before the closed flag and before the clock, so a waiting
            // message is returned even when the deadline has already passed. Without `out` the
            // message is discarded.
            if (!state_->messages.empty()) {
                if (out) *out = std::move(state_->messages.front());
                state_->messages.pop_front();
                return RecvStatus::Message;
            }
            if (state_->sender_closed) return RecvStatus::Closed;
            if (state_->changed.wait_until(guard, deadline) == std::cv_status::timeout) {
                // A message or a close may have come in just as the wait timed out; another turn
                // of the loop reports it rather than a time-out.
                if (!state_->messages.empty() || state_->sender_closed) continue;
                return RecvStatus::TimedOut;
            }
        }
    }

    // Waits without a deadline.
    RecvStatus recv(std::optional<T>* out = nullptr) {
        if (!state_) return RecvStatus::Closed;
        std::unique_lock guard(state_->lock);
        // The predicate is tested before sleeping and after each wake, so an earlier send is not
        // missed and a spurious wake does no harm.
        state_->changed.wait(guard, [&] { return !state_->messages.empty() || state_->sender_closed; });
        if (!state_->messages.empty()) {
            if (out) *out = std::move(state_->messages.front());
            state_->messages.pop_front();
            return RecvStatus::Message;
        }
        return RecvStatus::Closed;
    }

    // Unread messages are destroyed here, and later sends answer false. Nobody is notified, since
    // the sender never waits.
    void close() {
        if (!state_) return;
        {
            std::lock_guard guard(state_->lock);
            state_->receiver_closed = true;
            state_->messages.clear();
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Both ends start open on the same state; dropping either one closes its side.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kivo
