/*
 * Carries the account and clip calls to the sharing server and turns its JSON answers into
 * records. Calls that take a ServerClient are signed and sent through send_account, except the
 * title update, which needs its own response setting; checked_json then tests the status and
 * parses the body where an answer is needed. Sign-in and registration have no account key yet and
 * go through device_post, while the game list and the health check are sent unsigned. Several
 * calls give status 404 a meaning of their own, so they must look at it before the general status
 * check. No state is kept between calls.
 */
#include "core/share/account.hpp"

#include <fmt/format.h>

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/share/server_client_internal.hpp"

namespace kivo {

namespace {

// Builds the request of `signed_json_request` and sends it once.
Result<HttpResponse> send_account(const ServerClient& client, std::string_view method, std::string_view path,
                                  const std::optional<nlohmann::json>& body = std::nullopt) {
    // A request that cannot be built returns its error here and nothing is sent. A failure status
    // from the server is still a successful result at this level; the callers judge it.
    KIVO_ASSIGN_OR_RETURN(HttpRequest request, signed_json_request(client, method, path, body));
    return client.http->send(request);
}

// The general status check, then the body as JSON.
Result<nlohmann::json> checked_json(const HttpResponse& response) {
    // The status is judged before the body, so a failed call reports its status and not a parsing
    // error from an error page that is no JSON.
    KIVO_TRY(check_response_status(response));
    return response_json(response);
}

// A POST of a JSON body from a base address, signed by the device, without an account key.
Result<std::string> device_post(std::string_view base_url, std::string_view path, const nlohmann::json& body,
                                const DeviceKey& key, std::optional<std::string_view> missing_message) {
    KIVO_ASSIGN_OR_RETURN(const std::string address, join_api_url(base_url, path));
    // The parsed form is used twice, as the address sent and as the input of the signature, so
    // both describe the same URL.
    UrlParse url = parse_url(address);
    if (!url.ok()) return AppError::invalid("The Kivo server address is not a valid URL.");
    std::string bytes;
    {
        // The writer fills the byte string and ends its life with this block, before the bytes are
        // measured, signed and sent.
        JsonWriter writer(bytes);
        writer.value(body);
        if (!writer.ok()) return json_error_to_app_error(writer.status().error());
    }
    KIVO_ASSIGN_OR_RETURN(auto http, build_http_client());
    HttpRequest request;
    request.method = "POST";
    request.url = url.url->href();
    request.header("Content-Type", "application/json");
    request.body_length = bytes.size();
    request.body = std::make_shared<BytesBody>(bytes);
    // Method, URL and body bytes go into this call, so they must be final by now. Changing one
    // afterwards would leave a signature made for a different request.
    sign_request(request, &key, "POST", *url.url, bytes);
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, http->send(request));
    // A caller that passes a message explains a missing route in its own words. Registration
    // passes none, so its 404 falls through to the general check.
    if (missing_message && response.status == 404) return AppError::invalid(std::string(*missing_message));
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, checked_json(response));
    // The key stands at the top level of the answer, unlike the account fields further down, which
    // are read from inside "data".
    auto api_key = text_at(answer, {"api_key"});
    if (!api_key) return AppError::invalid("The server's response did not contain a Kivo key.");
    return std::move(*api_key);
}

std::optional<DiscordAccount> read_discord(const nlohmann::json& data) {
    // The id decides whether there is a linked account at all. The other fields may each be
    // missing without losing the record.
    auto id = text_at(data, {"discord", "id"});
    if (!id) return std::nullopt;
    DiscordAccount discord;
    discord.id = std::move(*id);
    discord.username = text_at(data, {"discord", "username"});
    discord.displayName = text_at(data, {"discord", "display_name"});
    auto avatar = text_at(data, {"discord", "avatar_url"});
    // An avatar address is kept only when it begins with the expected prefix. Any other address is
    // dropped and the account is returned without a picture.
    if (avatar && avatar->size() >= kDiscordAvatarPrefix.size() && avatar->starts_with(kDiscordAvatarPrefix))
        discord.avatarUrl = std::move(avatar);
    return discord;
}

