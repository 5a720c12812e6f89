// Calls made in a forked copy of the process: the answer, a copy that never answers (killed and
// reaped at the limit), one that ends without an answer, and what the copy keeps open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/child_call.hpp"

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
         [] {
             ::pause();
             return std::string("late");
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

}  // namespace
