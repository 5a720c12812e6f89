// Upload secrets left under the earlier identifier's keyring service, copied at start-up, against a
// real Secret Service (a private bus with gnome-keyring-daemon); old entries are stored by
// secret-tool, as another client would have.
#include <gtest/gtest.h>

#include "apps/desktop/migrate/migrate.hpp"
#include "apps/desktop/secrets/keyring.hpp"
#include "core/base/process.hpp"
#include "testing/keyring_session.hpp"
#include "testing/log_capture.hpp"

namespace kivo {
namespace {

// A failed assertion returns from this helper only; the calling test runs on with the failure
// already recorded.
void store_with_secret_tool(const std::string& service, const std::string& user, const std::string& secret) {
    const auto stored = testing::keyring_store(service, user, secret, "old entry");
    ASSERT_TRUE(stored.ok()) << stored.error().message();
}

// Reads an entry of the earlier identifier as it is stored, with no trimming, so the test can see
// that the copy left the original bytes alone. A lookup error, a read error and a missing entry
// all come back as nullopt.
std::optional<std::string> old_secret(const std::string& id) {
    auto entry = keyring_entry_for_target(kOldIdentifier, id);
    if (!entry.ok()) return std::nullopt;
    auto secret = get_entry_secret(*entry);
    return secret.ok() ? *secret : std::nullopt;
}

TargetConfig s3_target(std::string id) {
    TargetConfig::S3 s3;
    s3.id = std::move(id);
    s3.label = "bucket";
    s3.endpoint = "https://s3.example.com";
    s3.bucket = "clips";
    return TargetConfig{s3};
}

TargetConfig server_target(std::string id) {
    return TargetConfig{TargetConfig::Kivo{std::move(id), "server", "https://x"}};
}

TEST(MigrateSecrets, OldSecretsAreCopiedTrimmedAndNothingIsOverwritten) {
    std::string error;
    auto keyring = testing::KeyringSession::start(error);
    ASSERT_TRUE(keyring) << error;

    store_with_secret_tool("io.fennowick.desktop", "target:s3-old", "  old secret \n");
    store_with_secret_tool("io.fennowick.desktop", "target:server", "old account key");
    store_with_secret_tool("io.fennowick.desktop", "target:blank", " \t\n");
    // This target has both an old and a current secret, so it shows which one wins: the current
    // one has to survive the copy.
    ASSERT_TRUE(set_target_secret("server", "current account key").ok());

    testing::LogCapture info("kivo_lib");
    testing::LogCapture warnings("kivo_lib::secrets");
    // The first id carries spaces on purpose: it has to find the entry stored under
    // "target:s3-old", and the copied secret is then read back as "s3-old".
    const std::vector<TargetConfig> targets = {s3_target(" s3-old "), server_target("server"),
                                               s3_target("never-stored"), s3_target("blank")};
    migrate_target_secrets(targets);

    EXPECT_EQ(get_target_secret("s3-old")->value_or("<none>"), "old secret");
    EXPECT_EQ(get_target_secret("server")->value_or("<none>"), "current account key");
    EXPECT_FALSE(get_target_secret("never-stored")->has_value());
    EXPECT_FALSE(get_target_secret("blank")->has_value());
    // The old entries stay.
    EXPECT_EQ(old_secret("s3-old"), "  old secret \n");
    EXPECT_EQ(old_secret("server"), "old account key");
    // One copy out of four targets: "server" already has a current secret, "never-stored" has no
    // old entry, and the blank one is empty once trimmed, which gives the warning below instead.
    EXPECT_EQ(info.lines(),
              std::vector<std::string>{"info: migration: copied 1 upload secret(s) from the old keychain entries"});
    EXPECT_EQ(warnings.lines(),
              std::vector<std::string>{"warning: could not migrate secret for blank: The secret is empty."});

    // The next start has nothing to copy.
    info.clear();
    warnings.clear();
    // The blank target is left out of this list. It still has no current secret, so the
    // expectation of no warnings covers only the other three targets.
    migrate_target_secrets({s3_target("s3-old"), server_target("server"), s3_target("never-stored")});
    EXPECT_TRUE(info.lines().empty());
    EXPECT_TRUE(warnings.lines().empty());

    // Without a keyring every target is passed over quietly.
    keyring->stop_keyring();
    migrate_target_secrets({s3_target("unreachable")});
    EXPECT_TRUE(info.lines().empty());
    EXPECT_TRUE(warnings.lines().empty());
}

}  // namespace
}  // namespace kivo
