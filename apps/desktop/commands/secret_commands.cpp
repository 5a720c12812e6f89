// The secrets of upload targets in the keyring: store, ask whether one is stored, delete. The page
// never reads a secret back.
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/secrets/keyring.hpp"
#include "core/share/secret.hpp"

namespace kivo::commands {

namespace {

// Overwrites the secret in the call's own copy of the arguments once it has been taken out.
void wipe_secret_argument(Invocation& call) {
    auto* json = std::get_if<nlohmann::json>(&call.payload);
    if (!json || !json->is_object()) return;
    auto secret = json->find("secret");
    if (secret != json->end() && secret->is_string()) wipe_string(secret->get_ref<std::string&>());
}

JsonResult<std::string> write_bool(const bool& value) { return std::string(value ? "true" : "false"); }

}  // namespace

void target_set_secret(Invocation& call) {
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    KIVO_ARG(secret_text, args.required<std::string>("secret"));
    auto secret = std::make_shared<SecretString>(std::move(secret_text));
    wipe_string(secret_text);
    wipe_secret_argument(call);
    run_job<Nothing>(
        call,
        [target_id = std::move(target_id), secret]() -> Result<Nothing> {
            KIVO_TRY(set_target_secret(target_id, secret->str()));
            return Nothing{};
        },
        write_null);
}

void target_has_secret(Invocation& call) {
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    run_job<bool>(
        call,
        [target_id = std::move(target_id)]() -> Result<bool> {
            KIVO_ASSIGN_OR_RETURN(auto stored, get_target_secret(target_id));
            if (!stored) return false;
            wipe_string(*stored);
            return true;
        },
        write_bool);
}

void target_clear_secret(Invocation& call) {
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    run_job<Nothing>(
        call,
        [target_id = std::move(target_id)]() -> Result<Nothing> {
            KIVO_TRY(delete_target_secret(target_id));
            return Nothing{};
        },
        write_null);
}

}  // namespace kivo::commands
