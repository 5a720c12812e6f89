// Without a display: the shell's command table (what the page may call of the shell) and the
// built-in context.
#include "apps/desktop/shell/config.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "apps/desktop/shell/page_files.hpp"
#include "apps/desktop/shell/shell_internal.hpp"
#include "testing/page_calls.hpp"

namespace kivo::shell {
namespace {

// The calls of the page's platform module, in its order (index.ts, then the events of bridge.ts),
// each name once with the argument keys it sends.
std::vector<testing::PageCall> platform_calls() {
    std::vector<testing::PageCall> calls;
    for (const char* file : {"web/src/platform/index.ts", "web/src/platform/bridge.ts"}) {
        const std::string text = testing::source_file(file);
        EXPECT_FALSE(text.empty()) << file << " was not read";
        for (const char* callee : {"invoke", "invokeRaw"})
            for (auto& call : testing::page_calls(text, callee)) {
                auto same =
                    std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.name == call.name; });
                if (same == calls.end())
                    calls.push_back(std::move(call));
                else
                    EXPECT_EQ(same->keys, call.keys) << call.name << " is called with other keys elsewhere";
            }
    }
    return calls;
}

// Only the shell commands the page calls are open to it: its table holds each name the page's
// platform module sends, once, in that order, with the argument keys the page sends.
TEST(ShellCommands, TheTableIsWhatThePageCallsWithTheKeysItSends) {
    const auto table = shell_command_table();
    EXPECT_EQ(table.size(), 17u);
    std::vector<std::string> names;
    for (const auto& entry : table) {
        names.emplace_back(entry.name);
        EXPECT_TRUE(entry.name.starts_with(kShellCommandPrefix)) << entry.name;
        EXPECT_EQ(entry.kind, commands::CommandKind::Sync) << entry.name;
        EXPECT_EQ(find_shell_command(entry.name), &entry);
    }
    std::vector<std::string> page;
    for (const auto& call : platform_calls()) {
        page.push_back(call.name);
        const ShellCommandEntry* entry = find_shell_command(call.name);
        ASSERT_NE(entry, nullptr) << call.name;
        EXPECT_EQ(testing::declared_keys(entry->keys), call.keys) << call.name;
    }
    EXPECT_EQ(page, names);
    for (auto name : {"plugin:window|set_title", "plugin:notification|notify", "plugin:dialog|message",
                      "plugin:process|exit", "plugin:window|show", "plugin:global_shortcut|register",
                      "plugin:window|minimize ", "plugin:Window|minimize", "plugin:", "window|minimize", "get_status"})
        EXPECT_EQ(find_shell_command(name), nullptr) << name;
    EXPECT_EQ(not_allowed_text("plugin:window|show"), "Command plugin:window|show not allowed by ACL");
}

TEST(Context, IsTheBuiltInConfiguration) {
    auto context = build_context(PageFiles{});
    ASSERT_TRUE(context.window("main"));
    EXPECT_FALSE(context.window("main")->create);
    EXPECT_FALSE(context.window("main")->decorations);
    EXPECT_EQ(context.version, "0.3.7");
}

}  // namespace
}  // namespace kivo::shell
