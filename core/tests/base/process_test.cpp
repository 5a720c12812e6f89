/*
 * Starts real system programs, mostly short shell scripts, and checks what the parent gets back:
 * both output streams and a status on success, or an error worded from the child's error output,
 * its exit status or signal, or the system's own error. Run-to-completion calls collect everything
 * in one step, while the child tests hold a process handle and go through spawn, pipes, wait and
 * destruction themselves. The last tests start no process and compare the texts of exit statuses
 * and FFmpeg filter chains.
 */
#include "core/base/process.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "core/capture/video_filter.hpp"

using kivo::Command;

namespace {

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

TEST(RunToCompletionTest, SuccessKeepsBothStreams) {
    auto out = kivo::run_to_completion(sh("printf out; printf err >&2"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->out, "out");
    EXPECT_EQ(out->err, "err");
    EXPECT_TRUE(out->status.success());
}

// 300000 bytes are more than a Linux pipe holds by default (64 KiB). A parent that read one stream
// to its end before the other would leave the child blocked on the full one.
TEST(RunToCompletionTest, LargeOutputOnBothPipesDoesNotDeadlock) {
    auto out = kivo::run_to_completion(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out.size(), 300000u);
    EXPECT_EQ(out->err.size(), 300000u);
}

// cat meets end of file at once, so the script goes on to echo. With an inherited terminal it
// would wait for input.
TEST(RunToCompletionTest, StandardInputIsTheNullDevice) {
    auto out = kivo::run_to_completion(sh("cat; echo done"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out, "done\n");
}

TEST(RunToCompletionTest, FailureKeepsTheLast2000BytesOfTrimmedErrorOutput) {
    // 5000 bytes of "abcd..." then white space around it.
    auto out = kivo::run_to_completion(
        sh("printf '  \\n'; i=0; while [ $i -lt 500 ]; do printf '0123456789' >&2; i=$((i+1)); done; "
           "printf 'END\\n\\n' >&2; exit 1"));
    ASSERT_FALSE(out.ok());
    const auto& error = out.error();
    EXPECT_EQ(error.kind(), kivo::AppError::Kind::Ffmpeg);
    // Standard error gets 5000 digits, "END" and two newlines. Trimming leaves 5003 bytes, and the
    // last 2000 of them are 1997 digits and "END".
    ASSERT_EQ(error.text().size(), 2000u);
    EXPECT_TRUE(error.text().ends_with("789END"));
}

TEST(RunToCompletionTest, TailNeverStartsInsideACharacter) {
    // "é" is two bytes: a plain 2000-byte cut would start on its second byte.
    std::string text;
    for (int i = 0; i < 1001; ++i) text += "\xC3\xA9";
    text += "x";  // 2003 bytes: the 2000th byte from the end is a continuation byte
    // The cut would fall at offset 3, the second byte of the second "é". It moves on to offset 4,
    // where a character starts, which leaves 1999 bytes.
    const auto tail = kivo::error_tail(text);
    EXPECT_EQ(tail.size(), 1999u);
    EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xC3);
    EXPECT_EQ(kivo::error_tail("  short \n"), "short");
}

// White space alone is trimmed to nothing, so the exit status has to supply the message.
TEST(RunToCompletionTest, EmptyErrorOutputNamesTheExitStatus) {
    auto out = kivo::run_to_completion(sh("printf '   \\n\\t' >&2; exit 1"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "FFmpeg exited with exit status: 1.");
}

TEST(RunToCompletionTest, KilledChildNamesTheSignal) {
    // $$ is the shell's own process id, so the direct child dies by the signal rather than exiting
    // with a code.
    auto out = kivo::run_to_completion(sh("kill -KILL $$"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "FFmpeg exited with signal: 9 (SIGKILL).");

    // A child ended by a signal after an unrelated warning: the warning is not the reason.
    const struct {
        const char* signal;
        const char* text;
    } cases[] = {{"KILL", "FFmpeg exited with signal: 9 (SIGKILL)."},
                 {"TERM", "FFmpeg exited with signal: 15 (SIGTERM)."}};
    for (const auto& c : cases) {
        auto warned = kivo::run_to_completion(sh(
            std::string("echo '[mpegts @ 0x1] not enough frames to estimate rate; consider increasing probesize' >&2;"
                        " kill -") +
            c.signal + " $$"));
        ASSERT_FALSE(warned.ok()) << c.signal;
        EXPECT_EQ(warned.error().kind(), kivo::AppError::Kind::Ffmpeg);
        EXPECT_EQ(warned.error().message(), c.text);
    }
}

TEST(RunToCompletionTest, MissingProgramIsIo) {
    auto out = kivo::run_to_completion(Command("/nonexistent/ffmpeg", {"-version"}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), kivo::AppError::Kind::Io);
    EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
    // A bare name has no folder in it, and failing to find it must be the same kind of error as a
    // wrong full path.
    auto bare = kivo::run_to_completion(Command("kivo-no-such-tool-xyz"));
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().kind(), kivo::AppError::Kind::Io);
}

TEST(RunToCompletionTest, TimeLimitStopsAHungChild) {
    const auto start = std::chrono::steady_clock::now();
    auto out = kivo::run_to_completion(sh("sleep 30"), std::chrono::milliseconds(300));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), kivo::AppError::Kind::Ffmpeg);
    // The bound is loose for slow machines, yet well below the 30 seconds the child would sleep if
    // the limit did nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunToCompletionTest, ArgumentsAreNeverInterpretedByAShell) {
    auto out = kivo::run_to_completion(Command("/bin/echo", {"$(id)", "a;b", "*"}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out, "$(id) a;b *\n");
}

TEST(RunToCompletionTest, EnvironmentChanges) {
    // ${HOME-unset} gives "unset" just when the variable is absent; an empty HOME would print
    // nothing, so clearing is told from removing.
    Command command = sh("printf '%s|%s' \"$KIVO_T1\" \"${HOME-unset}\"");
    command.set_env("KIVO_T1", "one").unset_env("HOME");
    auto out = kivo::run_to_completion(command);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out, "one|unset");
}

TEST(ChildTest, ReapedChildIsNeverSignalledAgain) {
    auto child = kivo::Child::spawn(Command("/bin/true"));
    ASSERT_TRUE(child.ok());
    const auto status = (*child)->wait();
    EXPECT_TRUE(status.success());
    // Once the child is reaped, the system may give its process id to another process, so kill()
    // must send nothing and return false. The status stays readable through try_wait().
    EXPECT_FALSE((*child)->kill());
    EXPECT_TRUE((*child)->try_wait().has_value());
}

TEST(ChildTest, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto child = kivo::Child::spawn(Command("/bin/sleep", {"30"}));
        ASSERT_TRUE(child.ok());
        pid = (*child)->pid();
        EXPECT_FALSE((*child)->try_wait().has_value());
    }
    // Signal 0 tests for existence without sending anything. It would still succeed on a killed
    // child that nobody had waited for, so a failure here shows the reaping too.
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

TEST(ChildTest, ChildStartedFromAShortLivedThreadOutlivesIt) {
    std::unique_ptr<kivo::Child> child;
    // Linux ties the parent-death signal to the thread that made the child, not to the whole
    // process. Joining first makes sure that thread has ended before the child is looked at.
    std::thread([&] { child = std::move(*kivo::Child::spawn(Command("/bin/sleep", {"5"}))); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(child->try_wait().has_value()) << "the parent-death signal followed the spawning thread";
}

TEST(ChildTest, PipedStdin) {
    Command command("/bin/cat");
    command.in = kivo::Stdio::Pipe;
    command.out = kivo::Stdio::Pipe;
    auto child = kivo::Child::spawn(command);
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(::write((*child)->stdin_pipe().get(), "q", 1), 1);
    (*child)->stdin_pipe().reset();
    char c = 0;
    ASSERT_EQ(::read((*child)->stdout_pipe().get(), &c, 1), 1);
    EXPECT_EQ(c, 'q');
    EXPECT_TRUE((*child)->wait().success());
}

TEST(ExitStatusTest, Texts) {
    EXPECT_EQ((kivo::ExitStatus{true, 3, 0, false}).to_string(), "exit status: 3");
    EXPECT_EQ((kivo::ExitStatus{false, 0, SIGSEGV, true}).to_string(), "signal: 11 (SIGSEGV) (core dumped)");
}

// The height is capped and rounded down to an even number: with a limit of 1080, a source 721 high
// becomes 720 and is never enlarged. Width -2 keeps the proportions and an even width. Without a
// limit both sides are just rounded down, and the true flag puts the download from GPU memory
// first.
TEST(VideoFilterChainTest, Pieces) {
    EXPECT_EQ(kivo::video_filter_chain(false, 1080u, "format=yuv420p"),
              "scale=w=-2:h='trunc(min(ih,1080)/2)*2':flags=bicubic,format=yuv420p");
    EXPECT_EQ(kivo::video_filter_chain(false, std::nullopt, "format=nv12"),
              "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=nv12");
    EXPECT_EQ(kivo::video_filter_chain(true, 720u, "format=yuv420p"),
              "hwdownload,format=bgra,scale=w=-2:h='trunc(min(ih,720)/2)*2':flags=bicubic,format=yuv420p");
}

}  // namespace
