// The HTTP client against loopback peers: answers outside 2xx, transport failures, refused
// headers, body caps, cancellation and the low-speed limit, redirects, https only, and bodies
// streamed to a sink.
#include "core/share/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/share/http_internal.hpp"
#include "testing/python_peer.hpp"

namespace kivo {
namespace {

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        peer_ = testing::PythonPeer::start("fake_s3.py", {}, error);
        ASSERT_TRUE(peer_) << error;
        auto client = build_http_client();
        ASSERT_TRUE(client.ok());
        client_ = *client;
    }

    // The peer answers `status` with `body` as its body.
    Result<HttpResponse> answer(int status, const std::string& body, ResponseBody keep = ResponseBody::Keep) {
        HttpRequest request;
        request.method = "POST";
        request.url = peer_->base() + "/__answer/" + std::to_string(status);
        request.body = std::make_shared<BytesBody>(body);
        request.body_length = body.size();
        request.response_body = keep;
        return client_->send(request);
    }

    std::unique_ptr<testing::PythonPeer> peer_;
    std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, AnswersOutside2xxBecomeErrors) {
    std::string xml = "<?xml version=\"1.0\"?><Error>";
    while (xml.size() < 1499) xml += 'x';
    xml += "\xC3\xA9";  // a two-byte character across byte 1500
    while (xml.size() < 2000) xml += 'y';
    std::string expected_tail = xml.substr(1501);

    // The message with only the JSON message field taken (the sharing server's answers), and with
    // the body's end taken when there is no field (S3's other answers).
    struct Case {
        int status;
        std::string body;
        AppError::Kind kind;
        std::string field_message;
        std::string tail_message;
    };
    const std::string echo = "PUT /v1/me HTTP/1.1\r\nAuthorization: Bearer the-key\r\n\r\n";
    const Case cases[] = {
        {404, R"({"error":{"code":"NOT_FOUND","message":"No such clip"}})", AppError::Kind::Api, "No such clip",
         "No such clip"},
        {401, R"({"error":{"code":"DEVICE_UNKNOWN","message":"Unknown device"}})", AppError::Kind::Device,
         "Unknown device", "Unknown device"},
        {200 + 200, R"({"message":"top level"})", AppError::Kind::Api, "top level", "top level"},
        {400, R"({"error":{"message":""},"message":"ignored"})", AppError::Kind::Api, "Request failed.",
         R"({"error":{"message":""},"message":"ignored"})"},
        {500, "", AppError::Kind::Api, "Request failed.", "Request failed."},
        {500, "  \n\t ", AppError::Kind::Api, "Request failed.", "Request failed."},
        {403, xml, AppError::Kind::Api, "Request failed.", expected_tail},
        {500, echo, AppError::Kind::Api, "Request failed.", "PUT /v1/me HTTP/1.1\r\nAuthorization: Bearer the-key"},
        {500, R"({"echo":")" + echo.substr(0, 20) + R"("})", AppError::Kind::Api, "Request failed.",
         R"({"echo":")" + echo.substr(0, 20) + R"("})"},
        {199 + 100, "", AppError::Kind::Invalid, "", ""},                 // 299 passes
        {302, "moved", AppError::Kind::Api, "Request failed.", "moved"},  // redirects are not followed
        {300, "", AppError::Kind::Api, "Request failed.", "Request failed."},
    };
    for (const Case& c : cases) {
        auto response = answer(c.status, c.body);
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(response->status, c.status);
        for (ErrorText which : {ErrorText::MessageField, ErrorText::BodyTail}) {
            Status checked = check_response_status(*response, which);
            if (c.kind == AppError::Kind::Invalid) {
                EXPECT_TRUE(checked.ok()) << c.status;
                continue;
            }
            ASSERT_FALSE(checked.ok()) << c.status;
            EXPECT_EQ(checked.error().kind(), c.kind) << c.status;
            EXPECT_EQ(checked.error().text(), which == ErrorText::MessageField ? c.field_message : c.tail_message)
                << c.status << " " << c.body;
            if (c.kind == AppError::Kind::Api) {
                EXPECT_EQ(checked.error().status(), c.status);
            }
        }
    }
    EXPECT_EQ(answer(403, "<Error>x</Error>")->status, 403);
    EXPECT_EQ(check_response_status(*answer(403, "<Error>x</Error>"), ErrorText::BodyTail).error().message(),
              "The server answered HTTP 403: <Error>x</Error>");
    EXPECT_EQ(check_response_status(*answer(403, "<Error>x</Error>")).error().message(),
              "The server answered HTTP 403: Request failed.");
    for (int status : {200, 204}) EXPECT_TRUE(check_response_status(*answer(status, "")).ok());
}

