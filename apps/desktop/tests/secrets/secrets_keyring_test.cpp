// Target secrets against a real Secret Service (a private bus with gnome-keyring-daemon).
#include <gtest/gtest.h>

#include "apps/desktop/secrets/keyring.hpp"
#include "core/base/process.hpp"
#include "testing/keyring_session.hpp"

namespace kivo {
namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::KeyringEnvironment);

using testing::keyring_lookup;
using testing::keyring_store;

TEST(TargetSecrets, StoreReadDeleteWithTrimmedIdsAndSecrets) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    ASSERT_TRUE(set_target_secret("  s3-abc \t", "top secret\n").ok());

    // Spaces around the id name the same entry; the secret was stored without its line end.
    for (const char* id : {"s3-abc", " s3-abc ", "\ts3-abc"}) {
        auto secret = get_target_secret(id);
        ASSERT_TRUE(secret.ok()) << secret.error().message();
        ASSERT_TRUE(secret->has_value()) << id;
        EXPECT_EQ(**secret, "top secret");
    }
    // Another client of the Secret Service finds it under the same two attributes.
    EXPECT_EQ(keyring_lookup("io.kivo.app", "target:s3-abc"), "top secret");

    // Replacing keeps one entry with the new value.
    ASSERT_TRUE(set_target_secret("s3-abc", "second").ok());
    EXPECT_EQ(get_target_secret("s3-abc")->value(), "second");

    ASSERT_TRUE(delete_target_secret(" s3-abc").ok());
    auto gone = get_target_secret("s3-abc");
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    // Deleting what is not there succeeds, twice.
    EXPECT_TRUE(delete_target_secret("s3-abc").ok());
    EXPECT_TRUE(delete_target_secret("s3-abc").ok());
}

TEST(TargetSecrets, RefusalsComeInTheirOrder) {
    struct Case {
        const char* id;
        const char* secret;
        const char* message;
    };
    const Case cases[] = {
        {"", "", "The secret is empty."},
        {"  ", " \n ", "The secret is empty."},
        {"t1", "\t", "The secret is empty."},
        {"", "x", "Missing upload target id."},
        {" \t", "x", "Missing upload target id."},
        {"", " a\r\nb ", "The secret holds a line break or another control character; paste it again as one line."},
        {"t1", "a\x7f", "The secret holds a line break or another control character; paste it again as one line."},
    };
    for (const Case& c : cases) {
        Status set = set_target_secret(c.id, c.secret);
        ASSERT_FALSE(set.ok()) << c.id << "/" << c.secret;
        EXPECT_EQ(set.error().kind(), AppError::Kind::Invalid);
        EXPECT_EQ(set.error().message(), c.message);
    }
    EXPECT_EQ(get_target_secret(" ").error().message(), "Missing upload target id.");
    EXPECT_EQ(delete_target_secret("").error().message(), "Missing upload target id.");
}

TEST(TargetSecrets, EntriesStoredByOtherToolsAndOtherServicesAreFound) {
    ASSERT_TRUE(testing::KeyringEnvironment::session());
    ASSERT_TRUE(keyring_store("io.kivo.app", "target:by-hand", "typed elsewhere").ok());
    EXPECT_EQ(get_target_secret("by-hand")->value_or("<none>"), "typed elsewhere");

    // The start-up migration reads entries of the earlier service through the same schema.
    ASSERT_TRUE(keyring_store("io.fennowick.desktop", "target:old", "old key").ok());
    auto entry = keyring_entry_for_target("io.fennowick.desktop", " old ");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->service, "io.fennowick.desktop");
    EXPECT_EQ(entry->user, "target:old");
    EXPECT_EQ(get_entry_secret(*entry)->value_or("<none>"), "old key");
    // The application's own service does not see it.
    EXPECT_FALSE(get_target_secret("old")->has_value());
    ASSERT_TRUE(delete_entry_secret(*entry).ok());
    EXPECT_EQ(keyring_lookup("io.fennowick.desktop", "target:old"), "<not found>");
}

}  // namespace
}  // namespace kivo
