// The page bridge in a real WebKitGTK window under a private X server: command round trips from
// the page, a flood of events from a worker thread against the main loop's latency, and local
// media through the asset scheme against cat.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/shell/asset_scope.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell.hpp"
#include "bench/bench_util.hpp"
#include "core/base/process.hpp"
#include "testing/gtk_session.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
using namespace kivo::shell;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Compresses with quality 5 and window 22. The buffer starts at the encoder's worst-case size plus
// 16 spare bytes. The size variable goes in as that capacity and comes back as the number of bytes
// written, so the last resize cuts the vector to the real length.
std::vector<unsigned char> brotli(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                          out.data());
    out.resize(size);
    return out;
}

// Shared by main, page_js and the event worker. page_js dereferences it at once, so it has to be
// set before the first script runs, and it is given up only after the worker has been joined.
std::shared_ptr<Shell> the_shell;

// Runs the main loop on the calling thread until done() holds or 120 seconds have passed. Each
// turn blocks until a source is ready, so done() and the deadline are looked at again only after a
// dispatch. It does not report which of the two ended it: callers check the result themselves.
void spin_until(const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
}

// Runs body in the page as an async function, so it may use await and return, and waits for it by
// turning the main loop. The result comes back as JSON; undefined, or a script that throws, gives
// null. Other sources, such as the ticker in main, keep running meanwhile, and spin_until
// predicates may call this, which nests one loop turn inside another.
json page_js(const std::string& body, const json& args = json::object()) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The arguments travel as one JSON string named a, which the first line of the script turns
    // into A. That way a variant of a single type carries numbers, strings or whole objects alike.
    g_variant_builder_add(&builder, "{sv}", "a", g_variant_new_string(args.dump().c_str()));
    struct State {
        bool done = false;
        json value;
    } state;
    std::string full = "const A = JSON.parse(a);\n" + body;
    // A length of -1 means the text ends at its null byte. The null world name picks the page's
    // own script world, without which window.call and window.events would not be visible here. The
    // callback writes into state on this stack frame, so the function must not return before it
    // has run.
    webkit_web_view_call_async_javascript_function(
        the_shell->web_view("main"), full.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<State*>(data);
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            // A failed call has a null value and an undefined result has no JSON text. Both leave
            // text null and end as JSON null.
            gchar* text = value && !jsc_value_is_undefined(value) ? jsc_value_to_json(value, 0) : nullptr;
            // Parsing with exceptions off gives a discarded value for bad text, so nothing is
            // thrown through the C callback.
            state->value = text ? json::parse(text, nullptr, false) : json(nullptr);
            g_free(text);
            if (value) g_object_unref(value);
            state->done = true;
        },
        &state);
    spin_until([&] { return state.done; });
    return state.value;
}

