// The library at 500, 5,000 and 20,000 items (tiny files, a generated library.json; the counts from
// KIVO_BENCH_ITEMS, e.g. "500,5000" for a quick run):
//  - the first list after start: in this process (open and list), and through kivo-ipc from its
//    start (the tools probe of the engine included) to the first answer;
//  - library_list warm through kivo-ipc (p50, p99), the answer's size, and get_status answered
//    while lists are under way;
//  - in this process: the list rebuilt after a change, and the list kept;
//  - opening a folder of that many stray files (adoption, no probe);
//  - 40 new videos found at opening (FFmpeg's MP4 files read in place, other files asked of ffprobe
//    side by side) against ffprobe run on each one after another.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "core/base/process.hpp"
#include "core/library/library.hpp"
#include "core/library/media.hpp"
#include "testing/media_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::bench::check;

class Pipe {
public:
    explicit Pipe(kivo::Child& child) : child_(child) {}
    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        kivo::bench::check(
            ::write(child_.stdin_pipe().get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()),
            "writing to kivo-ipc");
    }
    std::string read_line() {
        std::size_t searched = 0;  // only new bytes are searched for the line end
        for (;;) {
            const auto end = buffer_.find('\n', searched);
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            searched = buffer_.size();
            char chunk[1 << 16];
            const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
            kivo::bench::check(n > 0, "reading from kivo-ipc");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads until the answer of `id`; answers the line.
    std::string answer_of(const std::string& id) {
        const std::string prefix = "{\"id\":\"" + id + "\",\"ok\":true";
        for (;;) {
            std::string line = read_line();
            if (line.rfind(prefix, 0) == 0) return line;
            kivo::bench::check(line.rfind("{\"id\":\"" + id + "\"", 0) != 0, "answer " + line.substr(0, 200));
        }
    }

private:
    kivo::Child& child_;
    std::string buffer_;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A home whose library holds `count` items.
void seed_library(const kivo::testing::TempDir& home, unsigned count) {
    const auto library = home.path() / "Videos" / "Kivo";
    home.write(".config/io.kivo.app/settings.json", nlohmann::json{{"libraryDir", library.string()}}.dump());
    kivo::bench::write_seeded_library(library, count);
}

void measure_in_process(unsigned count) {
    kivo::testing::TempDir home("kivo-list-bench");
    seed_library(home, count);
    const fs::path root = home.path() / "Videos" / "Kivo";

    kivo::Library library(root);
    auto start = Clock::now();
    auto first = library.list_text();
    const double first_ms = ms_since(start);
    check(first.ok() && (*first)->ok(), "first list");

    // After a change (a title), the text is written again; unchanged, it is kept.
    std::vector<double> rebuilt, kept;
    for (int round = 0; round < 20; ++round) {
        {
            auto index = library.lock_loaded();
            check(index.ok(), "index");
            (*index)->items[static_cast<std::size_t>(round) % count].title = fmt::format("Renamed {}", round);
        }
        start = Clock::now();
        check(library.list_text().ok(), "list");
        rebuilt.push_back(ms_since(start));
        start = Clock::now();
        check(library.list_text().ok(), "list");
        kept.push_back(ms_since(start));
    }
    std::printf("library_first_list_in_process_%u: %.1f ms\n", count, first_ms);
    std::printf("library_list_after_change_in_process_%u_p50: %.2f ms\n", count, percentile(rebuilt, 0.5));
    std::printf("library_list_kept_in_process_%u_p50: %.3f ms\n", count, percentile(kept, 0.5));

    // A folder of stray files and no library.json: every file adopted (no probe tool).
    fs::remove(root / "library.json");
    fs::remove(root / "library.json.bak");
    kivo::Library strays(root);
    start = Clock::now();
    auto adopted = strays.list_text();
    const double adopt_ms = ms_since(start);
    check(adopted.ok(), "adopting");
    std::printf("library_first_list_adopting_%u_files: %.1f ms\n", count, adopt_ms);
    std::fflush(stdout);
}

void measure_through_ipc(unsigned count) {
    kivo::testing::TempDir home("kivo-list-bench");
    seed_library(home, count);

    kivo::Command command(KIVO_IPC_PROGRAM, {"--home", home.path().string()});
    command.in = kivo::Stdio::Pipe;
    command.out = kivo::Stdio::Pipe;
    command.err = kivo::Stdio::Null;
    command.unset_env("DISPLAY");
    command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
    const auto start = Clock::now();
    auto child = kivo::Child::spawn(command);
    kivo::bench::check(child.ok(), "starting kivo-ipc");
    Pipe pipe(**child);

    // The first list loads library.json.
    pipe.write_line(R"({"cmd":"library_list","id":"warm"})");
    const std::string first = pipe.answer_of("warm");
    const double first_ms = ms_since(start);
    kivo::bench::check(nlohmann::json::parse(first)["value"].size() == count, "the list holds every item");

    const int rounds = count > 10000 ? 50 : 200;
    std::vector<double> list_ms;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string id = fmt::format("l{}", i);
        const auto sent = Clock::now();
        pipe.write_line(R"({"cmd":"library_list","id":")" + id + "\"}");
        answer_bytes = pipe.answer_of(id).size();
        list_ms.push_back(ms_since(sent));
    }

    // get_status sent right behind a list: how long the page waits for it meanwhile.
    std::vector<double> status_ms;
    for (int i = 0; i < rounds; ++i) {
        const std::string list_id = fmt::format("b{}", i);
        const std::string status_id = fmt::format("s{}", i);
        pipe.write_line(R"({"cmd":"library_list","id":")" + list_id + "\"}");
        const auto sent = Clock::now();
        pipe.write_line(R"({"cmd":"get_status","id":")" + status_id + "\"}");
        bool status_seen = false;
        bool list_seen = false;
        while (!status_seen || !list_seen) {
            const std::string line = pipe.read_line();
            if (line.rfind("{\"id\":\"" + status_id + "\",\"ok\":true", 0) == 0) {
                status_ms.push_back(ms_since(sent));
                status_seen = true;
            } else if (line.rfind("{\"id\":\"" + list_id + "\",\"ok\":true", 0) == 0) {
                list_seen = true;
            }
        }
    }

    std::printf("library_first_list_ipc_from_start_%u: %.1f ms\n", count, first_ms);
    std::printf("library_list_%u_p50: %.2f ms\n", count, percentile(list_ms, 0.5));
    std::printf("library_list_%u_p99: %.2f ms\n", count, percentile(list_ms, 0.99));
    std::printf("library_list_%u_answer: %zu bytes\n", count, answer_bytes);
    std::printf("get_status_during_list_%u_p99: %.2f ms\n", count, percentile(status_ms, 0.99));
    std::fflush(stdout);
    (*child)->stdin_pipe().reset();
    (*child)->wait();
}

