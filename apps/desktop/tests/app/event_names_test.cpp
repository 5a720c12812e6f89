// The events the program sends and the ones the page listens for are the same names.
#include "apps/desktop/app/event_names.hpp"

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// The event names a page source listens for: `listen("scheme://name", ...)` or
// `listen<T>("scheme://name", ...)`.
std::set<std::string> listened_in(const std::string& relative) {
    std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/" + relative);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    static const std::regex listen(R"re(listen(?:<[^>]*>)?\(\s*"([a-z]+://[a-z-]+)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), listen), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

}  // namespace

TEST(EventNames, ThePageListensForExactlyTheEventsTheProgramSends) {
    std::set<std::string> page = listened_in("web/src/api/events.ts");
    const std::set<std::string> shell = listened_in("web/src/platform/index.ts");
    ASSERT_FALSE(page.empty()) << "web/src/api/events.ts was not read";
    ASSERT_FALSE(shell.empty()) << "web/src/platform/index.ts was not read";
    page.insert(shell.begin(), shell.end());
    std::set<std::string> sent;
    for (std::string_view name : kivo::events::kAll) EXPECT_TRUE(sent.insert(std::string(name)).second) << name;
    EXPECT_EQ(page, sent);
}
