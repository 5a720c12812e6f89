// Secrets in the desktop keyring (the freedesktop Secret Service, through libsecret).
//
// Every entry is found by two attributes, "service" and "user", in the default collection; the
// same schema reads entries that other tools stored (its name is not matched). These calls talk
// to the keyring over the session bus and block: run them on a worker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kivo {

// The application's own keyring service.
inline constexpr std::string_view kKeyringService = "io.kivo.app";

// One keyring entry, named by its service and user.
struct KeyringEntry {
    std::string service;
    std::string user;
};

// What the keyring answered: a failure carries the keyring's own description (never a secret).
struct KeyringFailure {
    std::string description;
};

// Low-level access with the keyring's own failure text. A missing entry is no failure: reading
// answers none, deleting succeeds.
struct KeyringRead {
    std::optional<std::string> secret;      // set when the entry holds one
    std::optional<KeyringFailure> failure;  // set when the keyring could not be read
};
KeyringRead keyring_read(const KeyringEntry& entry);
std::optional<KeyringFailure> keyring_store(const KeyringEntry& entry, std::string_view secret, std::string_view label);
std::optional<KeyringFailure> keyring_delete(const KeyringEntry& entry);

// The entry of an upload target under `service`: user "target:{id}" with the id trimmed.
// Invalid "Missing upload target id." for an id that is empty after trimming.
Result<KeyringEntry> keyring_entry_for_target(std::string_view service, std::string_view target_id);

// The target's secret under the application's service, exactly as stored; none when no entry
// exists. Invalid "Keychain error: {}" for any other keyring failure.
Result<std::optional<std::string>> get_target_secret(std::string_view target_id);

// Stores the trimmed secret, replacing an earlier one. An empty secret ("The secret is empty.")
// is refused before the id is looked at.
Status set_target_secret(std::string_view target_id, std::string_view secret);

// Removes the target's entry; a missing entry counts as removed.
Status delete_target_secret(std::string_view target_id);

// The same operations on any entry (the start-up migration opens entries of another service),
// with the keyring's failures as Invalid "Keychain error: {}".
Result<std::optional<std::string>> get_entry_secret(const KeyringEntry& entry);
Status set_entry_secret(const KeyringEntry& entry, std::string_view secret);
Status delete_entry_secret(const KeyringEntry& entry);

}  // namespace kivo
