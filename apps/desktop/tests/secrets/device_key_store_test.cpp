// The device key store with a real Secret Service (a private bus with gnome-keyring-daemon).
#include "apps/desktop/secrets/device_key_store.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/secrets/keyring.hpp"
#include "core/base/process.hpp"
#include "testing/env.hpp"
#include "testing/keyring_session.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

// Runs the device key store against a live keyring and pins down where a key is kept, when it is
// reused and when loading must fail. Two places can answer a load: a key cached in the process and
// the keyring entry. Tests drop the cache to imitate a new start, or keep it to show that the same
// object comes back. The keyring session is shared by the tests, so the one that stops the daemon
// has to run last.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::KeyringEnvironment);

const KeyringEntry kDeviceEntry{"io.kivo.app", "device-key"};

class DeviceKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::KeyringEnvironment::session());
        // Both the cache and the keyring entry outlive a single test, so either could hand this
        // test the key of the one before.
        forget_cached_device_key();
        ASSERT_TRUE(delete_entry_secret(kDeviceEntry).ok());
    }
    void TearDown() override { forget_cached_device_key(); }

    testing::TempDir data_{"kivo-data"};
    // Declared after data_ because its initialiser reads data_.path(), and members are built in
    // declaration order.
    testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
    testing::LogCapture log_{"kivo_lib::device_key"};
};

TEST_F(DeviceKeyStoreTest, FirstStartKeepsTheKeyInTheKeyring) {
    auto key = load_or_create_device_key();
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"info: new device key stored in the keychain"});
    EXPECT_FALSE(std::filesystem::exists(data_ / "io.kivo.app" / "device.key"));
    EXPECT_EQ(testing::keyring_lookup("io.kivo.app", "device-key"), (*key)->stored_form().str());

    // The next start loads the same key from the keyring.
    forget_cached_device_key();
    // Without this the line from the first load would still be there and the check for silence
    // below would fail.
    log_.clear();
    auto again = load_or_create_device_key();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->public_key(), (*key)->public_key());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DeviceKeyStoreTest, DamagedKeyringEntryIsAnErrorEvenBesideAGoodFile) {
    auto good = DeviceKey::generate();
    const std::string file_text = (*good)->stored_form().str();
    data_.write("io.kivo.app/device.key", file_text);
    ASSERT_TRUE(set_entry_secret(kDeviceEntry, "not-a-key").ok());
    // The second round shows that the first failure neither cached a key nor replaced the damaged
    // entry.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto key = load_or_create_device_key();
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().message(), "The stored device key is damaged.");
    }
    EXPECT_EQ(testing::slurp(data_ / "io.kivo.app" / "device.key"), file_text);
    EXPECT_EQ(get_entry_secret(kDeviceEntry)->value_or(""), "not-a-key");
}

TEST_F(DeviceKeyStoreTest, TwoCallersAtOnceGetOneKey) {
    // Result needs a starting value here; an error is used so that a thread that assigned nothing
    // fails the ok() check.
    Result<std::shared_ptr<const DeviceKey>> a = AppError::cancelled(), b = AppError::cancelled();
    std::thread first([&] { a = load_or_create_device_key(); });
    std::thread second([&] { b = load_or_create_device_key(); });
    first.join();
    second.join();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->get(), b->get());
    // One line for two calls means the key was created and stored once; a second creation would
    // log again.
    EXPECT_EQ(log_.lines().size(), 1u);
}

// Last: it stops the keyring daemon.
TEST_F(DeviceKeyStoreTest, ASecondCallNeedsNoKeyring) {
    // This call fills the cache while the keyring still runs; the later one depends on it.
    auto key = load_or_create_device_key();
    ASSERT_TRUE(key.ok());
    testing::KeyringEnvironment::session()->stop_keyring();
    log_.clear();
    auto again = load_or_create_device_key();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->get(), key->get());
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(data_ / "io.kivo.app" / "device.key"));
}

}  // namespace
}  // namespace kivo