// Wall time of one run, so waiting for a child process counts as well as work done in this one.
double seconds_of(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    init_stdout_logging();
    spdlog::set_level(spdlog::level::warn);
    // The session comes before gtk_init_check because GTK connects to a display as it initialises.
    testing::GtkSession session(1280, 720, false);
    bench::check(session.ok(), "the X server and session bus");
    bench::check(gtk_init_check(nullptr, nullptr), "GTK");

    auto page = brotli("<!doctype html><script src=\"/b.js\"></script>");
    // Each call gets an id of its own, 'b.1', 'b.2' and so on, and parks its resolve function in
    // the map until answer() is called with that id. The entry is deleted before it settles, so an
    // unknown or repeated id does nothing. timeCalls awaits each answer before the next call, so
    // its calls never overlap. ready is set last: once it is true, everything above it exists.
    auto script = brotli(
        "window.events = 0; const waiting = new Map(); let next = 0;"
        "window.__kivo.attach({ dispatch: () => { window.events++; },"
        "  answer: (id, envelope) => { const settle = waiting.get(id); waiting.delete(id); if (settle) "
        "settle(JSON.parse(envelope)); } });"
        "window.call = (cmd, args) => new Promise((resolve) => { const id = 'b.' + (++next); waiting.set(id, resolve);"
        "  window.webkit.messageHandlers.kivo.postMessage(JSON.stringify({ id, cmd, args })); });"
        // The page clock counts whole milliseconds: a round of calls is timed as one interval.
        "window.timeCalls = async (cmd, count) => { const t = performance.now();"
        " for (let i = 0; i < count; i++) await window.call(cmd, {}); return performance.now() - t; };"
        "window.ready = true;");
    // The assets hold pointers and lengths into script and page, and files in turn points at this
    // vector. All three stay untouched in main for as long as the shell lives.
    std::vector<EmbeddedAsset> assets{{"/b.js", {script.data(), script.size()}},
                                      {"/index.html", {page.data(), page.size()}}};
    PageFiles files{{assets.data(), assets.size()}, {}, {}};
    ShellOptions options;
    options.context = build_context(files);
    // 'self' lets the page load /b.js but not run inline script, which is why the code sits in a
    // file of its own. The fetches further down need the asset: scheme under connect-src.
    options.context.policy = "default-src 'self'; connect-src asset:";
    options.handle_signals = false;
    // ping is answered on the spot with a constant, so the round trip measures the bridge and not
    // a command's work. Returning false says that this handler did not take the command.
    options.invoke = [](Invocation& call) {
        if (call.name != "ping") return false;
        call.responder.ok_json("null");
        return true;
    };
    the_shell = Shell::create(std::move(options));
    bench::check(the_shell->create_window(*the_shell->context().window("main")).ok(), "the window");
    gtk_widget_show(GTK_WIDGET(the_shell->gtk_window("main")));
    // Loading goes on while the main loop turns, so the page is asked again and again until its
    // script has run to the end.
    spin_until([] { return page_js("return window.ready === true;") == json(true); });

    // Rounds of 1,000 trivial commands, one after another, each round timed in the page as one
    // interval (one call takes well under the page clock's millisecond).
    constexpr int kCalls = 1000;
    std::vector<double> per_call;
    for (int round = 0; round < 5; ++round) {
        json took = page_js("return await window.timeCalls('ping', A.count);", {{"count", kCalls}});
        // A round that threw in the page comes back as null, which is caught here before it is
        // read as a number.
        bench::check(took.is_number(), "a round of calls");
        // A round of 250 ms is stored as 0.25 ms per call. The first line printed multiplies the
        // median by 1,000 again to show a whole round.
        per_call.push_back(took.get<double>() / kCalls);
    }
    std::printf("command_round_trip_1000_calls: %.1f ms\n", bench::median(per_call) * kCalls);
    std::printf("command_round_trip_mean: %.3f ms\n", bench::median(per_call));
    std::printf("command_round_trip_mean_worst_round: %.3f ms\n", *std::max_element(per_call.begin(), per_call.end()));

    // 1,000 events in one second from a worker, while a 10 ms ticker measures the loop's lateness.
    page_js("await window.call('plugin:event|listen', { event: 'flood' }); return null;");
    // Written by the worker and read by the main thread, hence atomic. The two variables below are
    // touched by the main thread alone, since the ticker runs in its loop.
    std::atomic<bool> flooding{true};
    double worst_late_ms = 0;
    auto last = Clock::now();
    // Lateness is the gap since the previous tick minus the 10 ms asked for: a gap of 14.5 ms
    // counts as 4.5 ms late. Measuring from tick to tick keeps one long stall from being added to
    // all the ticks after it.
    guint ticker = g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<double*, Clock::time_point*>*>(data);
            auto now = Clock::now();
            double late = std::chrono::duration<double, std::milli>(now - *pair->second).count() - 10.0;
            *pair->first = std::max(*pair->first, late);
            *pair->second = now;
            return G_SOURCE_CONTINUE;
        },
        new std::pair<double*, Clock::time_point*>(&worst_late_ms, &last));
    auto flood_start = Clock::now();
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i) {
            (void)the_shell->emit("flood", "{\"n\":" + std::to_string(i) + "}");
            // Sleeps to a fixed point on the clock, not for a fixed time, so the cost of emit does
            // not stretch the second. After event 499 the worker waits for the 500 ms mark, and if
            // it is already late it goes straight on.
            std::this_thread::sleep_until(flood_start + std::chrono::milliseconds(i + 1));
        }
        flooding = false;
    });
    // flooding is tested first, so no script is run in the page to read the counter while events
    // are still being sent; those scripts would load the very loop being measured.
    spin_until([&] { return !flooding && page_js("return window.events;") == json(1000); });
    worker.join();
    // The worker's last sleep ends at the 1,000 ms mark and it has been joined by now, so this
    // figure cannot be under 1,000 ms. What lies above that is the lag of delivery.
    double delivered = std::chrono::duration<double, std::milli>(Clock::now() - flood_start).count();
    // Stopped before the media reads, so the worst lateness covers the events alone.
    g_source_remove(ticker);
    std::printf("events_1000_in_1s_delivered: %.1f ms\n", delivered);
    std::printf("main_loop_worst_lateness_during_events: %.1f ms\n", worst_late_ms);

    // A 200 MB file through the asset scheme against cat.
    testing::TempDir dir("kivo-bench");
    auto media = dir / "media";
    std::filesystem::create_directories(media);
    {
        std::string block(1 << 20, '\0');
        // A 1 MiB block of bytes from 0 to 250, written 200 times below, makes 209,715,200 bytes
        // of real data.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
        int fd = ::open((media / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < 200; ++i)
            bench::check(::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()), "write");
        ::close(fd);
        fd = ::open((media / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Setting the length without writing gives 2,147,483,648 bytes at once, and they read as
        // zeros. The LL keeps the shift in 64 bits, as 2 << 30 does not fit an int.
        bench::check(::ftruncate(fd, 2LL << 30) == 0, "a 2 GB file");
        ::close(fd);
    }
    bench::check(the_shell->asset_scope().allow_dir(media).ok(), "the asset scope");
    double cat = seconds_of([&] {
        // With sh -c the first word after the script becomes $0, so the path needs no quoting of
        // its own. The time includes starting the shell and cat.
        auto ran = run_to_completion(Command("sh", {"-c", "cat \"$0\" > /dev/null", (media / "big.bin").string()}));
        bench::check(ran.ok(), "cat");
    });
    std::vector<double> asset_runs;
    for (int i = 0; i < 3; ++i) {
        // The body is read chunk by chunk and only counted, so the page never holds the whole
        // file. The clock runs from before the fetch to the last chunk.
        json answer = page_js(R"(
            const t = performance.now();
            const r = await fetch(A.url);
            const reader = r.body.getReader();
            let n = 0;
            for (;;) { const { done, value } = await reader.read(); if (done) break; n += value.length; }
            return { ms: performance.now() - t, n };)",
                              {{"url", asset_uri_for(media / "big.bin")}});
        bench::check(answer.value("n", 0) == 200 << 20, "the asset read " + answer.dump());
        asset_runs.push_back(answer["ms"].get<double>());
    }
    // Media elements read through the loopback server (the page's fetch may not: mixed content), so
    // it is read here the way GStreamer's HTTP source does, with a plain HTTP client.
    std::vector<double> media_runs;
    // Drops the first 18 characters of the asset address and puts the rest behind the server's
    // base, so both ways ask for the file by the same tail.
    std::string media_url = the_shell->media_server()->base() + asset_uri_for(media / "big.bin").substr(18);
    for (int i = 0; i < 3; ++i)
        media_runs.push_back(1000 * seconds_of([&] {
                                 // -f makes an HTTP error a failing exit code instead of a saved
                                 // error page. The time includes starting curl.
                                 auto ran = run_to_completion(Command("curl", {"-sf", "-o", "/dev/null", media_url}));
                                 bench::check(ran.ok(), "curl from the media server");
                             }));
    std::printf("media_server_200MB_read: %.1f ms\n", bench::median(media_runs));
    std::printf("asset_200MB_read: %.1f ms\n", bench::median(asset_runs));
    std::printf("cat_200MB_read: %.1f ms\n", cat * 1000);
    std::printf("asset_vs_cat: %.2f x\n", bench::median(asset_runs) / (cat * 1000));
    std::printf("media_server_vs_cat: %.2f x\n", bench::median(media_runs) / (cat * 1000));

    std::vector<double> range_runs;
    for (int i = 0; i < 5; ++i) {
        // The range starts at byte 2,146,435,072 and is open-ended, so exactly the last 1,048,576
        // bytes are due.
        json answer = page_js(R"(
            const t = performance.now();
            const r = await fetch(A.url, { headers: { Range: 'bytes=' + (2147483648 - 1048576) + '-' } });
            const b = await r.arrayBuffer();
            return { ms: performance.now() - t, n: b.byteLength, status: r.status };)",
                              {{"url", asset_uri_for(media / "huge.bin")}});
        // The length alone is not enough: status 206 shows that the range was honoured.
        bench::check(answer.value("n", 0) == 1 << 20 && answer.value("status", 0) == 206,
                     "the range read " + answer.dump());
        range_runs.push_back(answer["ms"].get<double>());
    }
    std::printf("asset_1MB_range_at_end_of_2GB: %.1f ms\n", bench::median(range_runs));
    the_shell.reset();
    // _exit does not flush stdio, so results still buffered for a pipe or file would be lost
    // without this.
    std::fflush(nullptr);
    ::_exit(0);
}