// 1 to 16 bytes, each a lower-case letter a to z.
bool valid_theme_name(std::string_view theme) {
    if (theme.empty() || theme.size() > 16) return false;
    // Compares single bytes, so "dark" passes while "Dark", "dark2" and each byte of a non-ASCII
    // letter fail.
    for (char c : theme)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// At least one character, each a hexadecimal digit or "-".
bool valid_device_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A JSON integer from 0 to 2^64 - 1 (no fraction, no exponent, not negative).
std::optional<std::uint64_t> json_count(const nlohmann::json& value) {
    // The JSON library keeps unsigned and signed integers as separate kinds, so both are tried. 7
    // is accepted from either, -1 fails the sign test, and 7.0 is a floating-point number and
    // gives no value.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

}  // namespace

Status check_account_address(std::string_view base_url) {
    // Joining with an empty path serves as the test. The resulting address is thrown away and only
    // the error of a failed join reaches the caller.
    KIVO_ASSIGN_OR_RETURN(const std::string address, join_api_url(base_url, ""));
    (void)address;
    return {};
}

Result<std::string> device_sign_in(std::string_view base_url, std::string_view kivo_id, const DeviceKey& key) {
    // The inner braces make a key and value pair, hence an object. With one level less the JSON
    // library would build an array of two strings. Blanks around a typed or pasted id are removed
    // first.
    const nlohmann::json body = {{"kivo_id", std::string(trim_unicode(kivo_id))}};
    return device_post(base_url, "/v1/auth/device", body, key,
                       "This Kivo server cannot add devices with a Kivo ID yet.");
}

Result<std::string> register_account(std::string_view base_url, std::string_view username, std::string_view email,
                                     const DeviceKey& key) {
    const nlohmann::json body = {{"email", std::string(trim_unicode(email))},
                                 {"username", std::string(trim_unicode(username))}};
    // No message for 404 is given, so a server without this route answers with the general status
    // error.
    return device_post(base_url, "/v1/auth/register", body, key, std::nullopt);
}

Result<std::vector<ServerGame>> read_games(std::string_view body) {
    auto games = read_json_document(body, [](JsonReader& reader) -> JsonResult<std::vector<ServerGame>> {
        std::vector<ServerGame> out;
        const auto read_game = [&](JsonReader& element) -> JsonStatus {
            // The element is added first and filled in place through this reference, which holds
            // only until the next one is added. A game that fails half-way stays in the list, but
            // the error then discards the whole list.
            ServerGame& game = out.emplace_back();
            const JsonField fields[] = {
                json_field(
                    "slug", [&](auto& s) { return assign(read_json_string(s), game.slug); }, true),
                json_field(
                    "title", [&](auto& s) { return assign(read_json_string(s), game.title); }, true),
            };
            return read_json_record(element, {"struct Game", {}, false}, fields);
        };
        const JsonField fields[] = {
            JsonField{"data", [&](JsonReader& s) { return read_json_list(s, read_game); }, nullptr, true},
        };
        // Must come before the return: it leaves the lambda with the reader's error, so a partly
        // read list never counts as a result.
        KIVO_JSON_TRY(read_json_record(reader, {"struct Games", {}, false}, fields));
        return out;
    });
    // The exact position and reason of the JSON error are dropped here; the caller gets one fixed
    // decoding message as an Http error.
    if (!games.ok()) return AppError::http(std::string(kHttpDecodeError));
    return std::move(games).value();
}

// Needs no account: the client is built for this one call and the request carries no signature.
// The status is tested before the body is read, as in checked_json.
Result<std::vector<ServerGame>> fetch_games(std::string_view base_url) {
    KIVO_ASSIGN_OR_RETURN(auto http, build_http_client());
    KIVO_ASSIGN_OR_RETURN(const std::string address, join_api_url(base_url, "/v1/games"));
    HttpRequest request;
    request.url = address;
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, http->send(request));
    KIVO_TRY(check_response_status(response));
    return read_games(response.body);
}

Result<bool> check_health(std::string_view base_url, std::chrono::milliseconds limit) {
    KIVO_ASSIGN_OR_RETURN(auto http, build_http_client());
    http->total_limit = limit;
    // The connect limit is in whole seconds and the cast cuts off the rest, so 999 ms are added to
    // round up. A limit of 500 ms gives 1499 and so 1 second, where a plain cast would give 0;
    // 1500 ms gives 2 seconds.
    http->connect_limit = std::chrono::duration_cast<std::chrono::seconds>(limit + std::chrono::milliseconds(999));
    KIVO_ASSIGN_OR_RETURN(const std::string address, join_api_url(base_url, "/v1/health"));
    HttpRequest request;
    request.url = address;
    request.response_body = ResponseBody::Discard;
    auto response = http->send(request);
    // A request that gets no answer is the result false, not an error. Errors are left for a
    // client that cannot be built or an address that cannot be joined.
    if (!response.ok()) return false;
    // 503 counts as healthy along with the 2xx range, as it still shows that a server answered.
    // Other statuses, such as 404 or 500, give false.
    return (response->status >= 200 && response->status <= 299) || response->status == 503;
}

