// The sharing server's JSON interface under "/v1/": the connection record of one target, joined
// API addresses, requests carrying the account key and signed with the device key (KIVO-SIG-V1),
// the server's device records, and the clip upload through the server.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/share/device_key.hpp"
#include "core/share/http.hpp"
#include "core/share/secret.hpp"
#include "core/share/uploader.hpp"
#include "core/share/url.hpp"

namespace kivo {

class ServerClient : public Uploader {
public:
    std::string client_id;     // the target's id, not trimmed
    std::string client_label;  // the target's label, not trimmed
    std::string base_url;      // trimmed
    SecretString api_key;      // trimmed, never empty; sent only as the bearer token
    std::chrono::milliseconds poll_interval{2000};
    std::chrono::milliseconds processing_limit{300000};
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<const DeviceKey> device_key;  // set by the caller when the key is available

    const std::string& id() const override { return client_id; }
    const std::string& label() const override { return client_label; }
    std::unique_ptr<UploadOperation> upload(const LibraryItem& item, const UploadMeta& meta,
                                            UploadProgress progress) override;

private:
    Result<UploadOutcome> run_upload(const LibraryItem& item, const UploadMeta& meta, const UploadProgress& progress,
                                     const CancelFlag& cancel) const;
};

// Checks the address (plain http only for a server on this computer) and the account key
// ("Add a Kivo key for this Kivo server.") and builds the client, without a device key.
Result<std::shared_ptr<ServerClient>> server_client_new(std::string_view id, std::string_view label,
                                                        std::string_view base_url, std::string_view api_key);

// The base address, trimmed and without its trailing "/", followed by the API path.
Result<std::string> join_api_url(std::string_view base_url, std::string_view path);

// One request with the bearer token, the compact JSON body (keys sorted) and, when the client has
// a device key, the three signature headers. Nothing is sent.
Result<HttpRequest> signed_json_request(const ServerClient& client, std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body);

// Adds x-kivo-device, x-kivo-timestamp and x-kivo-signature when a key is given.
void sign_request(HttpRequest& request, const DeviceKey* key, std::string_view method, const Url& url,
                  std::string_view body);

// "any", "member_servers" or "private", exactly; none for anything else.
std::optional<std::string_view> discord_visibility_name(std::string_view text);

struct ServerDevice {
    std::string id;
    std::string public_key;
    std::optional<std::string> created_at;
    std::optional<std::string> last_seen_at;
    std::optional<std::string> last_ip;
    bool current = false;
};
// The records of the array with a text "id" and "public_key"; other elements are skipped.
std::vector<ServerDevice> read_server_devices(const nlohmann::json& array);

// An id put into an API path as one segment: every byte but the unreserved ones percent-encoded;
// none for "", "." and "..".
std::optional<std::string> api_path_segment(std::string_view id);

}  // namespace kivo