TEST(HttpAnswers, MessageAndCodeFromBodies) {
    EXPECT_EQ(error_code_from_body(R"({"error":{"code":""}})"), std::optional<std::string>(""));
    EXPECT_EQ(error_code_from_body(R"({"error":{"code":5}})"), std::nullopt);
    EXPECT_EQ(error_code_from_body("not json"), std::nullopt);
    EXPECT_EQ(error_message_from_body(R"({"error":{"message":7},"message":"x"})"),
              R"({"error":{"message":7},"message":"x"})");
    EXPECT_EQ(error_message_from_body(R"({"error":[1],"message":"top"})"), "top");
    EXPECT_EQ(error_message_from_body(R"({"message":""})"), R"({"message":""})");
    HttpResponse status_199;
    status_199.status = 199;
    EXPECT_FALSE(check_response_status(status_199).ok());
}

TEST_F(HttpClientTest, BodyCaps) {
    // An error body past the cap keeps what was read; the message is its tail.
    client_->error_body_cap = 1000;
    auto cut = answer(500, std::string(5000, 'e') + "END");
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    EXPECT_EQ(cut->body.size(), 1000u);
    EXPECT_TRUE(cut->body_cut);
    EXPECT_EQ(check_response_status(*cut, ErrorText::BodyTail).error().text(), std::string(500, 'e'));

    // A JSON answer past its cap is a decoding failure; a dropped one is not read at all.
    client_->json_body_cap = 100;
    auto large = answer(200, std::string(1000, ' ') + "{}");
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error().message(), "error decoding response body");
    auto dropped = answer(200, std::string(1000, 'x'), ResponseBody::Discard);
    ASSERT_TRUE(dropped.ok());
    EXPECT_TRUE(dropped->body.empty());

    auto not_json = answer(200, "<html>");
    ASSERT_TRUE(not_json.ok());
    EXPECT_EQ(response_json(*not_json).error().message(), "error decoding response body");
}

TEST_F(HttpClientTest, RefusedRequestsAndTransportFailures) {
    // A header value with a line break is refused before anything is sent.
    for (const std::string& value : {std::string("a\r\nInjected: yes"), std::string("a\nb"), std::string("a\rb"),
                                     std::string("a\0b", 3), std::string("\x7f")}) {
        HttpRequest request;
        request.url = peer_->base() + "/";
        request.header("Authorization", "Bearer " + value);
        auto sent = client_->send(request);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().kind(), AppError::Kind::Http);
        EXPECT_EQ(sent.error().message(), "builder error");
    }
    HttpRequest tab;
    tab.url = peer_->base() + "/";
    tab.header("X-Test", "a\tb");
    EXPECT_TRUE(client_->send(tab).ok());

    // Only http and https, and the address never reaches the text.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        HttpRequest request;
        request.url = url;
        auto sent = client_->send(request);
        ASSERT_FALSE(sent.ok()) << url;
        EXPECT_EQ(sent.error().message().find("127.0.0.1"), std::string::npos);
        EXPECT_EQ(sent.error().message().find("passwd"), std::string::npos);
    }

    // A closed port.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(sock);
    HttpRequest closed;
    closed.url = "http://127.0.0.1:" + std::to_string(port) + "/secret?X-Amz-Signature=abc";
    TransportFailure failure;
    auto refused = client_->send(closed, nullptr, &failure);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(refused.error().message(), "error sending request");
    // The cause, host and port for a caller that tells the user what to check.
    EXPECT_EQ(failure.cause, TransportCause::Refused);
    EXPECT_EQ(failure.host, "127.0.0.1");
    EXPECT_EQ(failure.port, port);
    EXPECT_EQ(transport_cause(CURLE_COULDNT_RESOLVE_HOST, 0), TransportCause::NameNotFound);
    EXPECT_EQ(transport_cause(CURLE_COULDNT_CONNECT, ETIMEDOUT), TransportCause::Timeout);
    EXPECT_EQ(transport_cause(CURLE_COULDNT_CONNECT, EHOSTUNREACH), TransportCause::Unreachable);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndWithinTheirLimit) {
    auto get = [&](const std::string& path) {
        HttpRequest request;
        request.url = peer_->base() + path;
        return client_->send(request);
    };
    auto kept = get("/__redirect/0/__bytes/10");
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ(kept->status, 302) << "not followed by default";

    client_->max_redirects = 3;
    auto followed = get("/__redirect/2/__bytes/10");
    ASSERT_TRUE(followed.ok()) << followed.error().message();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, std::string(10, 'k'));
    auto too_many = get("/__redirect/3/__bytes/10");
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().message(), "error following redirect");

    // Only https: a plain address is refused before anything is sent.
    client_->https_only = true;
    auto plain = get("/__bytes/10");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().message(), "builder error");
}

