/*
 * Sends one HTTP request through libcurl and turns the outcome into a response or an AppError.
 * HttpClient::send checks the request, sets up a fresh curl handle and blocks while curl calls
 * back for upload data, received bytes and cancellation. The callbacks share a Transfer on send's
 * stack and note there why they stopped, because curl's own code is too coarse to tell. An HTTP
 * error status still counts as a response; callers pass it to check_response_status, and read a
 * JSON answer with response_json.
 */
#include "core/share/http.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/share/http_internal.hpp"
#include "core/share/url.hpp"

namespace kivo {

namespace {

// The longest message taken from an error body, in bytes.
constexpr std::size_t kErrorMessageLimit = 500;

void global_init() {
    // curl's global setup must run once before handles are used, and clients may be built or used
    // on several threads, so call_once makes latecomers wait for the first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one send call, whose address curl hands back to each callback. The pointers are
// borrowed and need to last only until the transfer ends.
struct Transfer {
    const HttpRequest* request = nullptr;
    const HttpClient* client = nullptr;
    const CancelFlag* cancel = nullptr;
    CURL* curl = nullptr;
    HttpResponse response;
    bool body_failed = false;            // the request body's source failed
    bool error_cut = false;              // we stopped reading an error body at its cap
    bool too_large = false;              // a kept 2xx body passed its cap
    bool sink_begun = false;             // the sink was told the announced length
    std::optional<AppError> sink_error;  // the sink refused the body
};

// A 2xx body going to the request's sink.
std::size_t stream_to_sink(Transfer& t, std::string_view bytes) {
    BodySink& sink = *t.request->sink;
    // The sink is opened at the first body bytes rather than before the transfer, since only then
    // are the status and the announced length known.
    if (!t.sink_begun) {
        t.sink_begun = true;
        // curl reports -1 when the server announced no length, as with a chunked answer; the sink
        // then gets nullopt instead of a number.
        curl_off_t length = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        Status begun =
            sink.begin(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
        if (!begun.ok()) {
            t.sink_error = begun.error();
            return 0;
        }
    }
    Status written = sink.write(bytes);
    if (!written.ok()) {
        t.sink_error = written.error();
        return 0;
    }
    return bytes.size();
}

// Routes received bytes by status: a 2xx body is dropped, streamed or kept, while an error body is
// kept up to its own cap whatever the request asked for. Returning less than n makes curl stop
// with CURLE_WRITE_ERROR, and the flag set beforehand tells send which case it was.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
        if (t->request->response_body == ResponseBody::Discard) return n;
        if (t->request->response_body == ResponseBody::Stream) return stream_to_sink(*t, std::string_view(data, n));
        // Tested before appending, so the kept body never exceeds the cap; a body of exactly the
        // cap passes.
        if (t->response.body.size() + n > t->client->json_body_cap) {
            t->too_large = true;
            return 0;
        }
        t->response.body.append(data, n);
        return n;
    }
    // The inner min keeps the unsigned subtraction from wrapping. With a cap of 100, 90 bytes held
    // and 30 arriving, room is 10: ten bytes are added, the body is marked cut and the transfer
    // stops. A body that ends exactly at the cap is not marked.
    const std::size_t room = t->client->error_body_cap - std::min(t->client->error_body_cap, t->response.body.size());
    t->response.body.append(data, std::min(n, room));
    if (n > room) {
        t->response.body_cut = true;
        t->error_cut = true;
        return 0;
    }
    return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->request->body) return 0;
    auto read = t->request->body->read(buffer, size * count);
    if (!read.ok()) {
        // The abort value ends the transfer with the same curl code as a cancellation, so this
        // flag is what lets send tell them apart.
        t->body_failed = true;
        return CURL_READFUNC_ABORT;
    }
    return *read;
}

// A nonzero return aborts the transfer. curl also calls this while no data moves, so a stalled
// transfer can still be cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->cancel && t->cancel->cancelled() ? 1 : 0;
}

// Refuses control characters, spaces, colons and non-ASCII bytes. A colon would end the name
// early, and a line break would start another header.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F || c == ':') return false;
    return true;
}

// Tabs and bytes from 0x80 up are let through; line breaks and the other control characters are
// not.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

}  // namespace

// ---- CancelFlag

void CancelFlag::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex again.
    changed_.notify_all();
}

bool CancelFlag::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// Sleeps for the duration but wakes early on cancel: true means cancelled, false means the time
// ran out. The predicate is tested first, so an earlier cancel returns at once, and it also
// absorbs spurious wakeups.
bool CancelFlag::wait_for(std::chrono::steady_clock::duration duration) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return cancelled_; });
}

// ---- Bodies and requests

