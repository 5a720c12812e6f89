// The steps every command shares before it talks to a sharing-server target: the target in the
// current settings, its key in the keyring, this computer's device key and the client built from
// them. Everything here but `find_target` blocks (keyring over D-Bus, the device-key file), so
// callers run it as a job on the runtime's blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/app/app_state.hpp"
#include "core/base/result.hpp"
#include "core/share/device_key.hpp"
#include "core/share/secret.hpp"
#include "core/share/server_client.hpp"

namespace kivo::commands {

struct AccountTarget {
    std::string label;
    std::string base_url;
};

// The sharing-server target whose id equals `id` byte for byte in a copy of the settings; an S3
// target or no target is Invalid "That Kivo server is no longer set up.".
Result<AccountTarget> find_target(const Engine& engine, std::string_view id);

// The target's stored secret (the id trimmed), none when there is none.
Result<std::optional<SecretString>> read_target_key(std::string_view id);

// The process's device key, loaded or made on first use.
Result<std::shared_ptr<const DeviceKey>> load_device_key();

// The device key, or none after logging "device key unavailable: {}".
std::shared_ptr<const DeviceKey> device_key_or_log();

// The client of an account target, always holding the device key: the target, its key ("Sign in
// to {label} first." when none is stored), the client's own checks, then the device key.
Result<std::shared_ptr<ServerClient>> account_client_for_target(const AppState& state, std::string_view id);

}  // namespace kivo::commands
