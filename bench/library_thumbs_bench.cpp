// Thumbnails of a library opened cold: 40 clips listed in library.json without thumbnails, the
// program started on that library under a private 1280x720 X screen with openbox, and its Library
// view opened with Ctrl+2: from that key until every item of the index has its thumbnail (each
// one saved there before the page's list shows it), against the same 40 stills made by a bare
// FFmpeg with the same arguments, one after another (and again with FFmpeg's own choice of
// decoding threads). The two take turns (KIVO_BENCH_ROUNDS rounds, default 2); figures are medians.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "core/base/process.hpp"
#include "core/library/media.hpp"
#include "testing/app_fixture.hpp"
#include "testing/gtk_session.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kClips = 40;
constexpr double kClipSeconds = 20.0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string clip_id(int n) {
    std::string id = "01J0000000000000000000" + std::to_string(1000 + n);
    return id;  // 22 + 4 characters: a ULID
}

// One 20 s 1280x720 clip with the usual encoder's key frame spacing, copied 40 times.
std::vector<fs::path> make_clips(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path source = folder / "source.mkv";
    auto made = run_to_completion(
        Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(kClipSeconds), "-c:v", "libx264",
                           "-preset", "veryfast", "-pix_fmt", "yuv420p", source.string()}));
    bench::check(made.ok(), "making the source clip");
    std::vector<fs::path> clips;
    for (int n = 0; n < kClips; ++n) {
        clips.push_back(folder / (clip_id(n) + ".mp4"));
        auto copied = run_to_completion(Command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i",
                                                           source.string(), "-c", "copy", clips.back().string()}));
        bench::check(copied.ok(), "copying the clip");
    }
    fs::remove(source);
    return clips;
}

void write_index(const fs::path& library, const std::vector<fs::path>& clips) {
    json items = json::array();
    for (std::size_t n = 0; n < clips.size(); ++n)
        items.push_back({{"id", clip_id(static_cast<int>(n))},
                         {"kind", "clip"},
                         {"title", "Clip " + std::to_string(n + 1)},
                         {"path", clips[n].string()},
                         {"createdAt", "2024-05-01T10:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ":00Z"},
                         {"durationSeconds", kClipSeconds},
                         {"sizeBytes", fs::file_size(clips[n])},
                         {"width", 1280},
                         {"height", 720},
                         {"hasAudio", false},
                         {"thumbnail", nullptr},
                         {"uploads", json::array()}});
    std::ofstream(library / "library.json", std::ios::trunc) << json{{"version", 1}, {"items", items}}.dump();
}

std::size_t thumbnails_listed(const fs::path& library) {
    std::ifstream in(library / "library.json");
    const json index = json::parse(in, nullptr, false);
    if (!index.is_object() || !index.contains("items")) return 0;
    std::size_t count = 0;
    for (const json& item : index["items"])
        if (item.contains("thumbnail") && item["thumbnail"].is_string()) ++count;
    return count;
}

// `one_thread` false leaves FFmpeg its own choice of decoding threads (the command's
// "-threads 1" taken out): the quickest a bare FFmpeg makes one still after another.
double bare_ffmpeg(const std::vector<fs::path>& clips, const fs::path& out, bool one_thread = true) {
    fs::create_directories(out);
    const auto start = Clock::now();
    for (std::size_t n = 0; n < clips.size(); ++n) {
        Command command = thumbnail_command("ffmpeg", clips[n], out / (std::to_string(n) + ".jpg"), kClipSeconds);
        if (!one_thread)
            for (auto it = command.args.begin(); it + 1 < command.args.end(); ++it)
                if (*it == "-threads") {
                    command.args.erase(it, it + 2);
                    break;
                }
        bench::check(run_to_completion(std::move(command)).ok(), "a bare FFmpeg thumbnail");
    }
    const double took = ms_since(start);
    fs::remove_all(out);
    return took;
}

double through_the_page(testing::ProgramHome& home, const fs::path& library, const std::vector<fs::path>& clips) {
    fs::remove_all(library / "thumbs");
    write_index(library, clips);
    Command command = home.command();
    command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
    auto started = Child::spawn(command);
    bench::check(started.ok(), "starting kivo");
    std::unique_ptr<Child> app = std::move(*started);
    const auto launched = Clock::now();
    std::string window;
    while (ms_since(launched) < 60000 &&
           (window.empty() || !home.logged("pending UI action taken") || !home.logged("ffmpeg: "))) {
        if (window.empty()) window = testing::kivo_window();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bench::check(!window.empty() && home.logged("pending UI action taken"), "the program's page");
    // The launch thread's check of a stored FFmpeg report runs right after the page is ready.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    auto keyed = run_to_completion(
        Command("xdotool", {"windowactivate", "--sync", window, "key", "--clearmodifiers", "ctrl+2"}));
    bench::check(keyed.ok(), "Ctrl+2 to the window");
    const auto start = Clock::now();
    while (thumbnails_listed(library) < clips.size() && ms_since(start) < 600000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double took = ms_since(start);
    bench::check(thumbnails_listed(library) == clips.size(), "every item's thumbnail");
    app->signal(SIGTERM);
    if (!app->wait_for(std::chrono::seconds(20))) app->kill();
    return took;
}

}  // namespace

int main() {
    testing::GtkSession session(1280, 720, true);
    bench::check(session.ok(), "the X server, window manager and session bus");
    const unsigned rounds = bench::env_number("KIVO_BENCH_ROUNDS", 2);

    testing::ProgramHome home(KIVO_BINARY, "kivo-bench-thumbs");
    const fs::path library = home.dir / "Videos" / "Kivo";
    fs::create_directories(home.config());
    std::ofstream(home.config() / "settings.json")
        << json{{"libraryDir", library.string()}, {"systemAudio", false}}.dump();
    const std::vector<fs::path> clips = make_clips(library / "clips");

    std::vector<double> page, bare, bare_threads;
    for (unsigned round = 0; round < rounds; ++round) {
        bare.push_back(bare_ffmpeg(clips, home.dir / "bare"));
        bare_threads.push_back(bare_ffmpeg(clips, home.dir / "bare", false));
        page.push_back(through_the_page(home, library, clips));
        std::fprintf(stderr, "round %u: page %.0f ms, bare %.0f ms, bare with its own threads %.0f ms\n", round + 1,
                     page.back(), bare.back(), bare_threads.back());
    }
    std::printf("library_thumbs_processors: %u count\n", std::thread::hardware_concurrency());
    std::printf("library_thumbs_40_cold_page: %.0f ms\n", bench::median(page));
    std::printf("library_thumbs_40_bare_ffmpeg_one_by_one: %.0f ms\n", bench::median(bare));
    std::printf("library_thumbs_40_page_vs_bare: %.2f x\n", bench::median(page) / bench::median(bare));
    std::printf("library_thumbs_40_bare_ffmpeg_own_threads_one_by_one: %.0f ms\n", bench::median(bare_threads));
    std::printf("library_thumbs_40_page_vs_bare_own_threads: %.2f x\n",
                bench::median(page) / bench::median(bare_threads));
    std::fflush(nullptr);
    ::_exit(0);
}
