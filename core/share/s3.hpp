// Uploads to an S3-compatible bucket: one PUT to an address presigned with AWS Signature Version 4
// (query-string authentication), answered with the object's public address.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/settings.hpp"
#include "core/share/http.hpp"
#include "core/share/secret.hpp"
#include "core/share/uploader.hpp"
#include "core/share/url.hpp"

namespace kivo {

// What a presigned address is made of. The secret is only read.
struct PresignRequest {
    std::string method;  // "PUT", "GET", ...
    Url url;             // the object's address, its path already percent-encoded
    std::string region;
    std::string access_key;
    const std::string* secret_key = nullptr;
    std::time_t time = 0;  // the request time (UTC seconds)
    unsigned expires_seconds = 3600;
};

// An S3 error answer: <Error><Code>…</Code><Message>…</Message>…</Error>.
struct S3Error {
    std::string code;
    std::string message;
};

// The code and message of an S3 XML error body; none for any other body.
std::optional<S3Error> s3_error_from_body(std::string_view text);

// Passes a 2xx answer. Otherwise Api {status, "Code: Message"} for an S3 XML error (real services
// follow it with the request they signed, in hexadecimal, which helps no user), else Api {status,
// the body's message field or its trimmed last 500 bytes}.
Status check_s3_response_status(const HttpResponse& response);

// What a target test found: the test object's public link, and whether that link served the
// object's bytes.
struct S3TestOutcome {
    std::string url;
    bool link_works = false;
};

// The target test's answer when its PUT reached no one: "The test upload could not reach {host}
// port {port}: {cause}. {what to check}".
std::string test_failure_text(const TransportFailure& failure, bool bucket_in_host);

class S3Uploader : public Uploader {
public:
    // Checks the target's settings and builds the uploader (Invalid or Http on failure). The secret
    // is used exactly as given; the caller's copy stays the caller's to wipe.
    static Result<std::shared_ptr<S3Uploader>> create(const TargetConfig::S3& target, const std::string& secret);

    const std::string& id() const override { return id_; }
    const std::string& label() const override { return label_; }
    std::unique_ptr<UploadOperation> upload(const LibraryItem& item, const UploadMeta& meta,
                                            UploadProgress progress) override;

    // The object key of an item: "{prefix}/{id}.{ext}" or "{id}.{ext}".
    std::string object_key(const LibraryItem& item) const;
    // The object's public address: the public base URL as the URL parser serialises it, without
    // its trailing "/", then "/" and the key encoded as the request address encodes it (the bytes
    // the service stores it under).
    std::string public_link(std::string_view key) const;
    // The target test: puts the small text object "kivo-test.txt" under the prefix (as an upload
    // does, replacing the one of an earlier test), then fetches it at its public link. A refused
    // PUT is answered as an upload's (check_s3_response_status); the link only reports. A PUT that
    // reaches no one is answered with the host and port tried, the cause and what to check
    // (test_failure_text), never with the signed address.
    Result<S3TestOutcome> test(const CancelFlag* cancel = nullptr) const;
    // The presigned PUT of a key at a moment, valid for an hour.
    std::string presigned_put(std::string_view key, std::time_t time) const;
    const Url& bucket_url() const { return bucket_url_; }
    const std::string& region() const { return region_; }
    // The client, for tests that shorten its limits.
    HttpClient& http() { return *client_; }

private:
    S3Uploader() = default;
    Result<UploadOutcome> run_upload(const LibraryItem& item, const UploadProgress& progress,
                                     const CancelFlag& cancel) const;

    std::string id_;
    std::string label_;
    Url bucket_url_;
    std::string bucket_;
    std::string region_;
    std::string access_key_;
    SecretString secret_key_;
    std::string public_base_url_;
    std::string prefix_;
    bool bucket_in_host_ = false;  // virtual-hosted: the bucket's name in front of the endpoint's host
    std::shared_ptr<HttpClient> client_;
};

}  // namespace kivo
