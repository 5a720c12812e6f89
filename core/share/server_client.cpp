#include "core/share/server_client.hpp"

#include <sys/stat.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/digest.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/share/s3.hpp"
#include "core/share/server_client_internal.hpp"

namespace kivo {

namespace {

constexpr std::string_view kPlainHttpRefused =
    "Use an https address for this Kivo server; plain http only works for a server on this computer.";

// The base address by the target rule, with plain http kept to this computer: on any other host
// the bearer key would cross the network in clear.
Status check_server_address(std::string_view base_url) {
    KIVO_ASSIGN_OR_RETURN(const Url url, validate_target_url(base_url));
    if (url.scheme == "http" && !is_loopback_host(url)) return AppError::invalid(std::string(kPlainHttpRefused));
    return {};
}

AppError clip_failed() { return AppError::api(422, "The server could not process this video."); }

}  // namespace

const nlohmann::json* member_at(const nlohmann::json& value, std::initializer_list<const char*> keys) {
    const nlohmann::json* at = &value;
    for (const char* key : keys) {
        if (!at->is_object()) return nullptr;
        auto found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

std::optional<std::string> text_at(const nlohmann::json& value, std::initializer_list<const char*> keys) {
    const nlohmann::json* found = member_at(value, keys);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Result<std::shared_ptr<ServerClient>> server_client_new(std::string_view id, std::string_view label,
                                                        std::string_view base_url, std::string_view api_key) {
    KIVO_TRY(check_server_address(base_url));
    const std::string_view key = trim_unicode(api_key);
    if (key.empty()) return AppError::invalid("Add a Kivo key for this Kivo server.");
    // The key is a header value: one with a line break or another control character cannot be sent.
    for (unsigned char c : key)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return AppError::invalid("The stored Kivo key is damaged; sign in to this Kivo server again.");
    KIVO_ASSIGN_OR_RETURN(auto http, build_http_client());
    auto client = std::make_shared<ServerClient>();
    client->client_id = std::string(id);
    client->client_label = std::string(label);
    client->base_url = std::string(trim_unicode(base_url));
    client->api_key = SecretString(std::string(key));
    client->http = std::move(http);
    return client;
}

Result<std::string> join_api_url(std::string_view base_url, std::string_view path) {
    KIVO_TRY(check_server_address(base_url));
    std::string_view base = trim_unicode(base_url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

std::string canonical_request_string(std::string_view method, std::string_view path_and_query,
                                     std::string_view timestamp, std::string_view body) {
    std::string upper(method);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return fmt::format("KIVO-SIG-V1\n{}\n{}\n{}\n{}", upper, path_and_query, timestamp, sha256_hex(body));
}

void sign_request(HttpRequest& request, const DeviceKey* key, std::string_view method, const Url& url,
                  std::string_view body) {
    if (!key) return;
    std::string path_and_query = url.path_text();
    if (url.query) path_and_query += "?" + *url.query;
    const std::time_t now = std::time(nullptr);
    const std::string timestamp = std::to_string(now < 0 ? 0 : now);
    const auto signature = key->sign(canonical_request_string(method, path_and_query, timestamp, body));
    request.header("x-kivo-device", key->public_key_text());
    request.header("x-kivo-timestamp", timestamp);
    request.header("x-kivo-signature", base64url_encode(signature.data(), signature.size()));
}

Result<HttpRequest> signed_json_request(const ServerClient& client, std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body) {
    KIVO_ASSIGN_OR_RETURN(const std::string address, join_api_url(client.base_url, path));
    UrlParse url = parse_url(address);
    if (!url.ok()) return AppError::invalid("The Kivo server address is not a valid URL.");
    std::string bytes;
    if (body) {
        JsonWriter writer(bytes);
        writer.value(*body);
        if (!writer.ok()) return json_error_to_app_error(writer.status().error());
    }
    HttpRequest request;
    request.method = std::string(method);
    request.url = url.url->href();
    request.header("Authorization", "Bearer " + client.api_key.str());
    if (body) {
        request.header("Content-Type", "application/json");
        request.body_length = bytes.size();
        request.body = std::make_shared<BytesBody>(bytes);
    }
    sign_request(request, client.device_key.get(), method, *url.url, bytes);
    return request;
}

std::optional<std::string_view> discord_visibility_name(std::string_view text) {
    for (std::string_view name : {"any", "member_servers", "private"})
        if (text == name) return name;
    return std::nullopt;
}

std::vector<ServerDevice> read_server_devices(const nlohmann::json& array) {
    std::vector<ServerDevice> devices;
    if (!array.is_array()) return devices;
    const auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    for (const auto& element : array) {
        if (!element.is_object()) continue;
        auto id = text(element, "id");
        auto public_key = text(element, "public_key");
        if (!id || !public_key) continue;
        ServerDevice device;
        device.id = std::move(*id);
        device.public_key = std::move(*public_key);
        device.created_at = text(element, "created_at");
        device.last_seen_at = text(element, "last_seen_at");
        device.last_ip = text(element, "last_ip");
        auto current = element.find("current");
        device.current = current != element.end() && current->is_boolean() && current->get<bool>();
        devices.push_back(std::move(device));
    }
    return devices;
}

std::optional<std::string> api_path_segment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    return percent_encode_unreserved(id);
}

std::unique_ptr<UploadOperation> ServerClient::upload(const LibraryItem& item, const UploadMeta& meta,
                                                      UploadProgress progress) {
    return std::make_unique<UploadOperation>(
        [this, &item, &meta, progress = std::move(progress)](const CancelFlag& cancel) {
            return run_upload(item, meta, progress, cancel);
        });
}

Result<UploadOutcome> ServerClient::run_upload(const LibraryItem& item, const UploadMeta& meta,
                                               const UploadProgress& progress, const CancelFlag& cancel) const {
    const std::string content_type = content_type_for(item.path);
    struct stat st {};
    if (::stat(item.path.c_str(), &st) != 0) return AppError::io_errno(errno);
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    const std::string_view trimmed_title = trim_unicode(meta.title);
    const std::string title = trimmed_title.empty() ? item.title : std::string(trimmed_title);

    nlohmann::json body = nlohmann::json::object();
    body["content_type"] = content_type;
    body["description"] = meta.description ? nlohmann::json(*meta.description) : nlohmann::json(nullptr);
    body["file_size_bytes"] = file_size;
    body["game_slug"] =
        meta.gameSlug && !meta.gameSlug->empty() ? nlohmann::json(*meta.gameSlug) : nlohmann::json(nullptr);
    body["tags"] = meta.tags;
    body["title"] = title;
    body["visibility"] = meta.visibility == UploadVisibility::Public ? "PUBLIC" : "UNLISTED";

    // Ask for an upload address.
    KIVO_ASSIGN_OR_RETURN(HttpRequest ask, signed_json_request(*this, "POST", "/v1/clips/upload-url", body));
    KIVO_ASSIGN_OR_RETURN(HttpResponse asked, http->send(ask, &cancel));
    KIVO_TRY(check_response_status(asked));
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json answer, response_json(asked));
    const auto clip_id = text_at(answer, {"data", "clip_id"});
    const auto clip_segment = clip_id ? api_path_segment(*clip_id) : std::nullopt;
    if (!clip_segment) return AppError::invalid("The server did not return a clip id.");
    const auto upload_url = text_at(answer, {"data", "upload_url"});
    if (!upload_url) return AppError::invalid("The server did not return an upload URL.");

    // Send the file there, without anything of the account.
    KIVO_ASSIGN_OR_RETURN(UploadBody file, open_upload_body(item.path, progress));
    UrlParse put_url = parse_url(*upload_url);
    if (!put_url.ok() || (put_url.url->scheme != "http" && put_url.url->scheme != "https"))
        return AppError::http(std::string(kHttpBuilderError));
    HttpRequest put;
    put.method = "PUT";
    put.url = *upload_url;
    put.header("Content-Type", content_type);
    put.body = file.body;
    put.body_length = file.total;
    put.response_body = ResponseBody::Discard;
    KIVO_ASSIGN_OR_RETURN(HttpResponse sent, http->send(put, &cancel));
    // The upload address is most often a storage bucket's presigned one: its errors are S3's.
    KIVO_TRY(check_s3_response_status(sent));

    // Tell the server, then wait for its share link when it did not give one at once.
    const std::string clip_path = "/v1/clips/" + *clip_segment;
    KIVO_ASSIGN_OR_RETURN(HttpRequest complete,
                          signed_json_request(*this, "POST", clip_path + "/complete", std::nullopt));
    KIVO_ASSIGN_OR_RETURN(HttpResponse completed, http->send(complete, &cancel));
    KIVO_TRY(check_response_status(completed));
    const nlohmann::json done = nlohmann::json::parse(completed.body, nullptr, false);
    if (auto share_url = done.is_discarded() ? std::nullopt : text_at(done, {"data", "share_url"}))
        return UploadOutcome{*share_url, *clip_id, true};

    const auto deadline = std::chrono::steady_clock::now() + processing_limit;
    while (true) {
        KIVO_ASSIGN_OR_RETURN(HttpRequest poll, signed_json_request(*this, "GET", clip_path, std::nullopt));
        KIVO_ASSIGN_OR_RETURN(HttpResponse polled, http->send(poll, &cancel));
        if (polled.status == 404) return clip_failed();
        KIVO_TRY(check_response_status(polled));
        KIVO_ASSIGN_OR_RETURN(const nlohmann::json state, response_json(polled));
        const auto status = text_at(state, {"data", "status"});
        if (status == "READY") {
            auto share_url = text_at(state, {"data", "share_url"});
            if (!share_url) return AppError::invalid("The server did not return a share URL.");
            return UploadOutcome{*share_url, *clip_id, false};
        }
        if (status == "FAILED") return clip_failed();
        if (std::chrono::steady_clock::now() >= deadline)
            return AppError::http("Uploaded, but the server did not finish processing within 5 minutes.");
        if (cancel.wait_for(poll_interval)) return AppError::cancelled();
    }
}

}  // namespace kivo
