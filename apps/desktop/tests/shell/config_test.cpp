// The page permissions without a display: the shell commands open to window "main" and the
// built-in context.
#include <gtest/gtest.h>

#include "apps/desktop/shell/config.hpp"
#include "apps/desktop/shell/config_internal.hpp"
#include "apps/desktop/shell/page_files.hpp"

namespace kivo::shell {
namespace {

TEST(PagePermissions, OnlyTheShellCommandsThePageCallsAreOpenToWindowMain) {
    EXPECT_EQ(allowed_shell_commands().size(), 17u);
    for (auto key : {"plugin:window|minimize", "plugin:dialog|open", "plugin:event|listen", "plugin:app|version",
                     "plugin:process|restart", "plugin:updater|check", "plugin:resources|close"})
        EXPECT_TRUE(shell_command_allowed(key, "main")) << key;
    for (auto key :
         {"plugin:window|set_title", "plugin:notification|notify", "plugin:dialog|message", "plugin:process|exit",
          "plugin:window|show", "plugin:global-shortcut|register", "plugin:window|minimize ", "plugin:Window|minimize"})
        EXPECT_FALSE(shell_command_allowed(key, "main")) << key;
    EXPECT_FALSE(shell_command_allowed("plugin:window|minimize", "other"));
    auto context = build_context(PageFiles{});
    ASSERT_TRUE(context.window("main"));
    EXPECT_FALSE(context.window("main")->create);
    EXPECT_FALSE(context.window("main")->decorations);
    EXPECT_EQ(context.version, "0.3.7");
}

}  // namespace
}  // namespace kivo::shell
