// Calls made in a forked copy of the process: the answer, a copy that never answers (killed and
// reaped once it waits past the limit), one that ends without an answer, what the copy keeps
// open, and a copy given up on while it works, which is never cut off.
#include "core/base/child_call.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

// The processes this process started and has not reaped.
std::string unreaped_children() {
    std::string found;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (std::string pid; in >> pid;) found += pid + " ";
    }
    return found;
}

TEST(ChildCallTest, AnswersAndEndings) {
    struct Case {
        const char* what;
        std::function<std::string()> body;
        ChildCall::End end;
        std::string answer;
    };
    const std::string big(1 << 20, 'x');  // more than a pipe holds at once
    const Case cases[] = {
        {"an answer", [] { return std::string("hello\0world", 11); }, ChildCall::End::Answered,
         std::string("hello\0world", 11)},
        {"an empty answer", [] { return std::string(); }, ChildCall::End::Answered, ""},
        {"a long answer", [&] { return big; }, ChildCall::End::Answered, big},
        {"a body that never returns",
         []() -> std::string {
             for (;;) ::pause();
         },
         ChildCall::End::NoAnswer, ""},
        {"a body that throws", []() -> std::string { throw std::runtime_error("no"); }, ChildCall::End::Failed, ""},
        {"a body that crashes",
         []() -> std::string {
             ::raise(SIGSEGV);
             return "after";
         },
         ChildCall::End::Failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildCall call = call_in_child(c.body, std::chrono::milliseconds(1500));
        EXPECT_EQ(call.end, c.end);
        EXPECT_EQ(call.answer.size(), c.answer.size());
        EXPECT_TRUE(call.answer == c.answer);
        EXPECT_EQ(unreaped_children(), "") << "the copy was not reaped";
        EXPECT_FALSE(in_child_call());
    }
}

// The copy knows it is one, and holds none of the parent's descriptors but its answer pipe (its
// standard streams lead nowhere).
TEST(ChildCallTest, TheCopyKeepsOnlyItsAnswerAndStandardError) {
    int parent_pipe[2];
    ASSERT_EQ(::pipe(parent_pipe), 0);
    const ChildCall call = call_in_child(
        [&] {
            std::string seen = in_child_call() ? "copy" : "not a copy";
            for (int fd = 0; fd < 1024; ++fd)
                if (::fcntl(fd, F_GETFD) >= 0) seen += " " + std::to_string(fd);
            struct stat null {};
            ::stat("/dev/null", &null);
            for (int fd = 0; fd < 3; ++fd) {
                struct stat stream {};
                if (::fstat(fd, &stream) != 0 || stream.st_rdev != null.st_rdev) seen += " not-null";
            }
            return seen;
        },
        std::chrono::seconds(30));
    ::close(parent_pipe[0]);
    ::close(parent_pipe[1]);
    ASSERT_EQ(call.end, ChildCall::End::Answered);
    EXPECT_EQ(call.answer, "copy 0 1 2 3");
}

// Spins the processor for `how_long` (work that must not be cut off), then writes `marker`.
void work_then_mark(std::chrono::milliseconds how_long, const std::filesystem::path& marker) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    volatile unsigned long spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    std::ofstream(marker) << "done";
}

bool appears_within(const std::filesystem::path& file, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(file);
}

// Past the limit, and when its caller is killed, a copy that still works is asked to wind up but
// finishes its work; the caller does not wait for it.
TEST(ChildCallTest, ACopyThatWorksIsNeverCutOff) {
    kivo::testing::TempDir dir("kivo-child-call");
    {
        SCOPED_TRACE("past the limit");
        const auto marker = dir / "past-limit";
        const auto start = std::chrono::steady_clock::now();
        const ChildCall call = call_in_child(
            [&] {
                work_then_mark(std::chrono::milliseconds(2500), marker);
                return std::string("late");
            },
            std::chrono::milliseconds(300));
        EXPECT_EQ(call.end, ChildCall::End::NoAnswer);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the caller waited for it";
        EXPECT_TRUE(appears_within(marker, std::chrono::seconds(20))) << "the working copy was cut off";
    }
    {
        SCOPED_TRACE("its caller killed");
        const auto marker = dir / "caller-killed";
        const auto noticed = dir / "noticed";
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            (void)call_in_child(
                [&] {
                    while (!child_call_given_up()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::ofstream(noticed) << "given up";
                    work_then_mark(std::chrono::milliseconds(500), marker);
                    return std::string();
                },
                std::chrono::seconds(60));
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(caller, SIGKILL);
        ASSERT_EQ(::waitpid(caller, nullptr, 0), caller);
        EXPECT_TRUE(appears_within(noticed, std::chrono::seconds(20))) << "the copy was not told";
        EXPECT_TRUE(appears_within(marker, std::chrono::seconds(20))) << "the copy was cut off with its caller";
    }
}

}  // namespace
