// Asset addresses and the scope they are served from, without a display: byte ranges, asset URLs
// and which files the scope lets out.
#include "apps/desktop/shell/asset_scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::TempDir;

TEST(ByteRanges, HeadersGiveExactRanges) {
    using K = RangeAnswer::Kind;
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        K kind;
        std::uint64_t start, length;
    } cases[] = {
        {std::nullopt, 100, K::Whole, 0, 100},    {"bytes=0-9", 100, K::Partial, 0, 10},
        {"bytes=90-", 100, K::Partial, 90, 10},   {"bytes=-5", 100, K::Partial, 95, 5},
        {"bytes=-500", 100, K::Partial, 0, 100},  {"bytes=50-500", 100, K::Partial, 50, 50},
        {"bytes=99-99", 100, K::Partial, 99, 1},  {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
        {"bytes=0-0", 0, K::Unsatisfiable, 0, 0}, {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
        {"bytes=5-1", 100, K::Whole, 0, 100},     {"items=0-1", 100, K::Whole, 0, 100},
        {"bytes=x-1", 100, K::Whole, 0, 100},     {"bytes=1-2, 5-6", 100, K::Partial, 1, 2},
    };
    for (const auto& c : cases) {
        auto answer = parse_byte_range(c.header, c.size);
        EXPECT_EQ(answer.kind, c.kind) << c.header.value_or("none");
        EXPECT_EQ(answer.start, c.start) << c.header.value_or("none");
        EXPECT_EQ(answer.length, c.length) << c.header.value_or("none");
    }
}

TEST(AssetUrls, PathIsOneEncodedComponentDecodedOnce) {
    std::filesystem::path odd = "/tmp/a b/#1?x%41.mp4";
    std::string uri = asset_uri_for(odd);
    EXPECT_EQ(uri, "asset://localhost/%2Ftmp%2Fa%20b%2F%231%3Fx%2541.mp4");
    EXPECT_EQ(asset_path_from_uri(uri), odd);
    EXPECT_EQ(asset_path_from_uri("asset://localhost/%2Ftmp%2Fa?query#frag"), std::filesystem::path("/tmp/a"));
    EXPECT_FALSE(asset_path_from_uri("asset://localhost/relative"));
    EXPECT_FALSE(asset_path_from_uri("asset://localhost/%2Fetc%00x"));
    EXPECT_FALSE(asset_path_from_uri("asset://localhost/%2"));
}

TEST(AssetScope, ServesOnlyBelowAllowedFoldersAndPickedFiles) {
    TempDir dir;
    auto media = dir.write("home/user/Kivo/clips/a.mp4", "video");
    auto other = dir.write("home/user/secret.txt", "secret");
    auto picked = dir.write("elsewhere/picked.mp4", "picked");
    std::filesystem::create_symlink("/etc/passwd", dir / "home/user/Kivo/clips/passwd.mp4");
    testing::ScopedEnv home("HOME", (dir / "home/user").string());

    AssetScope scope;
    EXPECT_FALSE(scope.resolve(media)) << "nothing is served before a folder is allowed";
    for (auto refused : {std::filesystem::path("/"), dir / "home/user", dir / "home", dir.path(),
                         dir / "home/user/Kivo/..", std::filesystem::path("relative")})
        EXPECT_FALSE(scope.allow_dir(refused).ok()) << refused;
    ASSERT_TRUE(scope.allow_dir(dir / "home/user/Kivo/clips").ok());
    EXPECT_EQ(scope.resolve(media), std::filesystem::canonical(media));
    EXPECT_EQ(scope.resolve(dir / "home/user/Kivo/clips/../clips/a.mp4"), std::filesystem::canonical(media));
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips/../../secret.txt"));
    EXPECT_FALSE(scope.resolve(other));
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips/passwd.mp4")) << "a link out of the folder";
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips")) << "folders are not files";
    ASSERT_EQ(::mkfifo((dir / "home/user/Kivo/clips/pipe.mp4").c_str(), 0600), 0);
    EXPECT_FALSE(scope.resolve(dir / "home/user/Kivo/clips/pipe.mp4")) << "a named pipe is refused, never waited on";
    std::filesystem::create_symlink(media, dir / "home/user/Kivo/clips/alias.mp4");
    EXPECT_EQ(scope.resolve(dir / "home/user/Kivo/clips/alias.mp4"), std::filesystem::canonical(media))
        << "a link that stays in the scope is followed";
    EXPECT_FALSE(scope.resolve(picked));
    scope.allow_file(picked);
    EXPECT_TRUE(scope.resolve(picked));
    EXPECT_FALSE(scope.resolve(dir / "elsewhere/other.mp4"));

    // A hard link made in the folder has no link to resolve. A file of the user's own with other
    // names (a backup's or de-duplicator's link, or the user's) is served: only the user can link
    // into the folder, and the kernel refuses links to files of others. A picked file is served
    // by its own name.
    std::filesystem::create_hard_link(media, dir / "home/user/Kivo/clips/twin.mp4");
    EXPECT_EQ(scope.resolve(media), std::filesystem::canonical(media)) << "the user's own clip with a second name";
    EXPECT_TRUE(scope.resolve(dir / "home/user/Kivo/clips/twin.mp4"));
    std::filesystem::create_hard_link(other, dir / "home/user/Kivo/clips/mine.mp4");
    EXPECT_TRUE(scope.resolve(dir / "home/user/Kivo/clips/mine.mp4")) << "a file the user could read anyway";
    std::filesystem::create_hard_link(picked, dir / "home/user/picked-twin.mp4");
    EXPECT_TRUE(scope.resolve(picked));
}

// A file of another user with several names is refused in an allowed folder (its other names
// cannot be checked), and served only when the user picked it by that name. Making such a file
// needs the right to give a file away, which this test has as root.
TEST(AssetScope, AFileOfAnotherUserWithSeveralNamesIsServedOnlyWhenPicked) {
    TempDir dir;
    auto theirs = dir.write("elsewhere/theirs.mp4", "not ours");
    auto single = dir.write("clips/single.mp4", "not ours either");
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0) << "needs root: " << std::strerror(errno);
    ASSERT_EQ(::chown(single.c_str(), other, other), 0);
    std::filesystem::create_hard_link(theirs, dir / "clips/linked.mp4");
    std::filesystem::create_hard_link(theirs, dir / "picked.mp4");
    AssetScope scope;
    ASSERT_TRUE(scope.allow_dir(dir / "clips").ok());
    EXPECT_FALSE(scope.resolve(dir / "clips/linked.mp4")) << "another user's file with several names";
    EXPECT_TRUE(scope.resolve(single)) << "another user's file with one name, in the folder";
    EXPECT_FALSE(scope.resolve(dir / "picked.mp4"));
    scope.allow_file(dir / "picked.mp4");
    EXPECT_TRUE(scope.resolve(dir / "picked.mp4")) << "picked by this name";
}

}  // namespace
}  // namespace kivo::shell