Result<std::size_t> BytesBody::read(char* buffer, std::size_t capacity) {
    // Hands out the next piece and advances the offset. Ten bytes read with a capacity of 4 come
    // as 4, 4, 2 and then 0, which on_read passes to curl as the end of the body.
    const std::size_t n = std::min(capacity, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
    // A bad header does not interrupt the chain of calls; the flag makes send refuse the whole
    // request later.
    if (!valid_header_name(name) || !valid_header_value(value)) builder_failed = true;
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// ---- Errors

AppError http_error_to_app_error(int code) {
    // Groups curl's codes by the stage that failed. The default group, kHttpSendError, is also the
    // one for which send fills in a TransportFailure, so moving a code out of it removes that
    // detail.
    switch (static_cast<CURLcode>(code)) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT: return AppError::http(std::string(kHttpBuilderError));
        case CURLE_TOO_MANY_REDIRECTS: return AppError::http(std::string(kHttpRedirectError));
        case CURLE_READ_ERROR:
        case CURLE_WRITE_ERROR:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_BAD_CONTENT_ENCODING: return AppError::http(std::string(kHttpBodyError));
        default: return AppError::http(std::string(kHttpSendError));
    }
}

TransportCause transport_cause(int code, long os_errno) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportCause::NameNotFound;
        case CURLE_COULDNT_CONNECT:
            // The system's errno refines only a failed connect. ETIMEDOUT from the system and
            // curl's own time limit below both come out as Timeout.
            if (os_errno == ECONNREFUSED) return TransportCause::Refused;
            if (os_errno == ETIMEDOUT) return TransportCause::Timeout;
            return TransportCause::Unreachable;
        case CURLE_OPERATION_TIMEDOUT: return TransportCause::Timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE: return TransportCause::Certificate;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED: return TransportCause::Tls;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return TransportCause::Closed;
        default: return TransportCause::Other;
    }
}

std::string_view transport_cause_text(TransportCause cause) {
    switch (cause) {
        case TransportCause::None: return "no failure";
        case TransportCause::Refused: return "connection refused";
        case TransportCause::Unreachable: return "no route to the address";
        case TransportCause::NameNotFound: return "name not found";
        case TransportCause::Timeout: return "timed out";
        case TransportCause::Certificate: return "certificate not accepted";
        case TransportCause::Tls: return "the secure connection failed";
        case TransportCause::Closed: return "the connection closed without an answer";
        case TransportCause::Other: break;
    }
    return "the transfer failed";
}

Result<std::shared_ptr<HttpClient>> build_http_client() {
    global_init();
    return std::make_shared<HttpClient>();
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const CancelFlag* cancel,
                                      TransportFailure* failure) const {
    // Reset before any return, so a reused object cannot show the cause of an earlier request.
    if (failure) *failure = TransportFailure{};
    if (request.builder_failed) return AppError::http(std::string(kHttpBuilderError));
    // Checked again because builder_failed covers only headers added through header(), not entries
    // put into the list directly.
    for (const auto& [name, value] : request.headers)
        if (!valid_header_name(name) || !valid_header_value(value))
            return AppError::http(std::string(kHttpBuilderError));
    if (!valid_header_value(user_agent)) return AppError::http(std::string(kHttpBuilderError));
    if (request.response_body == ResponseBody::Stream && !request.sink)
        return AppError::http(std::string(kHttpBuilderError));
    if (cancel && cancel->cancelled()) return AppError::cancelled();
    global_init();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return AppError::http(std::string(kHttpBuilderError));
    struct SlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const auto& [name, value] : request.headers) {
        // curl treats "Name:" with nothing after it as an order to remove that header; "Name;" is
        // its form for sending one with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // A failed append returns null and leaves the old list alone, still owned by headers. On
        // success the returned head is usually the one already held, so it is released before the
        // reset, which would otherwise free the list it is taking over.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return AppError::http(std::string(kHttpBuilderError));
        (void)headers.release();
        headers.reset(next);
    }

    Transfer t;
    t.request = &request;
    t.client = this;
    t.cancel = cancel;
    t.curl = curl.get();
    CURL* h = curl.get();
    bool setup_ok = true;
    // Remembers whether any option failed, so one test after the last option covers them all and
    // nothing is sent with a setting missing.
    const auto set = [&](CURLcode code) { setup_ok = setup_ok && code == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    // The same list governs redirects, so with https_only a redirect to plain http fails instead
    // of being followed.
    const char* protocols = https_only ? "https" : "http,https";
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, max_redirects > 0 ? 1L : 0L));
    // With max_redirects at 0 nothing is followed, and a 3xx answer reaches the caller as an
    // ordinary response.
    if (max_redirects > 0) set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects));
    set(curl_easy_setopt(h, CURLOPT_VERBOSE, 0L));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_limit.count())));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, low_speed_bytes));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_time.count())));
    // Zero means no limit on the whole transfer; the connect and low-speed limits still apply, so
    // long uploads can run while they make progress.
    if (total_limit.count() > 0) set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count())));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t));
    if (!ca_file.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()));
    // Upload mode makes curl pull the body through on_read and announce body_length as its size.
    // Without a body, HEAD needs NOBODY, because merely renaming the method would leave curl
    // waiting for a body that never comes.
    if (request.body) {
        set(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
        set(curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 262144L));
        set(curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read));
        set(curl_easy_setopt(h, CURLOPT_READDATA, &t));
        set(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_length)));
        // Upload mode already sends PUT; other methods, such as POST or PATCH, replace only the
        // method name.
        if (request.method != "PUT") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    } else if (request.method == "HEAD") {
        set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
    } else if (request.method != "GET") {
        set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
    if (!setup_ok) return AppError::http(std::string(kHttpBuilderError));

    // Blocks until the transfer ends. The callbacks run on this thread inside the call, which is
    // why they can use t without a lock.
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    if (rc == CURLE_OK) return std::move(t.response);
    // The order of these tests matters. A failed body source shares its curl code with a
    // cancellation, and a refusing sink shares the write error with both caps, so the recorded
    // reasons come before the general codes.
    if (t.body_failed) return AppError::http(std::string(kHttpBodyError));
    if (t.sink_error) return std::move(*t.sink_error);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return AppError::cancelled();
    // Stopping at the error cap was deliberate, so the caller still gets the status and the start
    // of the body. A kept 2xx body over its cap is an error instead, since half a JSON text is of
    // no use.
    if (rc == CURLE_WRITE_ERROR && t.error_cut) return std::move(t.response);
    if (rc == CURLE_WRITE_ERROR && t.too_large) return AppError::http(std::string(kHttpDecodeError));
    AppError error = http_error_to_app_error(rc);
    // Only failures to send or receive get a cause and an address; for other errors the caller's
    // object stays as reset above.
    if (failure && error.message() == kHttpSendError) {
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        failure->cause = transport_cause(rc, os_errno);
        // The host and port of the address asked for (never its path or query).
        if (UrlParse parsed = parse_url(request.url); parsed.ok()) {
            failure->host = parsed.url->host.value_or("");
            failure->port = parsed.url->port_or_default().value_or(0);
        }
    }
    return error;
}