Result<std::optional<AccountProfile>> fetch_account(const ServerClient& client) {
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, send_account(client, "GET", "/v1/me"));
    // Success without a profile, which callers must tell apart from an error.
    if (response.status == 404) return std::optional<AccountProfile>();
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, checked_json(response));
    auto username = text_at(answer, {"data", "username"});
    // The name is the one field the profile cannot do without. The fields read below stay unset
    // when they are missing or unusable.
    if (!username) return AppError::invalid("The server's answer did not name the account.");
    // The answer is const, and operator[] on a const JSON object requires the key to exist. The
    // name found under "data" above proves that it does, so this line must stay after that test.
    const nlohmann::json& data = answer["data"];
    AccountProfile profile;
    profile.username = std::move(*username);
    // A negative or fractional count leaves the field without a value instead of 0, so "unknown"
    // and "no clips" stay distinct.
    if (const auto* count = member_at(data, {"clip_count"})) profile.clipCount = json_count(*count);
    if (const auto* bytes = member_at(data, {"storage_bytes"})) profile.storageBytes = json_count(*bytes);
    profile.kivoId = text_at(data, {"kivo_id"});
    profile.discord = read_discord(data);
    if (auto visibility = text_at(data, {"discord_visibility"}))
        if (auto name = discord_visibility_name(*visibility)) profile.discordVisibility = std::string(*name);
    if (auto theme = text_at(data, {"theme"}); theme && valid_theme_name(*theme)) profile.theme = std::move(theme);
    return std::optional<AccountProfile>(std::move(profile));
}

Result<std::string> new_kivo_id(const ServerClient& client) {
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, send_account(client, "POST", "/v1/me/kivo-id"));
    if (response.status == 404) return AppError::invalid("This Kivo server does not have Kivo IDs yet.");
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, checked_json(response));
    auto id = text_at(answer, {"data", "kivo_id"});
    if (!id) return AppError::invalid("The server did not return a Kivo ID.");
    return std::move(*id);
}

// There are three outcomes besides errors: no value when the server answers 404, an empty list
// when "data" is missing or is no array, and otherwise the devices read from it.
Result<std::optional<std::vector<ServerDevice>>> list_devices(const ServerClient& client) {
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, send_account(client, "GET", "/v1/me/devices"));
    if (response.status == 404) return std::optional<std::vector<ServerDevice>>();
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, checked_json(response));
    const nlohmann::json* data = member_at(answer, {"data"});
    if (!data || !data->is_array()) return std::optional<std::vector<ServerDevice>>(std::vector<ServerDevice>());
    return std::optional<std::vector<ServerDevice>>(read_server_devices(*data));
}

Status remove_device(const ServerClient& client, std::string_view device_id) {
    // The id is put into the path below as it is, without encoding. Allowing only hexadecimal
    // digits and "-" keeps characters such as "/" and "?" from changing which address is called.
    if (!valid_device_id(device_id)) return AppError::invalid("Unknown device.");
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response,
                          send_account(client, "DELETE", "/v1/me/devices/" + std::string(device_id)));
    return check_response_status(response);
}

Result<std::string> set_theme(const ServerClient& client, std::string_view theme) {
    // Refused before any request is made. The same rule is applied to the server's answer below,
    // so both directions accept the same names.
    if (!valid_theme_name(theme)) return AppError::invalid("Unknown theme.");
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response,
                          send_account(client, "PATCH", "/v1/me", nlohmann::json{{"theme", std::string(theme)}}));
    // 405 is treated like 404 here: the path may exist for reading while the server does not
    // accept a change to it.
    if (response.status == 404 || response.status == 405)
        return AppError::invalid("This Kivo server does not have themes yet.");
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, checked_json(response));
    auto stored = text_at(answer, {"data", "theme"});
    if (!stored || !valid_theme_name(*stored)) return AppError::invalid("The server did not confirm the theme.");
    // Returns the theme the server reports as stored, which need not be the one asked for, so
    // callers should go on with this value.
    return std::move(*stored);
}

