// library_list through kivo-ipc over a library of 5,000 items (tiny files, a generated library.json):
// the round trip of the list alone, the size of its answer, and get_status answered while lists are
// under way.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "core/base/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kItems = 5000;
constexpr int kRounds = 200;

class Pipe {
public:
    explicit Pipe(kivo::Child& child) : child_(child) {}
    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        kivo::bench::check(::write(child_.stdin_pipe().get(), text.data(), text.size()) ==
                               static_cast<ssize_t>(text.size()),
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

}  // namespace

int main() {
    kivo::testing::TempDir home("kivo-list-bench");
    const auto library = home.path() / "Videos" / "Kivo";
    home.write(".config/io.kivo.app/settings.json", nlohmann::json{{"libraryDir", library.string()}}.dump());
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < kItems; ++i) {
        const std::string id = fmt::format("01J{:023}", i);
        const auto file = home.write("Videos/Kivo/clips/" + id + ".mp4", "x");
        items.push_back({{"id", id},
                         {"kind", "clip"},
                         {"title", fmt::format("Clip number {}", i)},
                         {"path", file.string()},
                         {"createdAt", fmt::format("2024-{:02}-{:02}T10:00:00Z", 1 + i % 12, 1 + i % 28)},
                         {"durationSeconds", 30.0},
                         {"sizeBytes", 1},
                         {"width", 1920},
                         {"height", 1080},
                         {"hasAudio", true},
                         {"thumbnail", nullptr},
                         {"uploads", nlohmann::json::array()}});
    }
    home.write("Videos/Kivo/library.json", nlohmann::json{{"version", 1}, {"items", items}}.dump(2));

    kivo::Command command(KIVO_IPC_PROGRAM, {"--home", home.path().string()});
    command.in = kivo::Stdio::Pipe;
    command.out = kivo::Stdio::Pipe;
    command.err = kivo::Stdio::Null;
    command.unset_env("DISPLAY");
    command.set_env("KIVO_NO_AUDIO_DEVICES", "1");
    auto child = kivo::Child::spawn(command);
    kivo::bench::check(child.ok(), "starting kivo-ipc");
    Pipe pipe(**child);

    // The first list loads library.json.
    pipe.write_line(R"({"cmd":"library_list","id":"warm"})");
    const std::string first = pipe.answer_of("warm");
    kivo::bench::check(nlohmann::json::parse(first)["value"].size() == kItems, "the list holds every item");

    std::vector<double> list_ms;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string id = fmt::format("l{}", i);
        const auto start = Clock::now();
        pipe.write_line(R"({"cmd":"library_list","id":")" + id + "\"}");
        answer_bytes = pipe.answer_of(id).size();
        list_ms.push_back(ms_since(start));
    }

    // get_status sent right behind a list: how long the page waits for it meanwhile.
    std::vector<double> status_ms;
    for (int i = 0; i < kRounds; ++i) {
        const std::string list_id = fmt::format("b{}", i);
        const std::string status_id = fmt::format("s{}", i);
        pipe.write_line(R"({"cmd":"library_list","id":")" + list_id + "\"}");
        const auto start = Clock::now();
        pipe.write_line(R"({"cmd":"get_status","id":")" + status_id + "\"}");
        bool status_seen = false;
        bool list_seen = false;
        while (!status_seen || !list_seen) {
            const std::string line = pipe.read_line();
            if (line.rfind("{\"id\":\"" + status_id + "\",\"ok\":true", 0) == 0) {
                status_ms.push_back(ms_since(start));
                status_seen = true;
            } else if (line.rfind("{\"id\":\"" + list_id + "\",\"ok\":true", 0) == 0) {
                list_seen = true;
            }
        }
    }

    std::printf("library_list_5000_p50: %.2f ms\n", percentile(list_ms, 0.5));
    std::printf("library_list_5000_p99: %.2f ms\n", percentile(list_ms, 0.99));
    std::printf("library_list_5000_answer: %zu bytes\n", answer_bytes);
    std::printf("get_status_during_list_p99: %.2f ms\n", percentile(status_ms, 0.99));
    (*child)->stdin_pipe().reset();
    (*child)->wait();
    return 0;
}
