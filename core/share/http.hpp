// The HTTP client of every request to an upload target, the sharing server or the update server
// (libcurl), the mapping of answers outside 2xx and of transport failures to errors.
//
// Every request: only http and https (or https alone where the client asks for it, also for where
// redirects lead; redirects are followed only where the client asks for it, otherwise a 3xx is an
// answer like any other), verbose output never on, a connect limit and a low-speed limit so that a
// dead peer cannot hold a worker for ever, cancellation from another thread, header values with
// control bytes refused before sending, bodies read with a size cap (a streamed body with its
// sink's). Error texts come from our own table: they never carry an address (a presigned address
// holds its signature in the query) nor a header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace kivo {

// Sent with every request. A fixed text, not the program's version: servers and their logs see one
// client name whatever release is installed, so a version bump never changes what peers receive.
inline constexpr std::string_view kUserAgent = "kivo/0.1.0";

// The one-line texts of transport failures.
inline constexpr std::string_view kHttpBuilderError = "builder error";
inline constexpr std::string_view kHttpSendError = "error sending request";
inline constexpr std::string_view kHttpBodyError = "request or response body error";
inline constexpr std::string_view kHttpDecodeError = "error decoding response body";
inline constexpr std::string_view kHttpRedirectError = "error following redirect";

// Why a request could not be sent or answered, for callers that tell the user what to check (the
// texts above stay the errors' own).
enum class TransportCause {
    None,          // no transport failure (or the request was never sent)
    Refused,       // nothing accepts connections at the address and port
    Unreachable,   // no route to the address
    NameNotFound,  // the host name does not resolve
    Timeout,       // no connection, or no progress, within the client's limits
    Certificate,   // the peer's certificate was not accepted
    Tls,           // the secure connection could not be set up
    Closed,        // the peer closed the connection without a (whole) answer
    Other,
};

struct TransportFailure {
    TransportCause cause = TransportCause::None;
    std::string host;  // as the address serialises it ("s3.example.com", "127.0.0.1", "[::1]")
    std::uint16_t port = 0;
};

// The cause in a few plain words from our own table ("connection refused", "name not found", ...).
std::string_view transport_cause_text(TransportCause cause);

// A cancellation switch shared between the thread doing the work and the one that cancels it.
class CancelFlag {
public:
    void cancel();
    bool cancelled() const;
    // Waits up to `duration`; answers true when cancelled before or during the wait.
    bool wait_for(std::chrono::steady_clock::duration duration) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool cancelled_ = false;
};

// A request body that is pulled while the request is sent.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Fills at most `capacity` bytes; 0 at the end. A failure ends the request with
    // "request or response body error".
    virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

// A body held in memory.
class BytesBody : public BodySource {
public:
    explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(char* buffer, std::size_t capacity) override;

private:
    std::string bytes_;
    std::size_t offset_ = 0;
};

// Where a streamed answer body goes as it arrives (ResponseBody::Stream). A failure it answers
// ends the request, and the request fails with that error.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Once, before the first bytes: the length the answer announces, when it announces one.
    virtual Status begin(std::optional<std::uint64_t> length) = 0;
    virtual Status write(std::string_view bytes) = 0;
};

// What is kept of the answer's body.
enum class ResponseBody {
    Discard,  // a 2xx body is dropped as it arrives (an error body is still kept for its message)
    Keep,     // a 2xx body is kept up to the JSON cap; past it "error decoding response body"
    Stream,   // a 2xx body goes to the request's sink, without a cap of the client's; none is kept
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<BodySource> body;  // none: no body
    std::uint64_t body_length = 0;     // sent as Content-Length when a body is given
    ResponseBody response_body = ResponseBody::Keep;
    std::shared_ptr<BodySink> sink;  // ResponseBody::Stream: where the body goes (none: "builder error")
    // Set while the request was built when it cannot be sent (a header value with a line break):
    // sending then fails with Http "builder error" without any traffic.
    bool builder_failed = false;

    // Adds a header; a value holding a control byte other than tab marks the request failed.
    HttpRequest& header(std::string name, std::string value);
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::string body;       // see ResponseBody; an error body at most the error cap
    bool body_cut = false;  // the error body was longer than the cap
};

class HttpClient {
public:
    std::string user_agent{kUserAgent};
    // A connection must be made within this time ("error sending request" otherwise).
    std::chrono::seconds connect_limit{30};
    // A transfer slower than low_speed_bytes per second for low_speed_time fails with "error
    // sending request".
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{120};
    // The whole exchange must end within this time ("error sending request" otherwise); zero: no
    // limit.
    std::chrono::milliseconds total_limit{0};
    // Error bodies are kept up to this many bytes (the message is taken from what was read).
    std::size_t error_body_cap = 1 << 20;
    // Kept 2xx bodies (JSON answers) may be at most this long.
    std::size_t json_body_cap = 8 << 20;
    // Extra certificate authorities (tests with a private authority); empty: the system's.
    std::filesystem::path ca_file;
    // Only https, for the request and for where its redirects lead ("builder error" otherwise).
    bool https_only = false;
    // Redirects are followed, at most this many ("error following redirect" past them); 0: none
    // is, and a 3xx is the answer.
    long max_redirects = 0;

    // Sends the request and waits for the whole answer. Transport failures are Http from our own
    // table; a cancelled request is AppError::cancelled().
    // With `failure`, a transport failure also tells its cause and the host and port it was for.
    Result<HttpResponse> send(const HttpRequest& request, const CancelFlag* cancel = nullptr,
                              TransportFailure* failure = nullptr) const;
};

// A client with the default header User-Agent "kivo/0.1.0".
Result<std::shared_ptr<HttpClient>> build_http_client();

// What of an error body may become the error's message.
enum class ErrorText {
    // Only the JSON message field ("/error/message", else "/message"); any other body gives
    // "Request failed.". For servers that receive a secret in the request's headers: one that
    // echoes the request must not carry the secret into an answer or the log.
    MessageField,
    // The message field, else the trimmed body's last 500 bytes.
    BodyTail,
};

// Passes a 2xx answer; otherwise Device (codes beginning "DEVICE_") or Api {status, message}.
Status check_response_status(const HttpResponse& response, ErrorText text = ErrorText::MessageField);

// Reads a kept answer body as JSON; Http "error decoding response body" when it is not.
Result<nlohmann::json> response_json(const HttpResponse& response);

}  // namespace kivo