Result<std::string> set_discord_visibility(const ServerClient& client, std::string_view visibility) {
    if (!discord_visibility_name(visibility)) return AppError::invalid("Unknown Discord visibility.");
    KIVO_ASSIGN_OR_RETURN(
        const HttpResponse response,
        send_account(client, "PATCH", "/v1/me", nlohmann::json{{"discord_visibility", std::string(visibility)}}));
    if (response.status == 404 || response.status == 405)
        return AppError::invalid("This Kivo server does not have this setting yet.");
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, checked_json(response));
    auto stored = text_at(answer, {"data", "discord_visibility"});
    // The lookup is made only when the answer holds a text. A missing and an unrecognised value
    // both end as no name and give the same error.
    auto name = stored ? discord_visibility_name(*stored) : std::nullopt;
    if (!name) return AppError::invalid("The server did not confirm the setting.");
    return std::string(*name);
}

Status unlink_discord(const ServerClient& client) {
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, send_account(client, "DELETE", "/v1/me/discord"));
    // With nothing there to unlink the wanted state is already reached, so repeating the call
    // succeeds.
    if (response.status == 404) return {};
    return check_response_status(response);
}

Result<std::optional<std::unordered_map<std::string, std::uint64_t>>> clip_views(const ServerClient& client) {
    using Views = std::unordered_map<std::string, std::uint64_t>;
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, send_account(client, "GET", "/v1/me/clip-views"));
    if (response.status == 404) return std::optional<Views>();
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, checked_json(response));
    Views views;
    const nlohmann::json* data = member_at(answer, {"data"});
    if (!data || !data->is_array()) return std::optional<Views>(std::move(views));
    for (const auto& element : *data) {
        auto id = text_at(element, {"id"});
        // An entry without an id cannot be assigned to a clip and is passed over; the remaining
        // entries still count.
        if (!id) continue;
        const nlohmann::json* count = member_at(element, {"views_count"});
        // A missing or unusable count becomes 0, unlike the profile's counts, which stay unset.
        // When an id occurs twice the later entry wins: 3 and then 5 leaves 5.
        views[*id] = count ? json_count(*count).value_or(0) : 0;
    }
    return std::optional<Views>(std::move(views));
}

Result<std::string> clip_path(std::string_view remote_id) {
    // The id must pass as a single path segment before it is joined, so an unusable one is
    // reported here and no request is sent.
    auto segment = api_path_segment(remote_id);
    if (!segment) return AppError::invalid("Unknown Kivo clip.");
    return "/v1/clips/" + *segment;
}

Result<ClipState> fetch_clip_state(const ServerClient& client, std::string_view remote_id) {
    KIVO_ASSIGN_OR_RETURN(const std::string path, clip_path(remote_id));
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, send_account(client, "GET", path));
    // A clip the server does not know is reported as failed and not as an error, so a caller that
    // waits for it gets a final answer.
    if (response.status == 404) return ClipState::Failed;
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, checked_json(response));
    const auto status = text_at(answer, {"data", "status"});
    if (status == "FAILED") return ClipState::Failed;
    if (status == "READY") {
        // A clip counts as ready only together with its share address. Without one the call is an
        // error, although the address itself is not returned.
        if (!text_at(answer, {"data", "share_url"})) return AppError::invalid("The server did not return a share URL.");
        return ClipState::Ready;
    }
    // Every other status ends here, a missing one too, since an empty optional equals neither
    // text. An unfamiliar word therefore reads as still in progress.
    return ClipState::Processing;
}

Status push_clip_title(const ServerClient& client, std::string_view remote_id, std::string_view title) {
    // Trimmed before it is cut, so leading blanks do not use up part of the permitted length.
    const std::string sent(utf8_cut_chars(trim_unicode(title), kMaxServerTitle));
    if (sent.empty()) return {};
    const auto segment = api_path_segment(remote_id);
    // A blank title or an unusable id ends as success without a request, whereas clip_path would
    // answer the same id with an error.
    if (!segment) return {};
    KIVO_ASSIGN_OR_RETURN(HttpRequest request, signed_json_request(client, "PATCH", "/v1/clips/" + *segment,
                                                                   nlohmann::json{{"title", sent}}));
    // Only the status matters for this call, so the body is discarded. This setting is why the
    // request is built here and not by send_account.
    request.response_body = ResponseBody::Discard;
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, client.http->send(request));
    if (response.status == 404) return {};
    return check_response_status(response);
}

Status delete_clip(const ServerClient& client, std::string_view remote_id) {
    KIVO_ASSIGN_OR_RETURN(const std::string path, clip_path(remote_id));
    KIVO_ASSIGN_OR_RETURN(const HttpResponse response, send_account(client, "DELETE", path));
    // A clip that is already gone counts as deleted, so a repeated deletion succeeds.
    if (response.status == 404) return {};
    return check_response_status(response);
}

}  // namespace kivo
