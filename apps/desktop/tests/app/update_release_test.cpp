// What the update server offers: the update address, release descriptions, versions, and the
// version signed in a minisign trusted comment (against a key pair made here).
#include "apps/desktop/app/update_release.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/app/minisign.hpp"
#include "testing/minisign_signer.hpp"

namespace kivo {
namespace {

using testing::base64;
using testing::MinisignSigner;

// Goes through the functions that need no key: filling in the address, comparing versions, and
// reading both shapes of a release description.
TEST(UpdateRelease, AddressesReleasesAndVersions) {
    EXPECT_EQ(update_url("https://u.example/v1/app/update/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64",
                         "0.3.7"),
              "https://u.example/v1/app/update/linux/x86_64/0.3.7");
    // Placeholders are recognised with upper-case and lower-case percent escapes, and one address
    // may mix encoded and plain ones.
    EXPECT_EQ(update_url("https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v={{current_version}}", "linux",
                         "x86_64", "0.3.7"),
              "https://u.example/linux/x86_64?v=0.3.7");

    // Numbers are compared as numbers: 0.3.10 is newer than 0.3.7 although it sorts before it as
    // text. A pre-release comes before its own release, so 0.3.7-beta.1 is not newer. Text that is
    // not a full three-part version is never newer.
    struct VersionCase {
        const char* candidate;
        bool newer;
    } versions[] = {{"0.3.8", true},  {"v0.4.0", true},        {"1.0.0", true},    {"0.3.7", false}, {"0.3.6", false},
                    {"0.3.10", true}, {"0.3.7-beta.1", false}, {"garbage", false}, {"0.3", false}};
    for (const auto& c : versions) EXPECT_EQ(is_newer_version(c.candidate, "0.3.7"), c.newer) << c.candidate;
    EXPECT_TRUE(is_newer_version("0.3.7", "0.3.7-rc.1"));

    // In the nested form the address and signature are looked up under the platform key, while
    // version and date are shared by all platforms.
    auto nested =
        parse_release(nlohmann::json::parse(R"({"version":"0.4.0","notes":"n","pub_date":"2026-03-01T10:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://x/k.AppImage","signature":"c2ln"}}})"),
                      "linux-x86_64");
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested->url, "https://x/k.AppImage");
    EXPECT_EQ(nested->pub_date, "2026-03-01T10:00:00Z");
    // In the flat form "name" can supply the version. It is kept as written, with its "v", which
    // the comparing functions ignore.
    auto flat = parse_release(nlohmann::json::parse(R"({"name":"v0.4.0","url":"https://x/k","signature":"s"})"),
                              "linux-x86_64");
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(flat->version, "v0.4.0");
    // Refused in turn: no entry for this platform, no signature, a version that is not semantic,
    // and a description that is not an object.
    for (auto bad : {R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                     R"({"version":"0.4.0","url":"u"})", R"({"version":"soon","url":"u","signature":"s"})", R"([1])"})
        EXPECT_FALSE(parse_release(nlohmann::json::parse(bad), "linux-x86_64").ok()) << bad;
}

// Moves from the text of a comment to a signed release, where the comment's version counts only
// once its global signature has been checked.
TEST(UpdateRelease, TheSignedVersionIsReadFromTheTrustedComment) {
    // The field name must match from its start, so "myversion:" does not count. Two version fields
    // are refused instead of one being picked, and the value must itself be a semantic version.
    struct CommentCase {
        const char* comment;
        const char* version;  // null: refused
    } comments[] = {{"timestamp:1767225600\tfile:kivo_0.4.0_amd64.deb\tversion:0.4.0", "0.4.0"},
                    {"version:v1.2.3 timestamp:1", "v1.2.3"},
                    {"timestamp:1 file:kivo.deb", nullptr},
                    {"timestamp:1 myversion:0.4.0", nullptr},
                    {"version:0.4.0 version:0.5.0", nullptr},
                    {"version:soon", nullptr},
                    {"version:", nullptr}};
    for (const auto& c : comments) {
        auto version = trusted_comment_version(c.comment);
        if (c.version)
            EXPECT_TRUE(version.ok() && *version == c.version) << c.comment;
        else
            EXPECT_FALSE(version.ok()) << c.comment;
    }
    EXPECT_TRUE(is_same_version("v0.4.0", "0.4.0"));
    EXPECT_FALSE(is_same_version("0.4.0", "0.4.1"));
    // The pre-release part belongs to the version, so a candidate is not the same as the final
    // release.
    EXPECT_FALSE(is_same_version("0.4.0-rc.1", "0.4.0"));

    MinisignSigner signer;
    // The signed data is just "p": nothing below is given the package, since the trusted comment
    // can be checked without it.
    Release release{"0.4.0", "", std::nullopt, "https://x/k.deb", base64(signer.signature_file("p", true))};
    auto comment = minisign_trusted_comment(release.signature, base64(signer.key_file()));
    ASSERT_TRUE(comment.ok()) << comment.error().message();
    EXPECT_EQ(*comment, "timestamp:1\tfile:kivo\tversion:0.4.0");
    EXPECT_TRUE(newer_signed_version(release, base64(signer.key_file()), "0.3.7").ok());
    // An equal version is refused as well, so the running release is not offered to itself.
    auto same = newer_signed_version(release, base64(signer.key_file()), "0.4.0");
    ASSERT_FALSE(same.ok());
    EXPECT_NE(same.error().message().find("not newer than the running version 0.4.0"), std::string::npos)
        << same.error().message();
    std::string forged = signer.signature_file("p", true, "timestamp:1 version:0.3.6");
    // After this change the comment agrees with the description's 0.4.0 and is newer than 0.3.7.
    // Only the global signature, made over 0.3.6, still stands against it.
    forged.replace(forged.find("0.3.6"), 5, "0.4.0");
    release.signature = base64(forged);
    EXPECT_FALSE(newer_signed_version(release, base64(signer.key_file()), "0.3.7").ok())
        << "a version written into the comment afterwards";
}

}  // namespace
}  // namespace kivo
