/*
 * Looks up a sharing-server target, its stored key and the device key, and joins them into a
 * client. account_client_for_target runs the steps in turn and stops at the first failure; the
 * other functions also serve callers that need only some of them.
 */
#include "apps/desktop/commands/account_access.hpp"

#include <fmt/format.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/secrets/device_key_store.hpp"
#include "apps/desktop/secrets/keyring.hpp"

namespace kivo::commands {

Result<AccountTarget> find_target(const Engine& engine, std::string_view id) {
    const Settings settings = engine.settings();
    for (const TargetConfig& target : settings.targets) {
        if (target.id() != id) continue;
        if (const auto* kivo = std::get_if<TargetConfig::Kivo>(&target.target))
            return AccountTarget{kivo->label, kivo->baseUrl};
        // The first target with this id decides; if it is of another kind, the search ends in the
        // same error as an unknown id.
        break;
    }
    return AppError::invalid("That Kivo server is no longer set up.");
}

Result<std::optional<SecretString>> read_target_key(std::string_view id) {
    KIVO_ASSIGN_OR_RETURN(auto stored, get_target_secret(id));
    if (!stored) return std::optional<SecretString>();
    std::optional<SecretString> key(SecretString(std::move(*stored)));
    // A moved-from string can still hold its characters, for instance in its inline buffer, so
    // what is left is wiped as well.
    wipe_string(*stored);
    return key;
}

Result<std::shared_ptr<const DeviceKey>> load_device_key() { return load_or_create_device_key(); }

std::shared_ptr<const DeviceKey> device_key_or_log() {
    auto key = load_device_key();
    if (key.ok()) return std::move(key).value();
    log_target("kivo_lib::commands")->error("device key unavailable: {}", key.error().message());
    return nullptr;
}

Result<std::shared_ptr<ServerClient>> account_client_for_target(const AppState& state, std::string_view id) {
    KIVO_ASSIGN_OR_RETURN(const AccountTarget target, find_target(*state.engine, id));
    KIVO_ASSIGN_OR_RETURN(const std::optional<SecretString> key, read_target_key(id));
    if (!key) return AppError::invalid(fmt::format("Sign in to {} first.", target.label));
    KIVO_ASSIGN_OR_RETURN(auto client, server_client_new(id, target.label, target.base_url, key->str()));
    // A device key that cannot be loaded fails the whole call here, unlike device_key_or_log,
    // which lets its caller go on with a null key.
    KIVO_ASSIGN_OR_RETURN(client->device_key, load_device_key());
    return client;
}

}  // namespace kivo::commands
