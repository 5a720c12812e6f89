// Probes run in processes of their own: answers in the jobs' order, probes that fail, a probe that
// waits for good (silent, then killed and reaped), and one that is still working at its limit
// (silent, but left to finish its work: never cut off).
#include "core/base/probe_pool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

using namespace kivo;

namespace {

using End = ProbeOutcome::End;
using Clock = std::chrono::steady_clock;

bool exists_within(const std::filesystem::path& file, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!std::filesystem::exists(file) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(file);
}

pid_t pid_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = -1;
    in >> pid;
    return pid;
}

TEST(ProbePool, AnswersEndingsAndSilence) {
    kivo::testing::TempDir dir("kivo-probes");
    const auto waiting_pid = dir / "waiting.pid";
    const auto working_pid = dir / "working.pid";
    const auto working_done = dir / "working.done";
    std::vector<std::function<std::string()>> jobs = {
        [] { return std::string("first"); },
        []() -> std::string { throw std::runtime_error("no"); },
        []() -> std::string {
            ::raise(SIGSEGV);
            return "after";
        },
        [&]() -> std::string {
            std::ofstream(waiting_pid) << ::getpid();
            for (;;) ::pause();
        },
        [&]() -> std::string {
            std::ofstream(working_pid) << ::getpid();
            const auto until = Clock::now() + std::chrono::milliseconds(2500);
            volatile unsigned long spin = 0;
            while (Clock::now() < until) spin = spin + 1;
            std::ofstream(working_done) << "done";
            return "late";
        },
        [] { return std::string(100000, 'x'); },  // more than a pipe holds at once
    };
    for (int i = 0; i < 20; ++i) jobs.push_back([i] { return std::to_string(i); });

    const auto start = Clock::now();
    const auto out = run_probes(jobs, {std::chrono::milliseconds(700), 4});
    const auto took = Clock::now() - start;
    ASSERT_EQ(out.size(), jobs.size());
    EXPECT_EQ(out[0].end, End::Answered);
    EXPECT_EQ(out[0].answer, "first");
    EXPECT_EQ(out[1].end, End::Failed);
    EXPECT_EQ(out[2].end, End::Failed);
    EXPECT_EQ(out[3].end, End::Silent);
    EXPECT_EQ(out[4].end, End::Silent);
    EXPECT_EQ(out[4].answer, "");
    EXPECT_EQ(out[5].end, End::Answered);
    EXPECT_EQ(out[5].answer, std::string(100000, 'x'));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(out[6 + i].end, End::Answered);
        EXPECT_EQ(out[6 + i].answer, std::to_string(i));
    }
    // Two silent probes held two of the four places for their time; the rest went on beside them.
    EXPECT_LT(took, std::chrono::milliseconds(2400)) << "the pool waited for the working probe";

    // The waiting probe was killed and reaped by the pool.
    const pid_t waiting = pid_in(waiting_pid);
    ASSERT_GT(waiting, 0);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(waiting)));
    // The working one finishes its work, then ends writing to a pipe nobody reads.
    const pid_t working = pid_in(working_pid);
    ASSERT_GT(working, 0);
    EXPECT_TRUE(exists_within(working_done, std::chrono::seconds(20))) << "the working probe was cut off";
    int status = 0;
    ASSERT_EQ(::waitpid(working, &status, 0), working);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
}

// Without a process to run them in, the jobs run here, in order.
TEST(ProbePool, WithoutForkingJobsRunHere) {
    const pid_t self = ::getpid();
    const auto out = run_probes(
        {[&] { return std::to_string(::getpid() == self); }, []() -> std::string { throw std::runtime_error("no"); }},
        {std::chrono::milliseconds(100), 1}, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].end, End::Answered);
    EXPECT_EQ(out[0].answer, "1");
    EXPECT_EQ(out[1].end, End::Failed);
}

// The looks the pool judges by: a sleeping process waits, a spinning one works.
TEST(ProbePool, WaitingIsToldFromWorking) {
    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        for (;;) ::pause();
    }
    const pid_t spinner = ::fork();
    ASSERT_GE(spinner, 0);
    if (spinner == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(waits_without_working(sleeper));
    EXPECT_FALSE(waits_without_working(spinner));
    const auto look = look_at_process(spinner);
    ASSERT_TRUE(look.has_value());
    EXPECT_EQ(look->state, 'R');
    for (pid_t pid : {sleeper, spinner}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_FALSE(look_at_process(spinner).has_value());
}

}  // namespace
