// A call made in a forked copy of this process, so that the caller can give up on it: for work
// that may block for good inside a library (opening a sound device whose plugin waits on a lock
// nobody releases), where no time-out of the library's own exists.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace kivo {

struct ChildCall {
    enum class End {
        Answered,  // the body returned; `answer` holds what it returned
        NoAnswer,  // the limit passed first; the copy was given up on
        Failed,    // the copy ended without an answer (crashed, or the body threw)
        NoChild,   // no copy could be made (`error` holds fork's errno)
    };
    End end = End::Failed;
    std::string answer;
    int error = 0;
};

// Runs `body` in a forked copy of the calling process and answers what it returned, waiting at
// most `limit`. The copy has only its answer pipe open (its standard streams lead to /dev/null)
// and ends with _exit, so none of this process's exit work runs in it. When the calling thread
// ends, or the limit passes first, the copy is asked to wind up: it receives SIGTERM, which only
// sets child_call_given_up() (a body that may block for good runs that work in probes, see
// probe_pool.hpp, which end or are killed once waiting). A copy still there a second after the
// limit is killed once it is proven waiting, never while it works, and reaped by a thread of its
// own; the caller never waits longer than the limit and a second and a half.
//
// The copy has one thread only: the body must not wait for locks other threads of this process
// may have held at the fork (the log's among them), and must not rely on other threads.
// glibc makes malloc and the dynamic loader usable in the copy. A `fork_gate`, when given, is held
// across the fork itself (waited for at most a quarter of the limit): code of this process that
// holds it while inside a library keeps that library's own locks out of the copy.
ChildCall call_in_child(const std::function<std::string()>& body, std::chrono::milliseconds limit,
                        std::timed_mutex* fork_gate = nullptr);

// In a forked process whose answer goes to descriptor 3 (a copy, a probe): runs `body`, writes what
// it returned there and ends with _exit: 0 once written, 126 when the body threw, 125 when the
// answer could not be written.
[[noreturn]] void answer_on_descriptor_3(const std::function<std::string()>& body);

// Whether the calling code runs in a copy made by call_in_child.
bool in_child_call() noexcept;

// In a copy: whether its caller has ended or given up on it (the copy should wind up).
bool child_call_given_up() noexcept;

}  // namespace kivo
