// Keyring calls without any session bus: every call fails with the keyring's description.
#include <cstdlib>

#include <gtest/gtest.h>

#include "apps/desktop/secrets/keyring.hpp"

namespace kivo {
namespace {

// Checks what the secrets code does when the keyring cannot be reached: target secret calls return
// an error, while the device key falls back to a file in the data folder. The environment points
// the bus address at a path that does not exist, and it is set up before the first test runs. The
// device key tests give each case its own data folder and clear the cached key on both sides,
// since that cache belongs to the process and would otherwise hide the file under test.
class NoBusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Before the first GLib call of the process: the bus address is read once.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        ::unsetenv("DISPLAY");
    }
};
// Registered during static initialisation, so it is in place before the tests start; GoogleTest
// owns the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NoBusEnvironment);

// With a start position of 0, rfind can match only at index 0, so it does not search further; a
// text shorter than the prefix gives false.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(TargetSecretsWithoutBus, EveryOperationIsAKeychainError) {
    auto get = get_target_secret("t1");
    ASSERT_FALSE(get.ok());
    // Refused arguments have this same kind, so the message prefix is what tells a keyring failure
    // from them.
    EXPECT_EQ(get.error().kind(), AppError::Kind::Invalid);
    EXPECT_TRUE(starts_with(get.error().message(), "Keychain error: ")) << get.error().message();

    Status set = set_target_secret("t1", "secret-value");
    ASSERT_FALSE(set.ok());
    EXPECT_TRUE(starts_with(set.error().message(), "Keychain error: ")) << set.error().message();
    // The error text may be shown or logged, so it must not repeat the secret that was passed in.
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

// The device key without any keyring: it goes to device.key.
#include <sys/stat.h>

#include "apps/desktop/secrets/device_key_store.hpp"
#include "testing/env.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

class DeviceKeyWithoutKeyring : public ::testing::Test {
protected:
    void SetUp() override { forget_cached_device_key(); }
    void TearDown() override { forget_cached_device_key(); }
    std::filesystem::path key_file() const { return data_ / "io.kivo.app" / "device.key"; }

    testing::TempDir data_{"kivo-data"};
    testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
    testing::LogCapture log_{"kivo_lib::device_key"};
};

TEST_F(DeviceKeyWithoutKeyring, NewKeyGoesToAPrivateFile) {
    // A temporary file left with wide rights is tightened and replaced.
    data_.write("io.kivo.app/device.key.tmp", "old");
    ::chmod((data_ / "io.kivo.app/device.key.tmp").c_str(), 0644);
    auto key = load_or_create_device_key();
    ASSERT_TRUE(key.ok()) << key.error().message();
    const auto lines = log_.lines();
    // The order follows the fallback: reading from the keyring fails, storing the new key there
    // fails, then the file is written.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("warning: keychain unavailable for the device key: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("warning: could not store the device key in the keychain: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "warning: no working keychain: the device key is stored in " + key_file().string() +
                            " (readable by this user only)");
    const std::string stored = testing::slurp(key_file());
    EXPECT_EQ(stored.size(), 43u);
    EXPECT_EQ(stored, (*key)->stored_form().str());
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Had the 0644 of the leftover
    // temporary file survived, this would fail.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_FALSE(std::filesystem::exists(key_file().string() + ".tmp"));
    // The stored text is the key itself, so no log line may contain it.
    for (const auto& line : lines) EXPECT_EQ(line.find(stored), std::string::npos);

    // The cached key is answered without another look; a new process reads the file.
    log_.clear();
    EXPECT_EQ(load_or_create_device_key()->get(), key->get());
    EXPECT_TRUE(log_.lines().empty());
    // Dropping the cache stands in for a new process; the key then has to come from the file, so
    // public keys are compared instead of pointers.
    forget_cached_device_key();
    auto reread = load_or_create_device_key();
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ((*reread)->public_key(), (*key)->public_key());
    // Only the last line is checked, which leaves room for keychain warnings before it.
    EXPECT_EQ(log_.lines().back(), "info: device key read from " + key_file().string());
}

TEST_F(DeviceKeyWithoutKeyring, StoredFileForms) {
    auto good = DeviceKey::generate();
    const std::string stored = (*good)->stored_form().str();
    // One line feed after the key is accepted, as an editor might leave it.
    data_.write("io.kivo.app/device.key", stored + "\n");
    auto key = load_or_create_device_key();
    ASSERT_TRUE(key.ok());
    EXPECT_EQ((*key)->public_key(), (*good)->public_key());

    // The stored form is 43 characters, so these are 44, 44, 42, 44 and 0 long. The empty file
    // counts as damaged, not as missing, so it must not lead to a new key.
    const std::string damaged[] = {stored + "A", stored + "=", stored.substr(0, 42), stored.substr(0, 40) + "====", ""};
    for (const std::string& text : damaged) {
        // Without this the good key loaded above would be answered from the cache and the damaged
        // text would not be read.
        forget_cached_device_key();
        data_.write("io.kivo.app/device.key", text);
        auto loaded = load_or_create_device_key();
        ASSERT_FALSE(loaded.ok()) << text;
        EXPECT_EQ(loaded.error().message(), "The stored device key is damaged.");
        EXPECT_EQ(testing::slurp(key_file()), text);  // never replaced by a new key
    }
}

}  // namespace
}  // namespace kivo