// 40 new videos in the clips folder at opening, with ffprobe known.
void measure_new_videos() {
    constexpr int kFiles = 40;
    kivo::testing::TempDir dir("kivo-adopt-bench");
    const fs::path made = dir / "made";
    fs::create_directories(made);
    std::vector<fs::path> mp4, mkv;
    for (int i = 0; i < kFiles; ++i) {
        mp4.push_back(made / fmt::format("clip{}.mp4", i));
        check(kivo::testing::make_clip(mp4.back(), 2.0 + 0.1 * i), "making a clip");
        mkv.push_back(made / fmt::format("clip{}.mkv", i));
        check(kivo::run_to_completion(kivo::Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-i",
                                                               mp4.back().native(), "-c", "copy", mkv.back().native()}))
                  .ok(),
              "making a Matroska clip");
    }
    kivo::LibraryTools tools;
    tools.ffprobe = "ffprobe";
    const auto open_with = [&](const std::vector<fs::path>& files, const std::string& name) {
        const fs::path root = dir / name;
        fs::create_directories(root / "clips");
        for (const fs::path& file : files) fs::create_hard_link(file, root / "clips" / file.filename());
        kivo::Library library(root);
        library.set_tools(tools);
        const auto start = Clock::now();
        check(library.list_text().ok(), "opening");
        return ms_since(start);
    };
    const double mp4_ms = open_with(mp4, "mp4");
    const double mkv_ms = open_with(mkv, "mkv");
    auto start = Clock::now();
    for (const fs::path& file : mkv) (void)kivo::probe_media("ffprobe", file);
    const double sequential_ms = ms_since(start);
    std::printf("library_open_40_new_ffmpeg_mp4: %.1f ms\n", mp4_ms);
    std::printf("library_open_40_new_matroska: %.1f ms\n", mkv_ms);
    std::printf("library_40_ffprobe_one_after_another: %.1f ms\n", sequential_ms);
    std::printf("library_open_40_new_matroska_vs_one_after_another: %.2f x\n", mkv_ms / sequential_ms);
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::printf("library_list_cpus: %u count\n", std::thread::hardware_concurrency());
    for (const unsigned count : kivo::bench::bench_item_counts()) {
        measure_in_process(count);
        measure_through_ipc(count);
    }
    measure_new_videos();
    return 0;
}
