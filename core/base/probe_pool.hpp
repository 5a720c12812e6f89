// Work that may block for good inside a library (opening a sound device whose plugin waits on a
// lock nobody releases), each piece run in a process of its own that the caller can give up on
// without ever cutting one off in the middle of its work.
//
// Why a process is only killed once it is seen waiting: a library may keep shared state between
// processes (the JACK client library takes a lock in a database under /dev/shm while it opens its
// metadata); a process killed while it holds such a lock leaves it held for good, and from then on
// every program of the user that opens that library waits for ever. A process that sleeps and is
// given no processor time for a while holds nothing it is still working on; one that runs, or waits
// for a processor on a busy machine, may, so it is left to finish on its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// One look at a process in /proc: its state letter ('R' running or runnable, 'S' asleep, 'D' in
// an uninterruptible wait, 'Z' ended...) and the processor time it has used, in clock ticks.
struct ProcessLook {
    char state = 0;
    unsigned long long cpu_ticks = 0;
};
// Nothing when the process is gone.
std::optional<ProcessLook> look_at_process(pid_t pid);

// How long a process must be seen asleep, using no processor time, before it counts as waiting.
inline constexpr std::chrono::milliseconds kWaitingProof{100};

// Watches one process over successive looks: whether it has waited (asleep in every look, its
// processor time unchanged) for kWaitingProof.
class WaitingWatch {
public:
    // Takes a look now; true once the process has been seen waiting long enough (or is gone).
    bool proven_waiting(pid_t pid);

private:
    bool watching_ = false;
    std::chrono::steady_clock::time_point since_{};
    unsigned long long ticks_ = 0;
};

// Whether the process waits without working, watched for kWaitingProof (this call takes that long).
bool waits_without_working(pid_t pid);

struct ProbeOutcome {
    enum class End {
        Answered,  // the job returned; `answer` holds what it returned
        Failed,    // the probe ended without an answer (it threw or crashed)
        Silent,    // the probe did not answer within its time, or its caller gave up on it
    };
    End end = End::Failed;
    std::string answer;
};

struct ProbeLimits {
    std::chrono::milliseconds each{2000};  // each probe's own time, from its start
    std::size_t at_once = 128;             // probes running at once
};

// Runs each job in a probe process of its own (at most `at_once` at a time) and answers, in the
// jobs' order, what each returned. A probe past its time (or every probe, once the caller of the
// enclosing call_in_child gave up) is answered Silent; it is killed once it is proven waiting and
// otherwise left to end on its own. The pool returns when every probe has answered or is Silent,
// after watching the silent ones for a moment (long enough to prove a waiting one and reap it).
// Probes do not die with the pool's process (a parent-death signal would cut them off wherever
// they are): one left working ends by itself.
//
// Forking is only safe from a process with one thread: run the pool inside a call_in_child copy.
// With `may_fork` false, or when the system gives no process, a job runs in the calling process.
std::vector<ProbeOutcome> run_probes(const std::vector<std::function<std::string()>>& jobs, ProbeLimits limits,
                                     bool may_fork = true);

}  // namespace kivo
