// Keyring calls without any session bus: every call fails with the keyring's description.
#include <cstdlib>

#include <gtest/gtest.h>

#include "apps/desktop/secrets/keyring.hpp"

namespace kivo {
namespace {

class NoBusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Before the first GLib call of the process: the bus address is read once.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        ::unsetenv("DISPLAY");
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NoBusEnvironment);

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(TargetSecretsWithoutBus, EveryOperationIsAKeychainError) {
    auto get = get_target_secret("t1");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().kind(), AppError::Kind::Invalid);
    EXPECT_TRUE(starts_with(get.error().message(), "Keychain error: ")) << get.error().message();

    Status set = set_target_secret("t1", "secret-value");
    ASSERT_FALSE(set.ok());
    EXPECT_TRUE(starts_with(set.error().message(), "Keychain error: ")) << set.error().message();
    EXPECT_EQ(set.error().message().find("secret-value"), std::string::npos);

    Status del = delete_target_secret("t1");
    ASSERT_FALSE(del.ok());
    EXPECT_TRUE(starts_with(del.error().message(), "Keychain error: ")) << del.error().message();

    // Argument checks still come first.
    EXPECT_EQ(set_target_secret("", " ").error().message(), "The secret is empty.");
    EXPECT_EQ(get_target_secret("").error().message(), "Missing upload target id.");
}

}  // namespace
}  // namespace kivo