// ---- Answers

std::optional<std::string> error_code_from_body(std::string_view text) {
    // With exceptions turned off, text that is not JSON gives a discarded value, so a plain-text
    // error page simply has no code.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto error = value.find("error");
    if (error == value.end() || !error->is_object()) return std::nullopt;
    auto code = error->find("code");
    if (code == error->end() || !code->is_string()) return std::nullopt;
    return code->get<std::string>();
}

std::optional<std::string> message_field_from_body(std::string_view text) {
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const nlohmann::json* found = nullptr;
    auto error = value.find("error");
    // A message inside "error" wins over one at the top level, even when it is unusable:
    // {"error":{"message":5},"message":"x"} gives nothing, not "x".
    if (error != value.end() && error->is_object() && error->contains("message")) {
        found = &(*error)["message"];
    } else if (auto message = value.find("message"); message != value.end()) {
        found = &*message;
    }
    if (!found || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
    return found->get<std::string>();
}

std::string error_message_from_body(std::string_view text) {
    // Prefers the server's own message field, then text taken from the body within the limit, then
    // a fixed sentence, so the result is never empty.
    if (auto field = message_field_from_body(text)) return std::move(*field);
    std::string tail = error_tail(text, kErrorMessageLimit);
    if (tail.empty()) return "Request failed.";
    return tail;
}

Status check_response_status(const HttpResponse& response, ErrorText which) {
    if (response.status >= 200 && response.status <= 299) return {};
    // Works on a copy with invalid UTF-8 replaced, because the text may end up in a message. A
    // body cut at its cap is usually no longer valid JSON, so its code is lost and the message
    // comes from the fallback.
    const std::string text = utf8_lossy(response.body);
    auto code = error_code_from_body(text);
    // Any choice but BodyTail keeps raw body text out of the message and uses only the JSON field
    // or the fixed sentence.
    std::string message = which == ErrorText::BodyTail ? error_message_from_body(text)
                                                       : message_field_from_body(text).value_or("Request failed.");
    // rfind from position 0 matches only at the start, so "DEVICE_X" qualifies and "MY_DEVICE_X"
    // does not. A device error carries the message but not the HTTP status.
    if (code && code->rfind("DEVICE_", 0) == 0) return AppError::device(std::move(message));
    return AppError::api(response.status, std::move(message));
}

Result<nlohmann::json> response_json(const HttpResponse& response) {
    // Parses the raw bytes without repairing them, so an empty body or invalid UTF-8 is a decode
    // error. The status is not looked at here; check_response_status has to come first.
    nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
    if (value.is_discarded()) return AppError::http(std::string(kHttpDecodeError));
    return value;
}

}  // namespace kivo
