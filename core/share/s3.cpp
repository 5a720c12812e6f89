/*
 * Turns a target's settings into signed PUT addresses and sends files, or a small test object, to
 * them. S3Uploader::create checks the settings once and keeps the bucket address, key prefix and
 * public base that later calls combine. An upload makes the item's key, signs its address, opens
 * the body, sends it and judges the answer; the test does the same with a fixed text and then
 * fetches it back. Signing is a pure function of a PresignRequest, its moment included, so the
 * query that is signed and the query that is sent come out identical.
 */
#include "core/share/s3.hpp"

#include <array>

#include <fmt/format.h>
#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "core/base/digest.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/text.hpp"
#include "core/share/s3_internal.hpp"

namespace kivo {

namespace {

using Digest = std::array<unsigned char, 32>;

// HMAC-SHA256 as raw bytes. SHA-256 fills all 32 bytes of the result, so the length OpenSSL
// reports is not needed.
Digest hmac(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &length);
    return out;
}

// Borrows the digest's bytes, so the digest must outlive the view. The size is passed along
// because a digest may contain zero bytes, which would end a C string early.
std::string_view as_view(const Digest& digest) { return {reinterpret_cast<const char*>(digest.data()), digest.size()}; }

struct Stamp {
    std::string date_time;  // 20130524T000000Z
    std::string date;       // 20130524
};

// Formats the moment in UTC, as Signature Version 4 demands, whatever the computer's time zone.
// The date is cut from the first 8 characters of the same text, so the date in the credential
// scope cannot disagree with X-Amz-Date, even around midnight. gmtime_r writes to the caller's own
// struct, so worker threads do not share a buffer.
Stamp stamp_of(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
    return {buffer, std::string(buffer, 8)};
}

// The canonical query without the signature, parameters sorted by name.
std::string canonical_query(const PresignRequest& request, const Stamp& stamp) {
    const std::string credential =
        fmt::format("{}/{}/{}/s3/aws4_request", request.access_key, stamp.date, request.region);
    // The order written here is already the sorted order the signature needs (Algorithm,
    // Credential, Date, Expires, SignedHeaders), and nothing sorts it afterwards. A new parameter
    // must be put in its place by name.
    const std::pair<std::string, std::string> params[] = {
        {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"}, {"X-Amz-Credential", credential},
        {"X-Amz-Date", stamp.date_time},         {"X-Amz-Expires", std::to_string(request.expires_seconds)},
        {"X-Amz-SignedHeaders", "host"},
    };
    std::string query;
    for (const auto& [name, value] : params) {
        if (!query.empty()) query += '&';
        // Values are encoded here and used unchanged both in the signed text and in the address.
        // The slashes of the credential are encoded too, since they are not unreserved characters.
        query += percent_encode_unreserved(name) + "=" + percent_encode_unreserved(value);
    }
    return query;
}

// The path segments of an endpoint in the form S3 signs them: each decoded and encoded again byte
// by byte (all but the unreserved characters), so that the path sent is the path signed. A
// trailing "/" adds no segment.
std::vector<std::string> canonical_segments(const Url& endpoint) {
    std::vector<std::string> out;
    // Decoding first keeps existing escapes from being escaped twice: "a%20b" becomes "a b" and
    // then "a%20b" again, where encoding alone would give "a%2520b".
    for (const std::string& segment : endpoint.path) out.push_back(percent_encode_unreserved(percent_decode(segment)));
    // An endpoint path of "/base/" arrives as "base" and an empty segment; dropping the empty one
    // lets the bucket name follow without a double slash.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The text of a child element of the error's root, collected by the markup parser.
struct ErrorScan {
    int depth = 0;
    bool root_is_error = false;
    std::string current;  // "Code" or "Message" while inside one at depth 2
    S3Error found;
    bool has_code = false;
};

// Depth counts open elements: the root is 1 and its children are 2. For
// <Error><Code>X</Code></Error> the root sets root_is_error, then Code at depth 2 becomes current.
// A Code nested deeper, or under a root of another name, is not collected.
void scan_start(GMarkupParseContext*, const gchar* name, const gchar**, const gchar**, gpointer user, GError**) {
    auto* scan = static_cast<ErrorScan*>(user);
    ++scan->depth;
    if (scan->depth == 1) scan->root_is_error = std::string_view(name) == "Error";
    if (scan->depth == 2 && scan->root_is_error) {
        const std::string_view element(name);
        if (element == "Code" || element == "Message") scan->current = element;
    }
}

// The checks run before the depth is lowered, because the element being closed still counts as
// open. Leaving a depth 2 element clears current, so whitespace between siblings is not added to
// the last field.
void scan_end(GMarkupParseContext*, const gchar*, gpointer user, GError**) {
    auto* scan = static_cast<ErrorScan*>(user);
    if (scan->depth == 2 && scan->current == "Code") scan->has_code = true;
    if (scan->depth == 2) scan->current.clear();
    --scan->depth;
}

// Appends instead of assigning, since the text of one element can arrive in several calls. Text
// inside a child of Code or Message is at depth 3 and is skipped.
void scan_text(GMarkupParseContext*, const gchar* text, gsize length, gpointer user, GError**) {
    auto* scan = static_cast<ErrorScan*>(user);
    if (scan->depth != 2 || scan->current.empty()) return;
    (scan->current == "Code" ? scan->found.code : scan->found.message).append(text, length);
}

}  // namespace

std::optional<S3Error> s3_error_from_body(std::string_view text) {
    static const GMarkupParser parser = {scan_start, scan_end, scan_text, nullptr, nullptr};
    ErrorScan scan;
    GMarkupParseContext* context =
        g_markup_parse_context_new(&parser, static_cast<GMarkupParseFlags>(0), &scan, nullptr);
    // The second call is what rejects a document that ends too early or is empty; the first
    // accepts any well-formed beginning. Both must succeed before the collected fields count.
    const bool parsed = g_markup_parse_context_parse(context, text.data(), static_cast<gssize>(text.size()), nullptr) &&
                        g_markup_parse_context_end_parse(context, nullptr);
    g_markup_parse_context_free(context);
    if (!parsed || !scan.root_is_error || !scan.has_code) return std::nullopt;
    scan.found.code = std::string(trim_unicode(scan.found.code));
    scan.found.message = std::string(trim_unicode(scan.found.message));
    // A Code element holding only white space is treated like a missing one, so the caller falls
    // back to the plain body text.
    if (scan.found.code.empty()) return std::nullopt;
    return std::move(scan.found);
}

Status check_s3_response_status(const HttpResponse& response) {
    if (response.status >= 200 && response.status <= 299) return {};
    // GLib's markup parser refuses text that is not valid UTF-8, so stray bytes are replaced first
    // and do not hide an otherwise readable error.
    const std::string text = utf8_lossy(response.body);
    if (auto error = s3_error_from_body(text)) {
        // With no message the code stands alone, without a dangling colon. With both, a 403 may
        // read "AccessDenied: Access Denied".
        if (error->message.empty()) return AppError::api(response.status, std::move(error->code));
        return AppError::api(response.status, error->code + ": " + error->message);
    }
    // Reached for bodies that are not S3 XML, such as a proxy's page. The body's tail may be shown
    // because the requests made here carry their signature in the query and no secret in a header.
    return check_response_status(response, ErrorText::BodyTail);
}

Result<Url> s3_bucket_url(const Url& endpoint, const std::string& bucket, bool path_style) {
    std::vector<std::string> path = canonical_segments(endpoint);
    // A name with dots in front of the host would not be covered by the service's wildcard
    // certificate: over https such buckets are addressed in the path.
    const bool in_path = path_style || (endpoint.scheme == "https" && bucket.find('.') != std::string::npos);
    Url url;
    if (in_path) {
        url = endpoint;
        path.push_back(percent_encode_unreserved(bucket));
    } else {
        std::string address = endpoint.scheme + "://" + bucket + "." + endpoint.host.value_or("");
        if (endpoint.port) address += ":" + std::to_string(*endpoint.port);
        // The combined address is parsed anew, not patched into the endpoint, so that the bucket
        // name is checked as part of a host name. A name that cannot stand there is reported as a
        // settings error.
        UrlParse parsed = parse_url(address);
        if (!parsed.ok()) return AppError::invalid("Invalid bucket settings: " + parsed.error);
        url = std::move(*parsed.url);
    }
    path.emplace_back();  // the trailing "/"
    url.path = std::move(path);
    url.query.reset();
    url.fragment.reset();
    return url;
}

// Splits the key at each "/" and encodes the pieces separately, so the slashes stay separators.
// The key "my clips/7.mp4" adds the segments "my%20clips" and "7.mp4". Empty pieces are kept,
// because "a//b" and "a/b" are different keys to S3.
Url s3_object_url(const Url& bucket_url, std::string_view key) {
    Url url = bucket_url;
    if (!url.path.empty() && url.path.back().empty()) url.path.pop_back();
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = key.find('/', start);
        url.path.push_back(
            percent_encode_unreserved(key.substr(start, slash == std::string_view::npos ? slash : slash - start)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return url;
}

// Builds the canonical request, hashes it into the text to sign, and signs that with a key derived
// from the secret. request.secret_key must not be null. The path is taken as it stands, so it has
// to be in the encoded form that s3_object_url makes.
std::string sigv4_signature(const PresignRequest& request) {
    const Stamp stamp = stamp_of(request.time);
    // The empty line after the host header ends the header list and is part of the signed text.
    // Only host is signed, so headers such as Content-Type can be added later without changing the
    // signature. UNSIGNED-PAYLOAD stands in for the body's hash, so a file need not be read
    // through before it is sent.
    const std::string canonical =
        fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", request.method, request.url.path_text(),
                    canonical_query(request, stamp), request.url.host_and_port());
    const std::string scope = fmt::format("{}/{}/s3/aws4_request", stamp.date, request.region);
    const std::string to_sign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp.date_time, scope, sha256_hex(canonical));

    // Each step's raw digest, not its hexadecimal form, is the key of the next: date, region,
    // service, then the closing word. The date and region must be those of the scope above, or the
    // service derives another key and refuses the request.
    SecretString first_key("AWS4" + *request.secret_key);
    Digest k_date = hmac(first_key.str(), stamp.date);
    Digest k_region = hmac(as_view(k_date), request.region);
    Digest k_service = hmac(as_view(k_region), "s3");
    Digest k_signing = hmac(as_view(k_service), "aws4_request");
    const Digest signature = hmac(as_view(k_signing), to_sign);
    // The four derived keys can sign requests for that day and region, so they are wiped.
    // OPENSSL_cleanse is used because a plain memset of memory about to go out of scope may be
    // optimised away.
    for (Digest* key : {&k_date, &k_region, &k_service, &k_signing}) OPENSSL_cleanse(key->data(), key->size());
    return lower_hex(as_view(signature));
}

std::string presign_s3_url(const PresignRequest& request) {
    const Stamp stamp = stamp_of(request.time);
    Url url = request.url;
    // The signature is appended after the query it was computed from, as it cannot cover itself.
    // sigv4_signature builds that query again from the same request.time, so both copies match.
    url.query = canonical_query(request, stamp) + "&X-Amz-Signature=" + sigv4_signature(request);
    url.fragment.reset();
    return url.href();
}

Result<std::shared_ptr<S3Uploader>> S3Uploader::create(const TargetConfig::S3& target, const std::string& secret) {
    KIVO_ASSIGN_OR_RETURN(Url endpoint, validate_target_url(target.endpoint));
    // Handled without the macro so that the parser's own error is replaced by one naming the field
    // to correct.
    Result<Url> public_url = validate_target_url(target.publicBaseUrl);
    if (!public_url.ok()) return AppError::invalid("Enter the bucket's public base URL (http or https).");
    // Bucket, access key and region lose surrounding white space, which pasting easily adds. The
    // secret is only checked for being empty, since altering it would change the signature.
    const std::string bucket(trim_unicode(target.bucket));
    const std::string access_key(trim_unicode(target.accessKey));
    if (bucket.empty() || access_key.empty() || secret.empty())
        return AppError::invalid("The bucket name, access key and secret key are required.");
    std::string region(trim_unicode(target.region));
    if (region.empty()) region = "auto";

    // The bucket name becomes part of an address: characters that would change its meaning (a
    // further path segment, a query, a fragment, a port, an escaped byte) or a dot segment are
    // refused before the address is made.
    if (bucket == "." || bucket == ".." || bucket.find_first_of("/\\?#:%") != std::string::npos)
        return AppError::invalid("Invalid bucket settings: invalid bucket name");

    KIVO_ASSIGN_OR_RETURN(Url bucket_url, s3_bucket_url(endpoint, bucket, target.pathStyle));

    // The link is joined to the base as the URL parser serialises it, not as typed: a space or a
    // quote is percent-encoded, the host lower-cased, a default port dropped, so the link is one
    // that chats keep whole and HTTP clients accept.
    std::string public_base = public_url->href();
    while (!public_base.empty() && public_base.back() == '/') public_base.pop_back();
    // A view into target.prefix, copied into the uploader at the end. "/clips/2024/" becomes
    // "clips/2024", so that object_key can add its own single slash; a prefix of slashes alone
    // becomes empty and means no folder.
    std::string_view prefix = trim_unicode(target.prefix);
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    // A "." or ".." folder would be squashed out of the request address but stay in the public
    // link; "?" and "#" would cut the public link short.
    {
        bool bad = prefix.find_first_of("?#") != std::string_view::npos;
        std::size_t start = 0;
        // Only whole segments are refused: "a/../b" fails while "a..b" passes. An empty prefix is
        // one empty segment and passes.
        while (!bad) {
            const std::size_t slash = prefix.find('/', start);
            const std::string_view segment =
                prefix.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (segment == "." || segment == "..") bad = true;
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        if (bad) return AppError::invalid("Enter a prefix without \".\" or \"..\" folders, \"?\" or \"#\".");
    }

    KIVO_ASSIGN_OR_RETURN(auto client, build_http_client());
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<S3Uploader> uploader(new S3Uploader());
    uploader->id_ = target.id;
    uploader->label_ = target.label;
    // Must come before bucket_url is moved from on the next line. The hosts differ only when the
    // bucket was put in front, because the path form copies the endpoint's host.
    uploader->bucket_in_host_ = bucket_url.host != endpoint.host;
    uploader->bucket_url_ = std::move(bucket_url);
    uploader->bucket_ = bucket;
    uploader->region_ = std::move(region);
    uploader->access_key_ = access_key;
    uploader->secret_key_ = SecretString(secret);
    uploader->public_base_url_ = std::move(public_base);
    uploader->prefix_ = std::string(prefix);
    uploader->client_ = std::move(client);
    return uploader;
}

// The key depends only on the prefix, the item's id and its extension, so uploading an item again
// addresses the same object. A path without an extension is treated as mp4.
std::string S3Uploader::object_key(const LibraryItem& item) const {
    const std::string extension = ascii_lower(file_extension(item.path).value_or("mp4"));
    if (prefix_.empty()) return fmt::format("{}.{}", item.id, extension);
    return fmt::format("{}/{}.{}", prefix_, item.id, extension);
}

std::string S3Uploader::presigned_put(std::string_view key, std::time_t time) const {
    PresignRequest presign;
    presign.method = "PUT";
    presign.url = s3_object_url(bucket_url_, key);
    presign.region = region_;
    presign.access_key = access_key_;
    // Points into this uploader and is read only during the call below, so no further copy of the
    // secret is put in the request.
    presign.secret_key = &secret_key_.str();
    presign.time = time;
    presign.expires_seconds = 3600;
    return presign_s3_url(presign);
}

Result<S3TestOutcome> S3Uploader::test(const CancelFlag* cancel) const {
    static constexpr std::string_view kName = "kivo-test.txt";
    static constexpr std::string_view kContent = "Kivo checked that it can upload here.\n";
    const std::string key = prefix_.empty() ? std::string(kName) : prefix_ + "/" + std::string(kName);
    HttpRequest put;
    put.method = "PUT";
    put.url = presigned_put(key, std::time(nullptr));
    put.header("Content-Type", "text/plain; charset=utf-8");
    put.body = std::make_shared<BytesBody>(std::string(kContent));
    put.body_length = kContent.size();
    put.response_body = ResponseBody::Discard;
    TransportFailure failure;
    auto sent = client_->send(put, cancel, &failure);
    if (!sent.ok()) {
        // No cause means the request was cancelled or never sent. That error is passed on
        // unchanged, so callers can still recognise a cancellation.
        if (failure.cause == TransportCause::None) return std::move(sent).error();
        return AppError::http(test_failure_text(failure, bucket_in_host_));
    }
    KIVO_TRY(check_s3_response_status(*sent));

    S3TestOutcome outcome;
    outcome.url = public_link(key);
    HttpRequest get;
    get.url = outcome.url;
    // The fetch goes to the plain public link, without a signature, as a recipient's would. The
    // default ResponseBody::Keep holds the body for the comparison below.
    auto fetched = client_->send(get, cancel);
    if (!fetched.ok() && fetched.error().kind() == AppError::Kind::Cancelled) return std::move(fetched).error();
    // A 2xx alone is not enough: a web page answering at a wrong base URL would also give 200, so
    // the bytes must match. Any failure here other than cancellation leaves link_works false and
    // the test itself succeeds, since the upload did work.
    outcome.link_works = fetched.ok() && fetched->status >= 200 && fetched->status <= 299 && fetched->body == kContent;
    return outcome;
}

std::string test_failure_text(const TransportFailure& failure, bool bucket_in_host) {
    std::string check;
    switch (failure.cause) {
        case TransportCause::Refused:
            check = "Check that the S3 service runs there and that the endpoint's address and port are right.";
            break;
        case TransportCause::Unreachable:
            check = "Check the endpoint's address and this computer's network connection.";
            break;
        case TransportCause::NameNotFound:
            check = bucket_in_host ? "Check the endpoint's host name. Without path-style URLs the bucket's name is put "
                                     "in front of it; turn them on for a service that has no such names."
                                   : "Check the endpoint's host name.";
            break;
        case TransportCause::Timeout:
            check = "Check the endpoint's address and port, and that no firewall holds the connection back.";
            break;
        case TransportCause::Certificate:
            check =
                "Check that the endpoint's host name is the one its certificate names, and that this computer "
                "trusts the authority that issued it.";
            break;
        case TransportCause::Tls:
            check = "Check that this port speaks https; a service without TLS needs an endpoint starting with http://.";
            break;
        case TransportCause::Closed:
            check = "Check that the endpoint's port belongs to the S3 service, and http:// or https:// as it expects.";
            break;
        // None shares the general advice, so every cause yields a sentence.
        case TransportCause::None:
        case TransportCause::Other: check = "Check the endpoint and this computer's network connection."; break;
    }
    return fmt::format("The test upload could not reach {} port {}: {}. {}", failure.host, failure.port,
                       transport_cause_text(failure.cause), check);
}

std::string S3Uploader::public_link(std::string_view key) const {
    // The base was stored without its trailing slash, so exactly one slash joins them. The key is
    // encoded in one call here, and its own slashes have to stay as they are for the link to match
    // the path s3_object_url builds.
    return public_base_url_ + "/" + percent_encode_unreserved(key, true);
}

std::unique_ptr<UploadOperation> S3Uploader::upload(const LibraryItem& item, const UploadMeta&,
                                                    UploadProgress progress) {
    // The operation holds this uploader and the item by pointer and reference, so both must
    // outlive it. Only progress is moved in.
    return std::make_unique<UploadOperation>([this, &item, progress = std::move(progress)](const CancelFlag& cancel) {
        return run_upload(item, progress, cancel);
    });
}

Result<UploadOutcome> S3Uploader::run_upload(const LibraryItem& item, const UploadProgress& progress,
                                             const CancelFlag& cancel) const {
    const std::string key = object_key(item);
    const std::string address = presigned_put(key, std::time(nullptr));

    // A file that cannot be opened ends the upload here, before any traffic.
    KIVO_ASSIGN_OR_RETURN(UploadBody body, open_upload_body(item.path, progress));
    HttpRequest request;
    request.method = "PUT";
    request.url = address;
    request.header("Content-Type", content_type_for(item.path));
    request.body = body.body;
    request.body_length = body.total;
    request.response_body = ResponseBody::Discard;
    KIVO_ASSIGN_OR_RETURN(HttpResponse response, client_->send(request, &cancel));
    KIVO_TRY(check_s3_response_status(response));
    return UploadOutcome{public_link(key), key, false};
}

}  // namespace kivo
