// The shared test helpers work on this machine: later tests rely on them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace {

TEST(TestingHelpersTest, PrivateXServersDoNotCollide) {
    // Both servers stay alive to the end of the test, so the second has to find a display number
    // while the first holds its own.
    kivo::testing::Xvfb first(640, 480);
    kivo::testing::Xvfb second(800, 600);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(first.display(), second.display());
    // Asks the second display for its size. As the first is 640 x 480, the answer 800 x 600 shows
    // that the name leads to the right server.
    auto out = kivo::run_to_completion(kivo::Command("xrandr", {"--display", second.display(), "--current"}));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_NE(out->out.find("current 800 x 600"), std::string::npos) << out->out;
}

TEST(TestingHelpersTest, StepsRunAsNobody) {
    const auto result = kivo::testing::run_sandboxed(
        kivo::testing::SandboxOptions{
            .as_nobody = true, .tmpfs_at = {}, .tmpfs_bytes = 1 << 20, .tmpfs_read_only = false},
        [] { return std::to_string(::getuid()); });
    // A sandbox that could not run fails here with its skip reason, because this test exists to
    // show that it does run.
    ASSERT_TRUE(result.ran) << result.skip_reason;
    EXPECT_EQ(result.output, "65534");
    // The same check for a command instead of a function: the shell exits with 0 only if its user
    // id is 65534.
    EXPECT_EQ(kivo::testing::run_as_nobody({"/bin/sh", "-c", "test \"$(id -u)\" = 65534"}), 0);
}

TEST(TestingHelpersTest, TempDirRemovesItselfEvenWhenLocked) {
    // Declared outside the block, so the path is still known after the TempDir has been destroyed.
    std::filesystem::path kept;
    {
        kivo::testing::TempDir dir;
        kept = dir.path();
        dir.write("a/b.txt", "x");
        ::chmod((dir / "a").c_str(), 0500);
    }
    // Mode 0500 takes away write permission on "a", so a user other than root cannot delete b.txt
    // from it until the mode is changed back.
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
