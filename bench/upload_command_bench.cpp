// The upload command end to end: a 200 MB library item uploaded through kivo-ipc to the loopback S3
// peer (sink mode: it drops the bytes) against `curl -T` of the same file to an address presigned by
// the same code, in the same run; and how many progress events one upload sends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "core/share/s3.hpp"
#include "core/share/s3_internal.hpp"
#include "testing/ipc_client.hpp"
#include "testing/keyring_session.hpp"
#include "testing/python_peer.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr const char* kItemId = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
// Decimal megabytes, unlike a MiB count: 200,000,000 bytes. The rates below divide by 1e6 to
// match.
constexpr std::uint64_t kSize = 200ull * 1000 * 1000;

void make_file(const std::filesystem::path& path) {
    // The parent directories do not exist yet in the fresh temporary home, and open() with O_CREAT
    // creates only the file itself.
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bench::check(fd >= 0, "creating " + path.string());
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) & 0xFF);
    for (std::uint64_t left = kSize; left > 0;) {
        // 200,000,000 bytes are 190 full blocks of 1,048,576 and a last one of 770,560, which this
        // minimum cuts to size.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        bench::check(::write(fd, block.data(), n) == static_cast<ssize_t>(n), "write");
        left -= n;
    }
    ::close(fd);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    std::string error;
    // Declared first and so destroyed last: the keyring outlives the peer and the kivo-ipc client
    // declared after it.
    auto keyring = kivo::testing::KeyringSession::start(error);
    bench::check(keyring != nullptr, "keyring: " + error);
    kivo::testing::TempDir home("kivo-upload-command-bench");
    const auto file = home.path() / "lib" / "clips" / (std::string(kItemId) + ".mp4");
    make_file(file);
    // The library entry for the file just written. Its id is what the upload call names, and its
    // path and sizeBytes have to agree with the real file.
    const json item = {{"id", kItemId},
                       {"kind", "clip"},
                       {"title", "bench"},
                       {"path", file.string()},
                       {"createdAt", "2024-01-31T12:00:00Z"},
                       {"durationSeconds", 60.0},
                       {"sizeBytes", kSize},
                       {"width", 1920},
                       {"height", 1080},
                       {"hasAudio", true},
                       {"thumbnail", nullptr},
                       {"uploads", json::array()}};
    // The library and the settings are written before the client is constructed, so both files are
    // in place when kivo-ipc starts. json::array makes the one entry a list of one instead of
    // leaving the braces to be interpreted.
    home.write("lib/library.json", json({{"version", 1}, {"items", json::array({item})}}).dump(2));

    auto peer = kivo::testing::PythonPeer::start("fake_s3.py", {"--sink"}, error);
    bench::check(peer != nullptr, "fake_s3.py: " + error);
    // The target as the settings file holds it. Its id "b" is the key for the secret and upload
    // calls below, and the secret is not part of this object.
    const json target = {
        {"kind", "s3"}, {"id", "b"},         {"label", "bench"},           {"endpoint", peer->base()},
        {"region", ""}, {"bucket", "clips"}, {"accessKey", "AKIDEXAMPLE"}, {"publicBaseUrl", "https://cdn.example"},
        {"prefix", ""}, {"pathStyle", true}};
    home.write(".config/io.kivo.app/settings.json",
               json({{"libraryDir", (home.path() / "lib").string()}, {"targets", json::array({target})}}).dump(2));

    kivo::testing::IpcClient::Options options;
    options.home = home.path();
    options.env = {{"KIVO_NO_AUDIO_DEVICES", "1"}, {"DISPLAY", std::nullopt}};
    kivo::testing::IpcClient ipc(options);
    bench::check(ipc.ok(), "kivo-ipc");
    // The secret goes in through its own command and has to be set before the first upload. An
    // answer without an "ok" field counts as a failure.
    bench::check(ipc.call("target_set_secret", {{"targetId", "b"}, {"secret", "secret"}}).value("ok", false),
                 "target_set_secret");

    // The same object address the uploader signs.
    TargetConfig::S3 config;
    // These fields repeat the JSON target by hand. A change to the endpoint, bucket or path style
    // in only one of them would send curl and the command to different addresses.
    config.id = "b";
    config.endpoint = peer->base();
    config.bucket = "clips";
    config.accessKey = "AKIDEXAMPLE";
    config.publicBaseUrl = "https://cdn.example";
    config.pathStyle = true;
    auto uploader = S3Uploader::create(config, "secret");
    bench::check(uploader.ok(), "S3Uploader");
    LibraryItem library_item;
    library_item.id = kItemId;
    library_item.path = file;
    // The key is encoded before it is parsed against the bucket URL, so a character such as ? or #
    // in it stays in the path and does not start a query or fragment. The address is the same for
    // all rounds, so it is built once.
    UrlParse object =
        parse_url(percent_encode_unreserved((*uploader)->object_key(library_item), true), &(*uploader)->bucket_url());
    bench::check(object.ok(), "object address");

    std::vector<double> ours, theirs;
    std::size_t events_before = 0;
    std::size_t progress_events = 0;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        // Timed from the request to its answer, so the figure includes the trip through kivo-ipc
        // and not just the PUT. The clock is read before the answer is checked and the events are
        // counted.
        const json answer = ipc.call("upload", {{"id", kItemId}, {"targetId", "b"}, {"meta", json::object()}});
        ours.push_back(seconds_since(start));
        bench::check(answer.value("ok", false), "upload: " + answer.dump());
        const auto events = ipc.events();
        progress_events = 0;
        // events() is read as a list that keeps growing, so counting starts where the previous
        // round ended: if round one leaves 40 events, round two starts at index 40. The count is
        // reset in each round, so the printed number is that of the last upload, not a sum.
        for (std::size_t e = events_before; e < events.size(); ++e)
            if (events[e].value("event", "") == "plova://upload-progress") ++progress_events;
        events_before = events.size();

        const std::string secret = "secret";
        // Holds a pointer to secret, which therefore has to outlive presign_s3_url below. It is
        // built per round to carry the current time.
        PresignRequest presign{"PUT", *object.url, "auto", "AKIDEXAMPLE", &secret, std::time(nullptr), 3600};
        const auto curl_start = Clock::now();
        // The address is signed here, after curl_start, so signing is within curl's time.
        auto run = run_to_completion(Command("curl", {"-sS", "-f", "-o", "/dev/null", "-T", file.string(), "-H",
                                                      "Content-Type: video/mp4", presign_s3_url(presign)}));
        bench::check(run.ok(), "curl -T");
        theirs.push_back(seconds_since(curl_start));
    }
    const double mb = static_cast<double>(kSize) / 1e6;
    const double ours_rate = mb / bench::median(ours), curl_rate = mb / bench::median(theirs);
    std::printf("upload_command_200mb_ours: %.0f MB/s\n", ours_rate);
    std::printf("upload_command_200mb_curl: %.0f MB/s\n", curl_rate);
    // A ratio of times, not of rates, so above 1 means ours is slower: 0.50 s against 0.40 s gives
    // 1.250.
    std::printf("upload_command_time_ratio: %.3f ratio\n", bench::median(ours) / bench::median(theirs));
    std::printf("upload_command_progress_events: %zu events\n", progress_events);
    (void)ipc.finish();
    return 0;
}
