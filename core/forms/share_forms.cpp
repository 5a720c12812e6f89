/*
 * Builds the JSON for account state, devices, games, clip views and upload progress as nlohmann
 * values that keep insertion order, and turns each into text through dump(). Optional values pass
 * through or_null(), so their keys stay present with null. Since dump() replaces invalid UTF-8
 * instead of throwing, the functions return plain strings with no error channel.
 */
#include "core/forms/share_forms.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kivo {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
ordered_json or_null(const std::optional<T>& value) {
    // Both arms are wrapped to give the conditional one type. Presence alone decides, so a stored
    // 0 or empty string is kept and not turned into null.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json discord_json(const std::optional<DiscordAccount>& discord) {
    if (!discord) return nullptr;
    // A braced list of pairs that each begin with a string becomes an object, not an array of
    // arrays.
    return ordered_json{{"id", discord->id},
                        {"username", or_null(discord->username)},
                        {"displayName", or_null(discord->displayName)},
                        {"avatarUrl", or_null(discord->avatarUrl)}};
}

ordered_json device_json(const ServerDevice& device) {
    return ordered_json{{"id", device.id},
                        {"publicKey", device.public_key},
                        {"createdAt", or_null(device.created_at)},
                        {"lastSeenAt", or_null(device.last_seen_at)},
                        {"lastIp", or_null(device.last_ip)},
                        {"current", device.current}};
}

}  // namespace

std::string account_status_text(const AccountStatus& status) {
    ordered_json out;
    out["online"] = status.online;
    out["hasKey"] = status.has_key;
    out["keyRejected"] = status.key_rejected;
    // Null when there is no profile; every profile member below then becomes null, so the object
    // has the same keys in both cases.
    const AccountProfile* profile = status.profile ? &*status.profile : nullptr;
    out["username"] = profile ? ordered_json(profile->username) : ordered_json(nullptr);
    out["clipCount"] = profile ? or_null(profile->clipCount) : nullptr;
    out["storageBytes"] = profile ? or_null(profile->storageBytes) : nullptr;
    out["kivoId"] = profile ? or_null(profile->kivoId) : nullptr;
    out["discord"] = profile ? discord_json(profile->discord) : nullptr;
    out["discordVisibility"] = profile ? or_null(profile->discordVisibility) : nullptr;
    out["theme"] = profile ? or_null(profile->theme) : nullptr;
    out["deviceProblem"] = or_null(status.device_problem);
    return dump(out);
}

std::string server_devices_text(std::string_view this_device, const std::optional<std::vector<ServerDevice>>& devices) {
    ordered_json out;
    out["thisDevice"] = this_device;
    if (!devices) {
        out["devices"] = nullptr;
    } else {
        // Set explicitly so that an empty list gives [], distinct from the null written when no
        // list is present.
        out["devices"] = ordered_json::array();
        for (const auto& device : *devices) out["devices"].push_back(device_json(device));
    }
    return dump(out);
}

std::string games_text(const std::vector<ServerGame>& games) {
    ordered_json out = ordered_json::array();
    for (const auto& game : games) out.push_back(ordered_json{{"slug", game.slug}, {"title", game.title}});
    return dump(out);
}

std::string clip_views_text(const std::optional<std::unordered_map<std::string, std::uint64_t>>& views) {
    ordered_json out = ordered_json::object();
    if (views) {
        // The map's iteration order is unspecified, so the entries are copied and sorted by id to
        // make equal maps give equal text: {b: 2, a: 5} becomes {"a":5,"b":2}. An absent map gives
        // {}, just like an empty one.
        std::vector<std::pair<std::string, std::uint64_t>> sorted(views->begin(), views->end());
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [id, count] : sorted) out[id] = count;
    }
    return dump(out);
}

std::string upload_progress_text(std::string_view id, std::string_view target_id, std::uint64_t uploaded,
                                 std::uint64_t total) {
    ordered_json out;
    out["id"] = id;
    out["targetId"] = target_id;
    out["uploadedBytes"] = uploaded;
    out["totalBytes"] = total;
    return dump(out);
}

// Wrapping the text in a JSON value makes dump() add the quotes and escapes.
std::string text_json(std::string_view text) { return dump(ordered_json(text)); }

}  // namespace kivo
