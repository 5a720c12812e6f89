// Upload throughput and memory: our S3 PUT and our sharing-server upload of a 256 MiB file against
// `curl -T` of the same file to the same loopback peer (in sink mode: it drops the bytes), and the
// growth of the peak resident size while a 1 GiB file is uploaded (it must not follow the size).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench/bench_util.hpp"
#include "core/share/s3.hpp"
#include "core/share/server_client.hpp"
#include "testing/python_peer.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using Clock = std::chrono::steady_clock;

namespace {

// Fills path with size bytes. The sparse form only sets the length, so the file reads as zeros and
// costs almost no write time; the other form writes real bytes. Creation truncates, so an older
// file at the path leaves nothing behind.
void make_file(const std::filesystem::path& path, std::uint64_t size, bool sparse) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bench::check(fd >= 0, "creating " + path.string());
    if (sparse) {
        bench::check(::ftruncate(fd, static_cast<off_t>(size)) == 0, "ftruncate");
    } else {
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) & 0xFF);
        for (std::uint64_t left = size; left > 0;) {
            // The last chunk shrinks to what is left, so the file ends at exactly size bytes. With
            // 256 MiB that is 256 full blocks of 1 MiB. A short write counts as a failure and is
            // not resumed.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            bench::check(::write(fd, block.data(), n) == static_cast<ssize_t>(n), "write");
            left -= n;
        }
    }
    ::close(fd);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns the wall time of a whole curl process, its start-up included. The -f option turns an
// HTTP error status into a failed exit, so a refused upload cannot pass for a fast one.
double curl_put(const std::filesystem::path& file, const std::string& url, const std::string& type) {
    const auto start = Clock::now();
    auto run = run_to_completion(
        Command("curl", {"-sS", "-f", "-o", "/dev/null", "-T", file.string(), "-H", "Content-Type: " + type, url}));
    bench::check(run.ok(), "curl -T");
    return seconds_since(start);
}

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls during the life of the
// process. RUSAGE_SELF leaves out child processes, so curl's memory is not counted.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    constexpr std::uint64_t kSize = 256ull << 20;
    // The size of kSize in MiB, used as the numerator of the rates; the two constants have to
    // change together.
    constexpr double kMiB = 256.0;
    testing::TempDir dir("kivo-upload-bench");
    const auto file = dir / "clip.mp4";
    make_file(file, kSize, false);
    const auto big = dir / "big.mp4";
    // 1 GiB without writing the data: this file is only used for the memory figure, not for a
    // throughput.
    make_file(big, 1ull << 30, true);

    std::string error;
    // S3.
    {
        auto peer = testing::PythonPeer::start("fake_s3.py", {"--sink"}, error);
        bench::check(peer != nullptr, "fake_s3.py: " + error);
        TargetConfig::S3 target;
        target.id = "b";
        target.label = "bench";
        target.endpoint = peer->base();
        target.bucket = "clips";
        target.accessKey = "AKIDEXAMPLE";
        target.publicBaseUrl = "https://cdn.example";
        // Path style puts the bucket in the URL path. The peer sits on a loopback address, which
        // has no bucket host names.
        target.pathStyle = true;
        auto uploader = S3Uploader::create(target, "secret");
        bench::check(uploader.ok(), "S3Uploader");
        LibraryItem item;
        item.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
        item.path = file;

        std::vector<double> ours, theirs;
        for (int i = 0; i < 3; ++i) {
            // Our time covers building the upload as well as running it. Ours and curl take turns
            // within a round, so a slow spell of the machine tends to touch both, and the median
            // of three drops a single outlier.
            const auto start = Clock::now();
            bench::check((*uploader)->upload(item, {}, nullptr)->run().ok(), "our S3 PUT");
            ours.push_back(seconds_since(start));
            // Signed anew in each round with the current time, and before curl_put starts its
            // clock, so signing is not part of curl's time.
            const std::string address = (*uploader)->presigned_put((*uploader)->object_key(item), std::time(nullptr));
            theirs.push_back(curl_put(file, address, "video/mp4"));
        }
        const double ours_rate = kMiB / bench::median(ours), curl_rate = kMiB / bench::median(theirs);
        std::printf("s3_put_256mib_ours: %.0f MiB/s\n", ours_rate);
        std::printf("s3_put_256mib_curl: %.0f MiB/s\n", curl_rate);
        // Above 1 means ours is faster. With medians of 0.50 s for ours and 0.40 s for curl, the
        // rates are 512 and 640 MiB/s and the ratio is 0.800.
        std::printf("s3_put_throughput_ratio: %.3f ratio\n", ours_rate / curl_rate);

        LibraryItem big_item = item;
        big_item.path = big;
        // Read after the 256 MiB rounds, so what those needed is already in the baseline. An
        // uploader that held whole files in memory would show about 768 MiB of growth here (1024 -
        // 256); one that streams stays near 0.
        const long before = peak_rss_kib();
        bench::check((*uploader)->upload(big_item, {}, nullptr)->run().ok(), "our 1 GiB S3 PUT");
        std::printf("s3_put_1gib_peak_rss_growth: %.1f MiB\n", (peak_rss_kib() - before) / 1024.0);
    }
    // The sharing server.
    {
        auto peer = testing::PythonPeer::start("fake_sharing_server.py",
                                               {"--mode", "sink", "--store", dir.path().string()}, error);
        bench::check(peer != nullptr, "fake_sharing_server.py: " + error);
        auto client = server_client_new("k", "Kivo", peer->base(), "account-key");
        bench::check(client.ok(), "server_client_new");
        LibraryItem item;
        item.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
        item.title = "bench";
        item.path = file;
        std::vector<double> ours, theirs;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            bench::check((*client)->upload(item, {}, nullptr)->run().ok(), "our server upload");
            ours.push_back(seconds_since(start));
            // curl sends one plain PUT to a fixed path on the peer, while our time covers the
            // client's whole upload job.
            theirs.push_back(curl_put(file, peer->base() + "/upload/clip-1", "video/mp4"));
        }
        const double ours_rate = kMiB / bench::median(ours), curl_rate = kMiB / bench::median(theirs);
        std::printf("server_upload_256mib_ours: %.0f MiB/s\n", ours_rate);
        std::printf("server_upload_256mib_curl: %.0f MiB/s\n", curl_rate);
        std::printf("server_upload_throughput_ratio: %.3f ratio\n", ours_rate / curl_rate);

        LibraryItem big_item = item;
        big_item.path = big;
        // The mark is shared by the whole process, so this baseline also holds the peak of the S3
        // part. Only memory beyond that earlier peak shows up as growth.
        const long before = peak_rss_kib();
        bench::check((*client)->upload(big_item, {}, nullptr)->run().ok(), "our 1 GiB server upload");
        std::printf("server_upload_1gib_peak_rss_growth: %.1f MiB\n", (peak_rss_kib() - before) / 1024.0);
    }
    return 0;
}
