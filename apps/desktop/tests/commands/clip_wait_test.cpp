// Waiting for a clip to be processed, with a short processing limit and poll interval, against the
// loopback sharing server: the deadline ends a wait that never finishes, and polling goes on until
// a final status.
#include "apps/desktop/commands/clip_wait.hpp"

#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "testing/python_peer.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::commands {
namespace {

using testing::TempDir;

Runtime& test_runtime() {
    static Runtime* runtime = new Runtime(1);
    return *runtime;
}

std::size_t clip_requests(const TempDir& store) {
    std::ifstream in(store.path() / "requests.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"GET\"") != std::string::npos) ++count;
    return count;
}

Result<WaitOutcome> wait(const std::string& base, const std::string& remote_id,
                         std::chrono::seconds limit = std::chrono::seconds(2)) {
    auto client = server_client_new("home", "Home", base, "account-key");
    EXPECT_TRUE(client.ok());
    (*client)->poll_interval = std::chrono::milliseconds(200);
    (*client)->processing_limit = limit;
    std::promise<Result<WaitOutcome>> done;
    auto answer = done.get_future();
    wait_for_clip(test_runtime(), *client, remote_id,
                  [&done](Result<WaitOutcome> outcome) { done.set_value(std::move(outcome)); });
    return answer.get();
}

TEST(ClipWait, TheDeadlineEndsAWaitThatNeverFinishes) {
    TempDir store("kivo-wait");
    std::string error;
    auto server = testing::PythonPeer::start("fake_sharing_server.py",
                                             {"--mode", "processing", "--store", store.path().string()}, error);
    ASSERT_TRUE(server) << error;
    auto outcome = wait(server->base(), "clip-1");
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(*outcome, WaitOutcome::Timeout);
    // Several polls went out before the deadline, one at a time.
    EXPECT_GE(clip_requests(store), 2u);
}

TEST(ClipWait, PollsUntilAFinalStatus) {
    TempDir store("kivo-wait");
    std::string error;
    // The first answer is "ready" in lower case, which is not final; the third is READY.
    auto server = testing::PythonPeer::start("fake_sharing_server.py",
                                             {"--mode", "ready:3", "--store", store.path().string()}, error);
    ASSERT_TRUE(server) << error;
    auto outcome = wait(server->base(), "clip-1", std::chrono::seconds(120));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(*outcome, WaitOutcome::Ready);
    EXPECT_EQ(clip_requests(store), 3u);
}

TEST(ClipWait, AFailedRequestEndsTheWait) {
    // Nothing listens there: the transport failure is the answer, without a retry.
    auto outcome = wait("http://127.0.0.1:9", "clip-1");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), AppError::Kind::Http);
}

}  // namespace
}  // namespace kivo::commands
