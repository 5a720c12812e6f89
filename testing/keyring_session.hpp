// A real Secret Service for one test program: a private session bus and an unlocked
// gnome-keyring-daemon on it, with its keyrings in a temporary home folder.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/base/result.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::testing {

class KeyringSession {
public:
    // Starts the bus and the keyring and points DBUS_SESSION_BUS_ADDRESS of this process at the
    // bus. On failure answers null and puts the reason into `error`.
    static std::unique_ptr<KeyringSession> start(std::string& error);
    ~KeyringSession();

    const std::string& bus_address() const { return address_; }
    // Ends the keyring daemon (the bus stays): later keyring calls fail.
    void stop_keyring();

private:
    KeyringSession() = default;

    std::unique_ptr<TempDir> home_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> keyring_;
    std::string address_;
};

// One keyring session for a whole test program, as a gtest environment:
//   const auto* const env = ::testing::AddGlobalTestEnvironment(new kivo::testing::KeyringEnvironment);
// Tests reach it through KeyringEnvironment::session(): null when it could not start (SetUp then
// fails the program's tests with the reason).
class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    static KeyringSession* session();

private:
    std::unique_ptr<KeyringSession> session_;
};

// Another client of the Secret Service (secret-tool), for what the program must find or leave:
// the secret under the attributes service=<service> and user=<user>, "<not found>" when there is none.
std::string keyring_lookup(const std::string& service, const std::string& user);
// Stores a secret there under the given label; an error when secret-tool could not store it.
Status keyring_store(const std::string& service, const std::string& user, const std::string& secret,
                     const std::string& label = "stored elsewhere");
// Removes the entry, if any.
void keyring_clear(const std::string& service, const std::string& user);

}  // namespace kivo::testing
