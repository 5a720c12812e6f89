// Real FFmpeg uploading a live capture's segments and segment list into the store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/memstore_internal.hpp"
#include "core/buffer/pipeline_shared.hpp"
#include "core/buffer/segments.hpp"
#include "core/buffer/segments_internal.hpp"

namespace {

using kivo::PipelineShared;

// Body of a GET over a fresh loopback connection; none when the store does not answer 200.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path) {
    // The order of the checks matters here: a refused connection, a short send, a non-200 answer
    // and a truncated body all come back as none, so a caller sees a body just when a complete 200
    // answer arrived.
    kivo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Without a receive timeout a store that accepts but stays silent would hang the test; with
    // it, recv fails after 20 seconds and the missing answer is reported as none.
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    // The loop below reads until the stream ends, so the request has to ask for closing; on a
    // connection kept alive it would sit there until the receive timeout.
    const std::string request = "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE could end
    // the whole test process once the store has been shut down.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    const auto head_end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || head_end == std::string::npos) return std::nullopt;
    const std::string body = answer.substr(head_end + 4);
    // End of stream, error and timeout all end the loop above alike, so the announced length is
    // what tells a whole body from a cut one: 900 bytes received of 1000 announced finds no
    // "Content-Length: 900" and gives none.
    if (answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n") == std::string::npos)
        return std::nullopt;
    return body;
}

TEST(MemStoreWithFfmpeg, StoresOneSecondSegmentsAndTheirListOverLoopback) {
    auto started = kivo::memstore_start();
    ASSERT_TRUE(started) << started.error().message();
    // Port, id and store pointer are copied out before the record is moved into the shared state
    // below. The extra shared pointer also keeps the store object alive after that state is
    // dropped, so its stop flag can still be read.
    const std::uint16_t port = started->port;
    const std::string store_id = started->store_id;
    auto store = started->store;
    auto shared =
        std::make_shared<PipelineShared>(std::filesystem::path("/nonexistent"), "ffmpeg", std::move(*started),
                                         std::make_shared<std::atomic<std::uint32_t>>(600),
                                         std::make_shared<std::atomic<std::uint32_t>>(1800), kivo::kMemoryBufferCap);

    // FFmpeg's segment muxer opens the list and every segment through its HTTP protocol when
    // given URLs: each segment is one chunked POST, the list one chunked POST that grows.
    kivo::Command ffmpeg("ffmpeg", {"-hide_banner",
                                    "-nostats",
                                    "-loglevel",
                                    "warning",
                                    "-y",
                                    "-re",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=160x120:rate=25",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=440:sample_rate=48000",
                                    "-t",
                                    "4",
                                    "-map",
                                    "0:v",
                                    "-map",
                                    "1:a",
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "ultrafast",
                                    "-g",
                                    "25",
                                    "-c:a",
                                    "aac",
                                    "-f",
                                    "segment",
                                    "-segment_time",
                                    "1",
                                    "-segment_format",
                                    "mpegts",
                                    "-reset_timestamps",
                                    "0",
                                    "-segment_list",
                                    kivo::memstore_url(port, store_id, "segments.csv"),
                                    "-segment_list_type",
                                    "csv",
                                    kivo::memstore_url(port, store_id, "seg_%08d.ts")});
    // Refresh while FFmpeg uploads, as the housekeeping thread does.
    std::atomic<bool> done{false};
    // The thread uses `done` and `shared` by reference, so it has to be joined before either goes
    // away.
    std::thread housekeeping([&] {
        while (!done.load()) {
            kivo::refresh_segments(*shared);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The result is not asserted yet: a failing ASSERT returns from the test at once, and
    // destroying a thread that is still joinable terminates the process.
    auto run = kivo::run_to_completion(ffmpeg, std::chrono::seconds(120));
    done = true;
    housekeeping.join();
    ASSERT_TRUE(run) << run.error().message();
    // The last lines of the list may arrive after the thread's final pass, so one more refresh
    // runs once FFmpeg has exited; the offset and count checks below depend on it.
    kivo::refresh_segments(*shared);

    EXPECT_GT(store->received_bytes.load(), 0u);
    const std::string list = *store->segment_list.lock();
    const auto listed = kivo::parse_segment_list(list);
    // At 25 frames a second, "-g 25" gives a key frame at least once a second, and segments are
    // cut at key frames, so 4 seconds of input give about four; three leaves room for the cuts to
    // shift.
    ASSERT_GE(listed.size(), 3u) << list;
    std::vector<kivo::SegmentEntry> kept;
    {
        // The entries are copied inside this block so that the lock is released before the HTTP
        // requests below.
        auto state = shared->segment_lock.lock();
        kept = state->segments;
        EXPECT_EQ(state->csv_offset, list.size());
    }
    ASSERT_EQ(kept.size(), listed.size());
    // Each entry from the refreshed state is held against the list parsed afresh, the bytes in the
    // store and the bytes served over HTTP, so a fault in one of them shows as a difference.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& entry = kept[i];
        EXPECT_EQ(entry.index, i);
        EXPECT_EQ(entry.name, listed[i].name);
        EXPECT_NEAR(entry.end - entry.start, 1.0, 0.25) << entry.name;
        const auto stored = kivo::memstore_get(*store, entry.name);
        ASSERT_TRUE(stored) << entry.name;
        EXPECT_GT(entry.size, 0u);
        EXPECT_EQ(entry.size, stored->size()) << entry.name;
        const auto served = http_get(port, kivo::memstore_path_prefix(store_id) + entry.name);
        ASSERT_TRUE(served) << entry.name;
        EXPECT_EQ(served->size(), entry.size) << entry.name;
        EXPECT_EQ(*served, stored->view()) << entry.name;
    }

    // A later FFmpeg run reads a segment back from the store.
    auto probe =
        kivo::run_to_completion(kivo::Command("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                                          "csv=p=0", kivo::memstore_url(port, store_id, kept[1].name)}),
                                std::chrono::seconds(60));
    // Index 1 exists because at least three segments were listed and the counts matched. A segment
    // from the middle of the run also has to be readable without the one before it.
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_NE(probe->out.find("h264"), std::string::npos) << probe->out;
    EXPECT_NE(probe->out.find("aac"), std::string::npos) << probe->out;

    // Dropping the session's state shuts the store down: nothing is served any more.
    shared.reset();
    EXPECT_TRUE(store->stop.load());
    for (const auto& entry : kept) {
        EXPECT_FALSE(kivo::memstore_get(*store, entry.name));
        // A refused connection, an empty answer and a 404 all give none, so this holds whether or
        // not the listener has already gone.
        EXPECT_FALSE(http_get(port, kivo::memstore_path_prefix(store_id) + entry.name)) << entry.name;
    }
}

}  // namespace
