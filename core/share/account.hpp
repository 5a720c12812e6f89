// The account operations of the sharing server: signing a device in, registering, the health
// check, the account's profile and Kivo ID, its devices, theme, Discord link and clip views, and the
// status and removal of one uploaded clip. Each is one request; each blocks until the answer is
// read, so callers run them off the threads that must stay free.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/share/device_key.hpp"
#include "core/share/server_client.hpp"

namespace kivo {

struct DiscordAccount {
    std::string id;
    std::optional<std::string> username;
    std::optional<std::string> displayName;
    std::optional<std::string> avatarUrl;  // only an address of Discord's avatar images
};

// What GET /v1/me tells of the account; every member but the username is kept only when it has its
// expected form.
struct AccountProfile {
    std::string username;
    std::optional<std::uint64_t> clipCount;
    std::optional<std::uint64_t> storageBytes;
    std::optional<std::string> kivoId;
    std::optional<DiscordAccount> discord;
    std::optional<std::string> discordVisibility;
    std::optional<std::string> theme;
};

// Where Discord's avatar images live: "https://", the image host and "/" (27 bytes).
inline constexpr std::string_view kDiscordAvatarPrefix = "https://cdn.discordapp.com/";

// How long the health check may take in all.
inline constexpr std::chrono::milliseconds kHealthLimit{8000};

// The server address of a sign-in or a registration checked as those calls check it (the target
// rule, plain http only to this computer), for a caller to answer a mistyped address before it
// reads the device key (which may wait on the keyring).
Status check_account_address(std::string_view base_url);

// POST /v1/auth/device {"kivo_id"} signed by the device and without any account key; answers the
// account key the server gives this device.
Result<std::string> device_sign_in(std::string_view base_url, std::string_view kivo_id, const DeviceKey& key);
// POST /v1/auth/register {"email", "username"}, signed the same way; answers the new account key.
Result<std::string> register_account(std::string_view base_url, std::string_view username, std::string_view email,
                                     const DeviceKey& key);

// One game of the server's list.
struct ServerGame {
    std::string slug;
    std::string title;
};
// GET /v1/games from a base address, without any key.
Result<std::vector<ServerGame>> fetch_games(std::string_view base_url);
// Its body {"data": [{"slug", "title"}, ...]}, read strictly (no member twice, nothing after the
// value; other members are let be); anything else is "error decoding response body".
Result<std::vector<ServerGame>> read_games(std::string_view body);

// GET /v1/health within `limit`: true for 2xx and 503; any transport failure is false. Fails only
// when the address is refused or the client cannot be built.
Result<bool> check_health(std::string_view base_url, std::chrono::milliseconds limit = kHealthLimit);

// GET /v1/me; none when the server answers 404.
Result<std::optional<AccountProfile>> fetch_account(const ServerClient& client);
// POST /v1/me/kivo-id; the new Kivo ID.
Result<std::string> new_kivo_id(const ServerClient& client);

// GET /v1/me/devices; none when the server answers 404.
Result<std::optional<std::vector<ServerDevice>>> list_devices(const ServerClient& client);
// DELETE /v1/me/devices/{id} ("Unknown device." for an id outside the device-id form).
Status remove_device(const ServerClient& client, std::string_view device_id);
// PATCH /v1/me {"theme"}; the theme the server stored.
Result<std::string> set_theme(const ServerClient& client, std::string_view theme);
// PATCH /v1/me {"discord_visibility"}; the value the server stored.
Result<std::string> set_discord_visibility(const ServerClient& client, std::string_view visibility);
// DELETE /v1/me/discord; a 404 counts as done.
Status unlink_discord(const ServerClient& client);
// GET /v1/me/clip-views; clip id to view count, none when the server answers 404.
Result<std::optional<std::unordered_map<std::string, std::uint64_t>>> clip_views(const ServerClient& client);

// Where a clip uploaded to the server stands.
enum class ClipState { Processing, Ready, Failed };
// GET /v1/clips/{id}: "READY" with a share link is Ready, "FAILED" or a 404 is Failed, anything
// else Processing; "READY" without a share link is Invalid "The server did not return a share
// URL.". The id is put into the path as one segment ("Unknown Kivo clip." for "", "." and "..").
Result<ClipState> fetch_clip_state(const ServerClient& client, std::string_view remote_id);
// The longest title the server takes, in characters.
inline constexpr std::size_t kMaxServerTitle = 160;
// PATCH /v1/clips/{id} {"title"}: the title trimmed and cut to kMaxServerTitle characters. Nothing
// is sent for a blank title or an id that cannot be one path segment; a 404 (the clip is no longer
// on the server) counts as done.
Status push_clip_title(const ServerClient& client, std::string_view remote_id, std::string_view title);
// DELETE /v1/clips/{id}; a 404 counts as done.
Status delete_clip(const ServerClient& client, std::string_view remote_id);

// The path segment of a clip id, or Invalid "Unknown Kivo clip.".
Result<std::string> clip_path(std::string_view remote_id);

}  // namespace kivo
