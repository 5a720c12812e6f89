// The JSON forms in which the page receives the sharing server's account records (the account
// commands' answers) and the progress of an upload (the "plova://upload-progress" event). Compact;
// members in fixed order; absent optional values as null. Text that is not UTF-8 is replaced, so
// none of them can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/share/account.hpp"
#include "core/share/server_client.hpp"

namespace kivo {

// What the account's status command found.
struct AccountStatus {
    bool online = false;
    bool has_key = false;
    bool key_rejected = false;                  // the server refused the key (401)
    std::optional<AccountProfile> profile;      // when the account was read
    std::optional<std::string> device_problem;  // this computer's key could not be used
};
// {online, hasKey, keyRejected, username, clipCount, storageBytes, kivoId, discord,
// discordVisibility, theme, deviceProblem}; discord as {id, username, displayName, avatarUrl}.
std::string account_status_text(const AccountStatus& status);

// {thisDevice, devices}: devices null when the server has no device list, else
// [{id, publicKey, createdAt, lastSeenAt, lastIp, current}, ...].
std::string server_devices_text(std::string_view this_device, const std::optional<std::vector<ServerDevice>>& devices);

// [{slug, title}, ...] in the server's order.
std::string games_text(const std::vector<ServerGame>& games);

// {clip id: views, ...} in the order of the ids; {} when the server keeps no counts.
std::string clip_views_text(const std::optional<std::unordered_map<std::string, std::uint64_t>>& views);

// {id, targetId, uploadedBytes, totalBytes}.
std::string upload_progress_text(std::string_view id, std::string_view target_id, std::uint64_t uploaded,
                                 std::uint64_t total);

// A text as a JSON string.
std::string text_json(std::string_view text);

}  // namespace kivo