// Takes a streamed body, refusing it past `refuse_after` bytes.
struct RecordingSink : BodySink {
    std::optional<std::optional<std::uint64_t>> announced;  // outer: begin() was called
    std::string bytes;
    std::size_t refuse_after = SIZE_MAX;

    Status begin(std::optional<std::uint64_t> length) override {
        EXPECT_FALSE(announced) << "begun twice";
        EXPECT_TRUE(bytes.empty()) << "begun after the first bytes";
        announced = length;
        return {};
    }
    Status write(std::string_view more) override {
        if (bytes.size() + more.size() > refuse_after) return AppError::invalid("the sink is full");
        bytes.append(more);
        return {};
    }
};

TEST_F(HttpClientTest, StreamedBodiesGoToTheSinkAsTheyArrive) {
    auto stream = [&](const std::string& path, const std::shared_ptr<BodySink>& sink) {
        HttpRequest request;
        request.url = peer_->base() + path;
        request.response_body = ResponseBody::Stream;
        request.sink = sink;
        return client_->send(request);
    };
    // Past the JSON cap: a streamed body has only the sink's limit.
    client_->json_body_cap = 100;
    client_->max_redirects = 1;
    auto whole = std::make_shared<RecordingSink>();
    auto sent = stream("/__redirect/0/__bytes/3000000", whole);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(sent->status, 200);
    EXPECT_TRUE(sent->body.empty());
    EXPECT_EQ(whole->announced, std::optional<std::optional<std::uint64_t>>(3000000u));
    EXPECT_EQ(whole->bytes, std::string(3000000, 'k'));

    // The sink's refusal is the request's error.
    auto full = std::make_shared<RecordingSink>();
    full->refuse_after = 1000;
    auto refused = stream("/__bytes/3000000", full);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Invalid);
    EXPECT_EQ(refused.error().message(), "the sink is full");

    // An error answer's body is kept for its message and never reaches the sink.
    auto unused = std::make_shared<RecordingSink>();
    auto missing = stream("/no-such-bucket/key", unused);
    ASSERT_TRUE(missing.ok()) << missing.error().message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find("NoSuchKey"), std::string::npos);
    EXPECT_FALSE(unused->announced);

    auto no_sink = stream("/__bytes/10", nullptr);
    ASSERT_FALSE(no_sink.ok());
    EXPECT_EQ(no_sink.error().message(), "builder error");
}

TEST_F(HttpClientTest, CancelAndLowSpeedLimitEndAPeerThatNeverAnswers) {
    HttpRequest request;
    request.url = peer_->base() + "/__hang";
    CancelFlag cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.cancel();
    });
    auto sent = client_->send(request, &cancel);
    canceller.join();
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), AppError::Kind::Cancelled);
    EXPECT_EQ(sent.error().message(), "Cancelled.");

    client_->low_speed_time = std::chrono::seconds(2);
    auto stalled = client_->send(request);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().message(), "error sending request");
}

}  // namespace
}  // namespace kivo
