// The account on a sharing server: signing this computer in, registering, the games list, the
// account's status and Kivo ID, its devices, theme, Discord link and clip views. Every exchange
// runs as one job on the blocking pool, together with the keyring and device-key reads before it.
#include <algorithm>

#include <fmt/format.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/account_access.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "core/share/account.hpp"

namespace kivo::commands {

namespace {

using ordered_json = nlohmann::ordered_json;

JsonResult<std::string> dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonResult<std::string> write_text(const std::string& text) { return dump(ordered_json(text)); }

template <class T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The body of the games list: {"data": [{"slug", "title"}, ...]}, read strictly (no member twice,
// nothing after the value).
Result<ordered_json> read_games(const std::string& body) {
    const AppError bad = AppError::http(std::string(kHttpDecodeError));
    std::vector<std::vector<std::string>> keys_seen;
    bool repeated = false;
    const auto track = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start)
            keys_seen.emplace_back();
        else if (event == Event::object_end && !keys_seen.empty())
            keys_seen.pop_back();
        else if (event == Event::key && !keys_seen.empty()) {
            auto& seen = keys_seen.back();
            const std::string key = parsed.get<std::string>();
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = true;
            seen.push_back(key);
        }
        return true;
    };
    const nlohmann::json value = nlohmann::json::parse(body, track, false);
    if (value.is_discarded() || repeated || !value.is_object()) return bad;
    auto data = value.find("data");
    if (data == value.end() || !data->is_array()) return bad;
    ordered_json games = ordered_json::array();
    for (const auto& element : *data) {
        if (!element.is_object()) return bad;
        auto slug = element.find("slug");
        auto title = element.find("title");
        if (slug == element.end() || !slug->is_string() || title == element.end() || !title->is_string()) return bad;
        games.push_back(ordered_json{{"slug", slug->get<std::string>()}, {"title", title->get<std::string>()}});
    }
    return games;
}

Result<ordered_json> fetch_games(const std::string& base_url) {
    KIVO_ASSIGN_OR_RETURN(auto http, build_http_client());
    KIVO_ASSIGN_OR_RETURN(const std::string address, join_api_url(base_url, "/v1/games"));
    HttpRequest request;
    request.url = address;
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, http->send(request));
    KIVO_TRY(check_response_status(response));
    return read_games(response.body);
}

ordered_json discord_json(const std::optional<DiscordAccount>& discord) {
    if (!discord) return nullptr;
    return ordered_json{{"id", discord->id},
                        {"username", or_null(discord->username)},
                        {"displayName", or_null(discord->displayName)},
                        {"avatarUrl", or_null(discord->avatarUrl)}};
}

Result<ordered_json> account_status(const AppState& state, const std::string& target_id) {
    KIVO_ASSIGN_OR_RETURN(const AccountTarget target, find_target(*state.engine, target_id));
    KIVO_ASSIGN_OR_RETURN(const std::optional<SecretString> key, read_target_key(target_id));
    KIVO_ASSIGN_OR_RETURN(const bool online, check_health(target.base_url));

    ordered_json status;
    status["online"] = online;
    status["hasKey"] = key.has_value();
    status["keyRejected"] = false;
    for (const char* member :
         {"username", "clipCount", "storageBytes", "kivoId", "discord", "discordVisibility", "theme", "deviceProblem"})
        status[member] = nullptr;
    if (!key || !online) return status;

    KIVO_ASSIGN_OR_RETURN(auto client, server_client_new(target_id, target.label, target.base_url, key->str()));
    client->device_key = device_key_or_log();
    auto account = fetch_account(*client);
    if (account.ok()) {
        if (const auto& profile = *account) {
            status["username"] = profile->username;
            status["clipCount"] = or_null(profile->clipCount);
            status["storageBytes"] = or_null(profile->storageBytes);
            status["kivoId"] = or_null(profile->kivoId);
            status["discord"] = discord_json(profile->discord);
            status["discordVisibility"] = or_null(profile->discordVisibility);
            status["theme"] = or_null(profile->theme);
        }
        return status;
    }
    const AppError& error = account.error();
    if (error.kind() == AppError::Kind::Api && error.status() == 401) {
        status["keyRejected"] = true;
    } else if (error.kind() == AppError::Kind::Device) {
        status["deviceProblem"] = error.message();
    } else {
        log_target("kivo_lib::commands")->warn("kivo account check failed: {}", error.message());
    }
    return status;
}

ordered_json device_json(const ServerDevice& device) {
    return ordered_json{{"id", device.id},
                        {"publicKey", device.public_key},
                        {"createdAt", or_null(device.created_at)},
                        {"lastSeenAt", or_null(device.last_seen_at)},
                        {"lastIp", or_null(device.last_ip)},
                        {"current", device.current}};
}

// An account command of the required form: the client, then `work` with it, on the blocking pool.
template <class T, class Work, class Write>
void with_account_client(Invocation& call, const std::shared_ptr<AppState>& state, std::string target_id, Work work,
                         Write write) {
    run_job<T>(
        call,
        [state, target_id = std::move(target_id), work = std::move(work)]() -> Result<T> {
            KIVO_ASSIGN_OR_RETURN(auto client, account_client_for_target(*state, target_id));
            return work(*client);
        },
        std::move(write));
}

}  // namespace

void kivo_device_sign_in(Invocation& call) {
    const Args args(call);
    KIVO_ARG(base_url, args.required<std::string>("baseUrl"));
    KIVO_ARG(kivo_id, args.required<std::string>("kivoId"));
    run_job<std::string>(
        call,
        [base_url = std::move(base_url), kivo_id = std::move(kivo_id)]() -> Result<std::string> {
            // The typed address first: the device key may wait on the keyring (a prompt).
            KIVO_TRY(check_account_address(base_url));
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
            KIVO_TRY(check_account_address(base_url));
            KIVO_ASSIGN_OR_RETURN(auto key, load_device_key());
            return register_account(base_url, username, email, *key);
        },
        write_text);
}

void fennowick_games(Invocation& call) {
    const Args args(call);
    KIVO_ARG(base_url, args.required<std::string>("baseUrl"));
    run_job<ordered_json>(
        call, [base_url = std::move(base_url)] { return fetch_games(base_url); }, dump);
}

void kivo_status(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    run_job<ordered_json>(
        call, [state, target_id = std::move(target_id)] { return account_status(*state, target_id); }, dump);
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
    with_account_client<ordered_json>(
        call, state, std::move(target_id),
        [](const ServerClient& client) -> Result<ordered_json> {
            std::string this_device;
            {
                KIVO_ASSIGN_OR_RETURN(auto key, load_device_key());
                this_device = key->public_key_text();
            }
            KIVO_ASSIGN_OR_RETURN(const auto devices, list_devices(client));
            ordered_json answer;
            answer["thisDevice"] = this_device;
            if (!devices) {
                answer["devices"] = nullptr;
            } else {
                answer["devices"] = ordered_json::array();
                for (const auto& device : *devices) answer["devices"].push_back(device_json(device));
            }
            return answer;
        },
        dump);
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
    with_account_client<ordered_json>(
        call, state, std::move(target_id),
        [](const ServerClient& client) -> Result<ordered_json> {
            KIVO_ASSIGN_OR_RETURN(const auto views, clip_views(client));
            ordered_json answer = ordered_json::object();
            if (views)
                for (const auto& [id, count] : *views) answer[id] = count;
            return answer;
        },
        dump);
}

}  // namespace kivo::commands
