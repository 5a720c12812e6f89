// The account records and the upload progress as the page receives them: members in their order,
// absent values as null, text that is not UTF-8 replaced.
#include "core/forms/share_forms.hpp"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// Whole strings are compared, so a member that moves, or is dropped where null is expected, fails
// here.
TEST(ShareForms, AccountStatusInEveryState) {
    AccountProfile profile;
    profile.username = "ana";
    profile.clipCount = 3;
    profile.kivoId = "K-1";
    // The missing third value is the display name: it must come out as null inside the discord
    // object and not vanish from it.
    profile.discord = DiscordAccount{"d1", "ana#1", std::nullopt, "https://cdn.discordapp.com/a.png"};
    profile.theme = "dark";
    struct Case {
        const char* what;
        AccountStatus status;
        const char* text;
    };
    // A status is given as online, has key, key rejected, profile, device problem. Without a
    // profile its members are still written, each as null. In the last row the lone byte \xff
    // becomes the three bytes EF BF BD (U+FFFD); that piece is an ordinary literal because a raw
    // one would not read the \x escapes.
    const Case cases[] = {
        {"offline",
         {},
         R"({"online":false,"hasKey":false,"keyRejected":false,"username":null,"clipCount":null,"storageBytes":null,)"
         R"("kivoId":null,"discord":null,"discordVisibility":null,"theme":null,"deviceProblem":null})"},
        {"signed in",
         {true, true, false, profile, std::nullopt},
         R"({"online":true,"hasKey":true,"keyRejected":false,"username":"ana","clipCount":3,"storageBytes":null,)"
         R"("kivoId":"K-1","discord":{"id":"d1","username":"ana#1","displayName":null,)"
         R"("avatarUrl":"https://cdn.discordapp.com/a.png"},"discordVisibility":null,"theme":"dark",)"
         R"("deviceProblem":null})"},
        {"key refused and device problem",
         {true, true, true, std::nullopt, std::string("no key \xff")},
         R"({"online":true,"hasKey":true,"keyRejected":true,"username":null,"clipCount":null,"storageBytes":null,)"
         R"("kivoId":null,"discord":null,"discordVisibility":null,"theme":null,"deviceProblem":"no key )"
         "\xef\xbf\xbd"
         R"("})"},
    };
    for (const Case& c : cases) EXPECT_EQ(account_status_text(c.status), c.text) << c.what;
}

TEST(ShareForms, DevicesGamesViewsAndProgress) {
    // An absent device list is null, whereas an empty list of games below is "[]".
    EXPECT_EQ(server_devices_text("PK", std::nullopt), R"({"thisDevice":"PK","devices":null})");
    const std::vector<ServerDevice> devices = {{"1", "PK", "2026-01-01", std::nullopt, "127.0.0.1", true}};
    EXPECT_EQ(server_devices_text("PK", devices),
              R"({"thisDevice":"PK","devices":[{"id":"1","publicKey":"PK","createdAt":"2026-01-01",)"
              R"("lastSeenAt":null,"lastIp":"127.0.0.1","current":true}]})");
    EXPECT_EQ(games_text({}), "[]");
    // Games stay in the order given: "b" is not sorted behind "a".
    EXPECT_EQ(games_text({{"b", "Bee"}, {"a", "A \"quoted\""}}),
              R"([{"slug":"b","title":"Bee"},{"slug":"a","title":"A \"quoted\""}])");
    EXPECT_EQ(clip_views_text(std::nullopt), "{}");
    // An unordered_map has no fixed order of its own, so the text is expected sorted by key; a
    // count of 0 is kept.
    EXPECT_EQ(clip_views_text(std::unordered_map<std::string, std::uint64_t>{{"z", 1}, {"a", 20}, {"m", 0}}),
              R"({"a":20,"m":0,"z":1})");
    EXPECT_EQ(upload_progress_text("01J", "kivo", 5, 10),
              R"({"id":"01J","targetId":"kivo","uploadedBytes":5,"totalBytes":10})");
    EXPECT_EQ(text_json("a\"b\n"), R"("a\"b\n")");
}

}  // namespace
