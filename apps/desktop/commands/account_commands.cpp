// The account on a sharing server: signing this computer in, registering, the games list, the
// account's status and Kivo ID, its devices, theme, Discord link and clip views. Every exchange
// runs as one job on the blocking pool, together with the keyring and device-key reads before it.
#include <fmt/format.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/account_access.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/forms/share_forms.hpp"
#include "core/share/account.hpp"

namespace kivo::commands {

namespace {

// Encodes a plain text result through text_json. kivo_devices and kivo_clip_views hand their text
// on unchanged instead, because their jobs have already built the answer.
JsonResult<std::string> write_text(const std::string& text) { return text_json(text); }

// Gathers what can be learnt about a target, step by step. An unknown target, an unreadable
// keyring or a failed health check is an error of the whole command; once the client is built, a
// failed account request only shapes the status.
Result<AccountStatus> account_status(const AppState& state, const std::string& target_id) {
    KIVO_ASSIGN_OR_RETURN(const AccountTarget target, find_target(*state.engine, target_id));
    KIVO_ASSIGN_OR_RETURN(const std::optional<SecretString> key, read_target_key(target_id));
    // Asked even when no key is stored, so the status can tell whether the server is online before
    // the user has signed in.
    KIVO_ASSIGN_OR_RETURN(const bool online, check_health(target.base_url));

    AccountStatus status;
    status.online = online;
    status.has_key = key.has_value();
    // The account request needs both a key and a server that answers; without either, the profile
    // stays unset and `has_key` and `online` say why.
    if (!key || !online) return status;

    KIVO_ASSIGN_OR_RETURN(auto client, server_client_new(target_id, target.label, target.base_url, key->str()));
    // The key may be null here, with the reason logged. The request is still made, so the result
    // comes from fetch_account rather than from the key's loading.
    client->device_key = device_key_or_log();
    auto account = fetch_account(*client);
    if (account.ok()) {
        status.profile = std::move(account).value();
        return status;
    }
    const AppError& error = account.error();
    // Only a 401 from the server marks the stored key as rejected. Another API status, such as
    // 500, says nothing about the key and falls to the log below.
    if (error.kind() == AppError::Kind::Api && error.status() == 401) {
        status.key_rejected = true;
    } else if (error.kind() == AppError::Kind::Device) {
        // A device-key failure is reported apart from a rejected key, with its message passed on
        // in the status.
        status.device_problem = error.message();
    } else {
        // Other failures are only logged: the status then shows a key and an online server but no
        // profile, and neither problem field is set here.
        log_target("kivo_lib::commands")->warn("kivo account check failed: {}", error.message());
    }
    return status;
}

// An account command of the required form: the client, then `work` with it, on the blocking pool.
template <class T, class Work, class Write>
void with_account_client(Invocation& call, const std::shared_ptr<AppState>& state, std::string target_id, Work work,
                         Write write) {
    // The job owns all it needs: the shared pointer keeps AppState alive until the work is done,
    // even if the command's own reference is gone by then. The lambda is not mutable, so `work`
    // must be callable as const.
    run_job<T>(
        call,
        [state, target_id = std::move(target_id), work = std::move(work)]() -> Result<T> {
            // Built inside the job because reading the keyring and the device key blocks. `work`
            // gets a reference that is good only during its call, so it must not keep it.
            KIVO_ASSIGN_OR_RETURN(auto client, account_client_for_target(*state, target_id));
            return work(*client);
        },
        std::move(write));
}

}  // namespace

// Needs neither AppState nor a target id, as it works from a typed address alone. The text from
// device_sign_in becomes the command's answer.
void kivo_device_sign_in(Invocation& call) {
    const Args args(call);
    KIVO_ARG(base_url, args.required<std::string>("baseUrl"));
    KIVO_ARG(kivo_id, args.required<std::string>("kivoId"));
    run_job<std::string>(
        call,
        [base_url = std::move(base_url), kivo_id = std::move(kivo_id)]() -> Result<std::string> {
            // The typed address first: the device key may wait on the keyring (a prompt).
            KIVO_TRY(check_account_address(base_url));
            // A failure here ends the job before any sign-in is attempted.
            KIVO_ASSIGN_OR_RETURN(auto key, load_device_key());
            return device_sign_in(base_url, kivo_id, *key);
        },
        write_text);
}

void fennowick_register(Invocation& call) {
    const Args args(call);
    KIVO_ARG(base_url, args.required<std::string>("baseUrl"));
    KIVO_ARG(username, args.required<std::string>("username"));
    KIVO_ARG(email, args.required<std::string>("email"));
    run_job<std::string>(
        call,
        [base_url = std::move(base_url), username = std::move(username),
         email = std::move(email)]() -> Result<std::string> {
            // The same order as in kivo_device_sign_in: an unacceptable address is refused before
            // a device key is loaded or, on first use, made.
            KIVO_TRY(check_account_address(base_url));
            KIVO_ASSIGN_OR_RETURN(auto key, load_device_key());
            return register_account(base_url, username, email, *key);
        },
        write_text);
}

void fennowick_games(Invocation& call) {
    const Args args(call);
    KIVO_ARG(base_url, args.required<std::string>("baseUrl"));
    // Reads no stored key and no device key, so the list can be fetched from an address that has
    // no target yet.
    run_job<std::vector<ServerGame>>(
        call, [base_url = std::move(base_url)] { return fetch_games(base_url); },
        [](const std::vector<ServerGame>& games) -> JsonResult<std::string> { return games_text(games); });
}

void kivo_status(Invocation& call) {
    // Without a state the command ends before its arguments are read; the other commands that take
    // a target id begin the same way.
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    // Goes to account_status directly instead of through with_account_client, which would turn a
    // missing key into an error; here that is an ordinary answer with `has_key` false.
    run_job<AccountStatus>(
        call, [state, target_id = std::move(target_id)] { return account_status(*state, target_id); },
        [](const AccountStatus& status) -> JsonResult<std::string> { return account_status_text(status); });
}

void kivo_new_id(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    with_account_client<std::string>(
        call, state, std::move(target_id), [](const ServerClient& client) { return new_kivo_id(client); }, write_text);
}

void kivo_devices(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    with_account_client<std::string>(
        call, state, std::move(target_id),
        [](const ServerClient& client) -> Result<std::string> {
            std::string this_device;
            {
                // Only the public key's text leaves this block, so this reference to the device
                // key is dropped before the list is requested.
                KIVO_ASSIGN_OR_RETURN(auto key, load_device_key());
                this_device = key->public_key_text();
            }
            KIVO_ASSIGN_OR_RETURN(const auto devices, list_devices(client));
            // The answer is put together inside the job from this computer's key text and the
            // server's list, so the writer has nothing left to convert.
            return server_devices_text(this_device, devices);
        },
        [](const std::string& text) -> JsonResult<std::string> { return text; });
}

void kivo_remove_device(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    KIVO_ARG(device_id, args.required<std::string>("deviceId"));
    with_account_client<Nothing>(
        call, state, std::move(target_id),
        [device_id = std::move(device_id)](const ServerClient& client) -> Result<Nothing> {
            // A failure leaves the job as the command's error. Success carries no data, so Nothing
            // stands for it and write_null writes the answer.
            KIVO_TRY(remove_device(client, device_id));
            return Nothing{};
        },
        write_null);
}

void kivo_set_theme(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    KIVO_ARG(theme, args.required<std::string>("theme"));
    // The theme goes to set_theme as the page sent it, with no check of its value here; the text
    // that call returns is the answer.
    with_account_client<std::string>(
        call, state, std::move(target_id),
        [theme = std::move(theme)](const ServerClient& client) { return set_theme(client, theme); }, write_text);
}

void kivo_set_discord_visibility(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    KIVO_ARG(visibility, args.required<std::string>("visibility"));
    with_account_client<std::string>(
        call, state, std::move(target_id),
        [visibility = std::move(visibility)](const ServerClient& client) {
            // As with the theme, the value is not checked here before it is passed on.
            return set_discord_visibility(client, visibility);
        },
        write_text);
}

void kivo_unlink_discord(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    with_account_client<Nothing>(
        call, state, std::move(target_id),
        [](const ServerClient& client) -> Result<Nothing> {
            // No device or account is named: the target's client alone decides whose link is
            // removed.
            KIVO_TRY(unlink_discord(client));
            return Nothing{};
        },
        write_null);
}

void kivo_clip_views(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    with_account_client<std::string>(
        call, state, std::move(target_id),
        [](const ServerClient& client) -> Result<std::string> {
            // A failed request returns here, so clip_views_text only ever sees a complete result.
            KIVO_ASSIGN_OR_RETURN(const auto views, clip_views(client));
            return clip_views_text(views);
        },
        [](const std::string& text) -> JsonResult<std::string> { return text; });
}

}  // namespace kivo::commands
