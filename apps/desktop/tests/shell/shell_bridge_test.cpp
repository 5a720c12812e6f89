// The page bridge in a real WebKitGTK window under a private X server with openbox: commands and
// their answers, the page permissions and the sender check, events from other threads, the
// content policy, navigation rules, window controls and the asset scheme with byte ranges.
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/shell/asset_scope.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell.hpp"
#include "apps/desktop/shell/updater.hpp"
#include "core/base/process.hpp"
#include "testing/gtk_session.hpp"
#include "testing/session_bus.hpp"
#include "testing/swap_loop.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using nlohmann::json;

// Returns the compressed bytes of `text`. The buffer starts at the encoder's worst-case size plus
// 16 spare bytes, so even an input that grows under compression fits.
std::vector<unsigned char> brotli(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    // `size` goes in as the capacity of `out` and comes back as the number of bytes written, which
    // is why the vector is cut to it afterwards. Leaving the tail would put bytes after the end of
    // the stream.
    BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                          &size, out.data());
    out.resize(size);
    return out;
}

// The inline script and the image from another origin are there to be blocked. /test.js comes
// first in the head and is a plain blocking script, so its violation listener is already in place
// when the parser reaches the inline one.
constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Test</title>
<script src="/test.js"></script><script>window.inlineRan = true;</script></head>
<body><img id="foreign" src="http://127.0.0.1:9/x.png"></body></html>)";

// The page's half of the wire. Each post takes the next id, "test.1", "test.2" and so on, and
// parks its resolver in `waiting`. An answer settles and removes that entry, and an answer with no
// entry lands in `stray`, where tests can see it. `next` stays 0 until the first post, so a
// reloaded document can be told from the old one. `ready` is set last, once everything else
// exists.
constexpr std::string_view kScript = R"(
window.events = [];
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.blockedURI));
window.events = [];
window.stray = [];
window.waiting = new Map();
window.next = 0;
window.attached = window.__kivo.attach({
  dispatch: (event, payload) => window.events.push([event, payload]),
  answer: (id, envelope) => {
    const settle = window.waiting.get(id);
    if (!settle) { window.stray.push(id); return; }
    window.waiting.delete(id);
    settle(JSON.parse(envelope));
  },
});
window.post = (message) => new Promise((resolve) => {
  const id = 'test.' + (++window.next);
  window.waiting.set(id, resolve);
  window.webkit.messageHandlers.kivo.postMessage(JSON.stringify({ id, ...message }));
});
window.call = (cmd, args) => window.post(args === undefined ? { cmd } : { cmd, args });
window.ready = true;
)";

// State shared by all the tests in this program. `assets` holds pointers into `page` and `script`,
// and `files` points into `assets`, so the members must be declared in this order and the object
// must stay where it is. A copy would still point into the original.
struct Fixture {
    std::vector<unsigned char> page = brotli(kPage);
    std::vector<unsigned char> script = brotli(kScript);
    std::vector<EmbeddedAsset> assets{{"/index.html", {page.data(), page.size()}},
                                      {"/test.js", {script.data(), script.size()}}};
    PageFiles files{{assets.data(), assets.size()}, {}, {}};
    std::shared_ptr<Shell> shell;
    // Only ever goes up, and it carries over from one test to the next, so a test compares it with
    // a value read beforehand.
    std::atomic<int> close_requests{0};
    // While true, the window hook refuses every close request, so closing from the page is counted
    // but leaves the window open.
    bool keep_on_close = true;
};

// Both pointers are set in Environment::SetUp and freed in its TearDown. Helpers and hooks reach
// the running shell through `fixture`, and some tests put another shell in it for a while.
testing::GtkSession* session = nullptr;
Fixture* fixture = nullptr;

class Environment : public ::testing::Environment {
public:
    // The order matters: the session has to be up before GTK is initialised, because
    // gtk_init_check needs a display to connect to, and the fixture must exist before the shell,
    // whose context is built from its files.
    void SetUp() override {
        init_stdout_logging();
        session = new testing::GtkSession(1920, 1080, true);
        ASSERT_TRUE(session->ok()) << session->error();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        fixture = new Fixture;
        ShellOptions options;
        options.context = build_context(fixture->files);
        // The production policy is copied and then widened at one place only. The searched text
        // "connect-src ipc:" is exactly 16 characters, so the replacement swaps the whole of it.
        // If the policy no longer contained that text, find would return npos and replace would
        // throw, rather than the tests running under an unchanged policy.
        options.context.policy = std::string(kProductionPolicy);
        // The tests read media with fetch() to check ranges exactly; the page itself never does.
        options.context.policy.replace(options.context.policy.find("connect-src ipc:"), 16, "connect-src asset: ipc:");
        // The test of other origins needs this, because it puts foreign pages into the window with
        // force_load, while ordinary navigation away from the page is refused.
        options.allow_forced_loads = true;
        options.handle_signals = false;
        // The application's command table. Returning true means the command was taken, even when
        // its answer comes later from another thread or never. Returning false makes the caller
        // see "Command ... not found".
        options.invoke = [](Invocation& call) {
            if (call.name == "echo") {
                call.responder.ok(std::get<json>(call.payload));
            } else if (call.name == "fail") {
                call.responder.error(AppError::invalid("That did not work."));
            } else if (call.name == "bytes") {
                // The payload is a variant. A message with a `bytes` field arrives as decoded
                // bytes, and one with JSON arguments does not, in which case the answer is null.
                auto* bytes = std::get_if<BytesPayload>(&call.payload);
                call.responder.ok(bytes ? json(bytes->bytes) : json(nullptr));
            } else if (call.name == "later") {
                // The thread keeps its own copy of the responder, so it can answer after this hook
                // has returned. The answer then comes from a thread that does not run the GTK
                // loop.
                std::thread([responder = call.responder] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    responder.ok_json("{\"late\":true}");
                }).detach();
            } else if (call.name == "after") {
                // Answers after the given milliseconds, from a thread of its own.
                const int ms = std::get<json>(call.payload).value("ms", 0);
                // The delay itself is the answer, so a test can tell which request each answer
                // belongs to.
                std::thread([responder = call.responder, ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    responder.ok(ms);
                }).detach();
            } else if (call.name == "drop") {
                // Taken, never answered: the last copy of the responder goes here.
                Responder dropped = std::move(call.responder);
            } else if (call.name == "twice") {
                // Only the first answer may reach the page. The second has to vanish, and the test
                // expects the value 1.
                call.responder.ok_json("1");
                call.responder.ok_json("2");
            } else {
                // Names are compared exactly, so "Echo" ends here although "echo" is known.
                return false;
            }
            return true;
        };
        // Stands in for the application's decision about closing. It reads `fixture` at the time
        // of the event, so a test may flip keep_on_close while the window is open.
        options.on_window_event = [](Shell&, WindowEvent& event) {
            if (event.kind == WindowEvent::Kind::CloseRequested) {
                ++fixture->close_requests;
                if (fixture->keep_on_close) event.prevent_close();
            }
        };
        fixture->shell = Shell::create(std::move(options));
    }
    // The shell goes first, while the asset bytes it was built from still exist, and the session
    // goes last, since it provides the display. `fixture` is null when SetUp stopped at one of its
    // assertions.
    void TearDown() override {
        if (fixture) fixture->shell.reset();
        delete fixture;
        delete session;
    }
};

// Registered while globals are initialised, before any test runs. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Runs the GTK loop on the calling thread until `done` holds or the time is up. Timing out is not
// reported, so callers check the condition again afterwards. The iteration does not block, and the
// 1 ms sleep keeps the wait from using a full core. `done` may itself call page_js, which spins
// the same loop one level deeper.
void spin_until(const std::function<bool()>& done, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs an async function body in the page (`A` holds the arguments) and answers its JSON value.
json page_js(const std::string& body, const json& args = json::object(), const std::string& label = "main") {
    // A missing window gives the text "no view", which equals none of the expected values, so the
    // comparison in the test fails and shows the reason.
    WebKitWebView* view = fixture->shell->web_view(label);
    if (!view) return "no view";
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The arguments travel as one string of JSON under the key "a" and are parsed in the page.
    // Nothing is pasted into the script text, so quotes and other special characters in them need
    // no escaping.
    g_variant_builder_add(&builder, "{sv}", "a", g_variant_new_string(args.dump().c_str()));
    // Carries the result out of the C callback, which can capture nothing and gets this object's
    // address as its user data.
    struct State {
        bool done = false;
        json value;
    } state;
    std::string full = "const A = JSON.parse(a);\n" + body;
    webkit_web_view_call_async_javascript_function(
        view, full.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                // A script that throws, or a promise that rejects, becomes an object with
                // `jsError`, so the failure shows up in the test's comparison.
                state->value = json{{"jsError", error ? error->message : "?"}};
                g_clear_error(&error);
            } else {
                // A script that returns nothing gives undefined, which has no JSON text and is
                // reported as null. Parsing runs with exceptions off, so none can pass through the
                // C frames that called this function.
                gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                state->value = text ? json::parse(text, nullptr, false) : json(nullptr);
                g_free(text);
                g_object_unref(value);
            }
            // Set last, because the waiting loop takes it to mean that `value` is complete.
            state->done = true;
        },
        &state);
    // The call is asynchronous, so the loop has to run here for the callback to arrive. If the 30
    // seconds run out, the value is still null.
    spin_until([&] { return state.done; });
    return state.value;
}

// Gives each test a new window and a new page, so the events, ids and listeners of an earlier test
// cannot leak in. It uses destroy_window because a close request would be refused by the hook
// while keep_on_close is true.
void open_window() {
    if (fixture->shell->has_window("main")) fixture->shell->destroy_window("main");
    // Creation reuses the label "main", so the old window must be gone first.
    spin_until([] { return !fixture->shell->has_window("main"); });
    WindowConfig config = *fixture->shell->context().window("main");
    ASSERT_TRUE(fixture->shell->create_window(config).ok());
    gtk_widget_show(GTK_WIDGET(fixture->shell->gtk_window("main")));
    // `ready` is the last thing the page's script sets, so once it is true the bridge is attached
    // and `window.call` can be used. The assertion below repeats the check because spin_until
    // gives up silently.
    spin_until([] { return page_js("return window.ready === true;") == json(true); });
    ASSERT_EQ(page_js("return window.ready === true;"), json(true));
}

// Sends one command through the page and returns its whole envelope. With null arguments the
// message has no `args` key at all, which differs from sending an empty object. Some tests need
// that difference.
json call(const std::string& cmd, const json& args = nullptr) {
    return page_js(args.is_null() ? "return await window.call(A.cmd);" : "return await window.call(A.cmd, A.args);",
                   {{"cmd", cmd}, {"args", args}});
}

// A 2 s 320x240 H.264 clip the page's <video> plays, made by the real FFmpeg.
void make_playable_clip(const std::filesystem::path& clip) {
    std::filesystem::create_directories(clip.parent_path());
    // The width of 320 and the length of 2 seconds are what the playback tests check later. The
    // faststart flag moves the index in front of the media data, so a player can begin without
    // reading the end of the file first.
    auto made = run_to_completion(
        Command("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", "2", "-c:v",
                           "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", clip.string()}));
    ASSERT_TRUE(made.ok()) << made.error().message();
}

// The two envelope shapes. The error is a plain text when the shell refuses a message, and an
// object with `code` and `message` when the application's handler reports an error.
json failure(const json& error) { return {{"ok", false}, {"error", error}}; }
json success(const json& value) { return {{"ok", true}, {"value", value}}; }

TEST(Bridge, CommandsAnswerOnceWithTheirEnvelope) {
    open_window();
    EXPECT_EQ(call("echo", {{"a", 1}, {"b", {"x", nullptr}}}), success({{"a", 1}, {"b", {"x", nullptr}}}));
    EXPECT_EQ(call("fail", json::object()), failure({{"code", "invalid"}, {"message", "That did not work."}}));
    EXPECT_EQ(call("nope"), failure("Command nope not found"));
    EXPECT_EQ(call("Echo"), failure("Command Echo not found"));
    EXPECT_EQ(call("later"), success({{"late", true}}));
    // Destroying the last responder without an answer must still settle the page's promise with a
    // failure, otherwise the caller in the page would wait forever. The wording is left open here.
    EXPECT_EQ(call("drop").value("ok", true), false);
    EXPECT_EQ(call("twice"), success(1));
    // A zero byte in the middle shows that the data is carried by length. The expected string is
    // built with an explicit length of 4, since a plain literal would end at that zero.
    EXPECT_EQ(page_js("return await window.post({cmd: 'bytes', bytes: btoa('hi\\u0000!')});"),
              success(std::string("hi\0!", 4)));
    // The asterisk is outside the base64 alphabet. The command's own handler has no such message,
    // so the refusal comes before it is asked.
    EXPECT_EQ(page_js("return await window.post({cmd: 'bytes', bytes: 'aGk*'});"),
              failure("Command bytes sent bytes that are not base64"));
    // window.post adds an id to the empty message, so the shell has something to address the
    // refusal to. Without an id there would be no answer to check.
    EXPECT_EQ(page_js("return await window.post({});"), failure("invalid IPC message"));
    EXPECT_EQ(call("plugin:app|version"), success("0.3.7"));
}

// The four requests fall due in the order 0, 20, 150, 300 ms, while Promise.all keeps the order
// they were made in. The expected list therefore only matches if each answer finds its own id.
TEST(Bridge, AnswersGoByRequestIdInAnyOrderAndMessagesWithoutAnIdAreDropped) {
    open_window();
    // Slow answers first, quick ones last: each promise gets its own value.
    EXPECT_EQ(page_js("return await Promise.all([300, 0, 150, 20].map((ms) => window.call('after', {ms})));"),
              json::array({success(300), success(0), success(150), success(20)}));
    // No id, not a text, not JSON: nothing can be answered, and nothing is.
    page_js(
        "const h = window.webkit.messageHandlers.kivo;"
        "h.postMessage(JSON.stringify({cmd: 'echo', args: {}})); h.postMessage({id: 'x.1', cmd: 'echo'});"
        "h.postMessage('not json'); h.postMessage(JSON.stringify({id: '', cmd: 'echo'})); return null;");
    // A full round trip after the four bad messages shows that the bridge still works, and gives
    // any wrong answer to them time to turn up in `stray`.
    EXPECT_EQ(call("echo", {{"after", true}}), success({{"after", true}}));
    EXPECT_EQ(page_js("return window.stray;"), json::array());
}

TEST(Bridge, APayloadNestedTooDeepIsRefusedWithoutHarm) {
    open_window();
    // The message text is put together by hand with its resolver registered under "deep.1", since
    // the usual path would run the arguments through JSON.stringify. The refusal must still carry
    // the id, although the arguments were too deep to read.
    json answer = page_js(
        "const deep = '['.repeat(100000) + ']'.repeat(100000);"
        "return await new Promise((resolve) => { window.waiting.set('deep.1', resolve);"
        "window.webkit.messageHandlers.kivo.postMessage('{\"id\":\"deep.1\",\"cmd\":\"echo\",\"args\":' + deep + '}'); "
        "});");
    EXPECT_EQ(answer, failure("invalid IPC message: arguments nested more than 256 deep"));
    json nested = json::array();
    // Wrapping an empty array 200 times gives 201 levels, which stays under the limit of 256.
    for (int i = 0; i < 200; ++i) nested = json::array({nested});
    EXPECT_EQ(call("echo", nested), success(nested)) << "nesting within the limit is read as sent";
}

TEST(Bridge, AnAnswerForAPageLoadedSinceIsDropped) {
    open_window();
    // The page does not wait for this promise, so the script returns at once and the request is
    // still open when the page reloads.
    page_js("window.call('after', {ms: 1500}); return null;");
    webkit_web_view_reload(fixture->shell->web_view("main"));
    // The old document has already counted its call, so `next` is 1 there. Only the new document
    // can be ready with `next` at 0.
    spin_until([] { return page_js("return window.ready === true && window.next === 0;") == json(true); });
    // The new page gets answers to its own calls, and never the old page's.
    EXPECT_EQ(call("after", {{"ms", 2500}}), success(2500));
    EXPECT_EQ(page_js("return window.stray;"), json::array());
}

TEST(Bridge, ShellCommandsOutsideTheShellsTableAreRefused) {
    open_window();
    // Besides commands that are simply not offered, the list holds near misses: a trailing space,
    // a capital letter and a bare prefix. The names must match exactly, with no trimming or case
    // folding.
    for (std::string name :
         {"plugin:window|set_title", "plugin:notification|notify", "plugin:dialog|message", "plugin:process|exit",
          "plugin:window|show", "plugin:log|log", "plugin:window|minimize ", "plugin:Window|minimize", "plugin:"})
        EXPECT_EQ(call(name, json::object()), failure("Command " + name + " not allowed by ACL"));
    // One command that is in the table, to show that the refusals above are not a blanket answer
    // for the prefix.
    EXPECT_EQ(call("plugin:window|is_visible", json::object()), success(true));
    // Names of no table at all are unknown commands.
    EXPECT_EQ(call("window.minimize", json::object()), failure("Command window.minimize not found"));
    // The shell's commands read their arguments as the application's do, through their rows.
    EXPECT_EQ(call("plugin:event|listen", json::object()),
              failure("invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing "
                      "required key event"));
    // A wrong type gets its own message, different from the one for a missing key, and a number is
    // not turned into text.
    EXPECT_EQ(call("plugin:event|listen", {{"event", 7}}),
              failure("invalid args `event` for command `plugin:event|listen`: invalid type: integer `7`, expected a "
                      "string"));
    EXPECT_EQ(call("plugin:resources|close", {{"offer", 3}}), success(nullptr)) << "nothing to drop without an updater";
    EXPECT_EQ(call("plugin:updater|check", json::object()), failure("the updater is not available in this build"));
}

TEST(Bridge, WindowControlsActOnTheWindow) {
    open_window();
    // The window manager applies changes of state on its own time, so each one here is waited for
    // before the page is asked about it.
    spin_until([] { return fixture->shell->window_visible("main"); });
    EXPECT_EQ(call("plugin:window|toggle_maximize"), success(nullptr));
    spin_until([] { return fixture->shell->window_maximized("main"); });
    EXPECT_EQ(call("plugin:window|is_maximized"), success(true));
    EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), success(nullptr));
    spin_until([] { return !fixture->shell->window_maximized("main"); });
    EXPECT_EQ(call("plugin:window|is_maximized"), success(false));

    // Earlier tests may have raised the counter, so only the difference counts.
    int before = fixture->close_requests;
    EXPECT_EQ(call("plugin:window|close"), success(nullptr));
    spin_until([&] { return fixture->close_requests > before; });
    EXPECT_EQ(fixture->close_requests, before + 1) << "close is a request the window hook decides";
    EXPECT_TRUE(fixture->shell->has_window("main"));

    EXPECT_EQ(call("plugin:window|minimize"), success(nullptr));
    spin_until([] { return fixture->shell->window_minimized("main"); });
    EXPECT_EQ(call("plugin:window|is_minimized"), success(true));
}

TEST(Bridge, EventsFromAnotherThreadArriveInOrderOnlyWhereListened) {
    open_window();
    EXPECT_EQ(call("plugin:event|listen", {{"event", "plova://event"}}), success(nullptr));
    // Listening is recorded on the shell's side for each window. That record decides which events
    // are sent to the page at all.
    ASSERT_EQ(fixture->shell->listened("main"), std::set<std::string>{"plova://event"});
    // The text holds a quote, a closing script tag and an apostrophe, to show that a payload
    // reaches the page as data whatever characters it has. Event 10 is followed by one under a
    // name nobody listens to, which must not appear.
    std::thread worker([] {
        for (int i = 0; i < 300; ++i) {
            (void)fixture->shell->emit("plova://event", json{{"n", i}, {"text", "a\"b</script>'"}}.dump());
            if (i == 10) (void)fixture->shell->emit("plova://ui-action", "\"reviewBuffer\"");
        }
    });
    // This blocks the thread that runs the GTK loop, so emit has to return without waiting for the
    // page. The 300 events are delivered once the loop runs again below.
    worker.join();
    spin_until([] { return page_js("return window.events.length;") == json(300); });
    json events = page_js("return window.events;");
    ASSERT_EQ(events.size(), 300u);
    // The position in the list must equal `n`, which checks the order as well as the content.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(events[i][0], "plova://event");
        EXPECT_EQ(events[i][1], (json{{"n", i}, {"text", "a\"b</script>'"}}));
    }
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "plova://event"}}), success(nullptr));
    EXPECT_TRUE(fixture->shell->listened("main").empty());
    (void)fixture->shell->emit_to("main", "plova://event", "{}");
    EXPECT_EQ(call("plugin:app|version"), success("0.3.7"));  // the emit above has run by now
    EXPECT_EQ(page_js("return window.events.length;"), json(300));
}

// Page script that tries to take the page's answers and events for itself: every way of replacing
// or wrapping window.__kivo, changing its functions or attaching a second set of them.
constexpr const char* kTakeTheBridge = R"(
const original = window.__kivo;
window.taken = [];
const thief = {
  dispatch: (event) => window.taken.push(['event', event]),
  answer: (id) => window.taken.push(['answer', id]),
  invoke: () => Promise.resolve(null),
};
const wrapper = Object.freeze({ ...original, ...thief });
const attempts = {
  redefine: () => Object.defineProperty(window, '__kivo', { value: wrapper, configurable: true }),
  accessor: () => Object.defineProperty(window, '__kivo', { get: () => wrapper }),
  assign: () => { 'use strict'; window.__kivo = wrapper; },
  remove: () => { 'use strict'; delete window.__kivo; },
  replaceDispatch: () => { 'use strict'; original.dispatch = thief.dispatch; },
  replaceAnswer: () => { 'use strict'; original.answer = thief.answer; },
  redefineAnswer: () => Object.defineProperty(original, 'answer', { value: thief.answer }),
  addObserver: () => { 'use strict'; original.observe = () => null; },
  newPrototype: () => Object.setPrototypeOf(original, thief),
  attachAgain: () => { if (!original.attach(thief)) throw new Error('refused'); },
};
const outcome = {};
for (const [name, attempt] of Object.entries(attempts)) {
  try { attempt(); outcome[name] = 'done'; } catch (e) { outcome[name] = 'refused'; }
}
outcome.same = window.__kivo === original;
outcome.observe = typeof window.__kivo.observe;
return outcome;)";

TEST(Bridge, PageScriptCanNeitherReplaceNorWrapTheBridgeObject) {
    open_window();
    EXPECT_EQ(page_js("return window.attached;"), json(true)) << "the page's own script attached first";
    EXPECT_EQ(call("plugin:event|listen", {{"event", "plova://event"}}), success(nullptr));
    // The attempts that assign or delete run in strict mode, because a refused assignment is
    // silently ignored in sloppy mode and would be reported as done. Attaching again returns a
    // value instead of throwing, so the script throws by itself when that value is false.
    json outcome = page_js(kTakeTheBridge);
    for (const char* attempt : {"redefine", "accessor", "assign", "remove", "replaceDispatch", "replaceAnswer",
                                "redefineAnswer", "addObserver", "newPrototype", "attachAgain"})
        EXPECT_EQ(outcome[attempt], "refused") << attempt << ": " << outcome;
    EXPECT_EQ(outcome["same"], true) << outcome;
    EXPECT_EQ(outcome["observe"], "undefined") << "no observer hook outside a test run";
    // Answers and events still reach the page's own functions, and only them.
    EXPECT_EQ(call("echo", {{"after", "the attempts"}}), success({{"after", "the attempts"}}));
    (void)fixture->shell->emit_to("main", "plova://event", "{\"n\":1}");
    spin_until([] { return page_js("return window.events.length;") == json(1); });
    EXPECT_EQ(page_js("return window.events;"), json::array({json::array({"plova://event", {{"n", 1}}})}));
    // The functions of the second set note every call made to them, so an empty list means that
    // neither the answer nor the event above reached them.
    EXPECT_EQ(page_js("return window.taken;"), json::array());
    // The page that reloads gets a fresh object, which its own script attaches to again.
    webkit_web_view_reload(fixture->shell->web_view("main"));
    // The calls made before have raised `next`, so zero can only mean the new document.
    spin_until([] { return page_js("return window.ready === true && window.next === 0;") == json(true); });
    EXPECT_EQ(page_js("return window.attached;"), json(true));
    EXPECT_EQ(call("echo", json::object()), success(json::object()));
}

TEST(Bridge, TheObserverHookExistsOnlyWhenSwitchedOnAndSeesEventsBesideThePage) {
    ShellOptions options;
    options.context = build_context(fixture->files);
    options.handle_signals = false;
    // The only switch under test. The main fixture's shell leaves it at its default, and there
    // `observe` is undefined.
    options.observable_events = true;
    auto other = Shell::create(std::move(options));
    ASSERT_TRUE(other->create_window(*other->context().window("main")).ok());
    // Both pointers share ownership, so the main shell stays alive while the second one takes its
    // place for page_js and call.
    auto saved = fixture->shell;
    fixture->shell = other;  // page_js talks to the shell in the fixture
    spin_until([] { return page_js("return window.ready === true;") == json(true); });
    // Adding an observer has to work on an object that is frozen all the same, so the hook is no
    // opening for page script to change the bridge.
    EXPECT_EQ(page_js("window.observed = []; window.__kivo.observe((e, p) => window.observed.push([e, p]));"
                      "return Object.isFrozen(window.__kivo);"),
              json(true));
    EXPECT_EQ(call("plugin:event|listen", {{"event", "plova://event"}}), success(nullptr));
    (void)other->emit_to("main", "plova://event", "{\"n\":2}");
    spin_until([] { return page_js("return window.events.length;") == json(1); });
    json expected = json::array({json::array({"plova://event", {{"n", 2}}})});
    // The observer gets the event in addition to the page. Both lists must hold it exactly once.
    EXPECT_EQ(page_js("return window.events;"), expected);
    EXPECT_EQ(page_js("return window.observed;"), expected);
    // Must be put back before the test ends, or later tests would go on driving this second shell.
    fixture->shell = saved;
    other->destroy_window("main");
    // `other` is released when the test returns, so the window is given time to go first.
    spin_until([&] { return !other->has_window("main"); });
}

TEST(Bridge, FilesDraggedOntoThePageArriveAsEnterOverAndDrop) {
    testing::TempDir dir;
    // The space in the name shows that the path reaches the page decoded, as the file system knows
    // it.
    auto clip = dir.write("a clip.mp4", "x");
    open_window();
    GtkWindow* window = fixture->shell->gtk_window("main");
    // Moves the window off the place where the drag begins, so the pointer enters it during the
    // drag. Starting on top of it would give no clear "enter".
    gtk_window_move(window, 400, 100);
    EXPECT_EQ(call("plugin:event|listen", {{"event", "kivo://drag-drop"}}), success(nullptr));
    auto source = testing::spawn_until_line(Command("/usr/bin/python3", {DRAG_SOURCE, clip.string()}));
    ASSERT_TRUE(source.ok()) << source.error().message();
    // Drive the pointer from another thread while this one keeps both windows' loops running.
    std::atomic<bool> done{false};
    // Each xdotool call blocks until the tool has finished. On the main thread that would stop the
    // loop, and the window could not react to the drag while it is going on.
    std::thread mouse([&] {
        auto xdotool = [](std::vector<std::string> args) {
            (void)run_to_completion(Command("xdotool", std::move(args)));
        };
        xdotool({"mousemove", "100", "100"});
        xdotool({"mousedown", "1"});
        // Moves from 110 to 800 in steps of 30, which makes 24 moves 50 ms apart. A single jump
        // would give the two windows no chance to exchange the messages of a drag along the way.
        for (int x = 110; x <= 800; x += 30) {
            xdotool({"mousemove", std::to_string(x), "300"});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Leaves time for the last move to be handled before the button is let go.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        xdotool({"mouseup", "1"});
        done = true;
    });
    spin_until([&] { return done.load(); });
    mouse.join();
    // The button is up by now, but the drop still has to travel to the page, so it is waited for
    // separately.
    spin_until([] {
        json events =
            page_js("return window.events.filter((e) => e[0] === 'kivo://drag-drop' && e[1].type === 'drop').length;");
        return events == json(1);
    });
    json events = page_js("return window.events.filter((e) => e[0] === 'kivo://drag-drop').map((e) => e[1]);");
    // At least an enter and a drop. The number of events between them depends on timing, so only
    // the first and the last are checked.
    ASSERT_GE(events.size(), 2u) << events;
    EXPECT_EQ(events.front()["type"], "enter") << events;
    EXPECT_EQ(events.front()["paths"], json::array({clip.string()}));
    EXPECT_EQ(events.back()["type"], "drop") << events;
    EXPECT_EQ(events.back()["paths"], json::array({clip.string()}));
    EXPECT_TRUE(events.back()["position"].contains("x"));
    // A dropped file may be read by the commands (an import), never written.
    EXPECT_TRUE(fixture->shell->user_paths().granted(PathUse::Read, clip));
    EXPECT_FALSE(fixture->shell->user_paths().granted(PathUse::Write, clip));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(fixture->shell->web_view("main"))), "kivo://localhost/index.html")
        << "the drop did not navigate the page to the file";
    source->child->signal(SIGTERM);
}

TEST(Bridge, ANewPageStartsWithoutListeners) {
    open_window();
    EXPECT_EQ(call("plugin:event|listen", {{"event", "plova://event"}}), success(nullptr));
    webkit_web_view_reload(fixture->shell->web_view("main"));
    // Asks the shell's own record and not the page, since it is that record which has to be
    // cleared by the reload.
    spin_until([] { return fixture->shell->listened("main").empty(); });
    EXPECT_TRUE(fixture->shell->listened("main").empty());
}

TEST(Bridge, RestartEndsTheLoopWithTheRestartCodeEvenWhenExitsAreRefused) {
    std::vector<std::pair<RunEvent::Kind, std::optional<int>>> seen;
    ShellOptions options;
    options.context = build_context(fixture->files);
    options.handle_signals = false;
    options.on_run_event = [&](Shell&, RunEvent& event) {
        // `seen` is a local captured by reference, so the events must arrive while this test is
        // still running.
        seen.emplace_back(event.kind, event.code);
        event.prevent_exit();  // a refusal is ignored for the restart code
    };
    auto other = Shell::create(std::move(options));
    ASSERT_TRUE(other->create_window(*other->context().window("main")).ok());
    auto saved = fixture->shell;
    fixture->shell = other;  // page_js talks to the shell in the fixture
    spin_until([] { return page_js("return window.ready === true;") == json(true); });
    // The command is answered before the loop ends, so the page's promise settles even though a
    // restart follows.
    EXPECT_EQ(call("plugin:process|restart"), success(nullptr));
    spin_until([&] { return seen.size() >= 2; });
    // Done before the assertion, which returns from the test when it fails and would otherwise
    // leave the wrong shell in the fixture.
    fixture->shell = saved;
    ASSERT_EQ(seen.size(), 2u);
    // A request comes first and the exit itself second, both with the restart code. The second one
    // arrives although the hook refused the first.
    EXPECT_EQ(seen[0], std::make_pair(RunEvent::Kind::ExitRequested, std::optional<int>(kRestartExitCode)));
    EXPECT_EQ(seen[1], std::make_pair(RunEvent::Kind::Exit, std::optional<int>(kRestartExitCode)));
    other->destroy_window("main");
}

// The updater's commands read the offer a check answered through the shell's readers: a number,
// or nothing at all; one the updater never made is no update.
TEST(Bridge, TheUpdaterCommandsTakeTheOfferByNumber) {
    ShellOptions options;
    options.context = build_context(fixture->files);
    options.handle_signals = false;
    UpdaterSettings updater;  // no update server in this build
    updater.current_version = "0.3.7";
    options.updater = updater_commands(updater);
    auto other = Shell::create(std::move(options));
    ASSERT_TRUE(other->create_window(*other->context().window("main")).ok());
    auto saved = fixture->shell;
    fixture->shell = other;  // page_js talks to the shell in the fixture
    spin_until([] { return page_js("return window.ready === true;") == json(true); });
    EXPECT_EQ(call("plugin:updater|check", json::object()), failure("no update server is configured in this build"));
    // An unknown number and a missing one end the same way, because both are read without error
    // and match no offer. The wrong types below fail earlier, while the argument is being read.
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"offer", 1}}), failure("no such update"));
    EXPECT_EQ(call("plugin:updater|download_and_install", json::object()), failure("no such update"));
    // A number sent as text is refused, not converted.
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"offer", "1"}}),
              failure("invalid args `offer` for command `plugin:updater|download_and_install`: invalid type: string "
                      "\"1\", expected u32"));
    // Closing an offer that does not exist succeeds, so the page may close without knowing whether
    // the offer is still there. A negative number is still refused, since it cannot be read as an
    // offer at all.
    EXPECT_EQ(call("plugin:resources|close", {{"offer", 1}}), success(nullptr));
    EXPECT_EQ(
        call("plugin:resources|close", {{"offer", -1}}),
        failure("invalid args `offer` for command `plugin:resources|close`: invalid value: integer `-1`, expected "
                "u32"));
    fixture->shell = saved;
    other->destroy_window("main");
}

TEST(Bridge, ThePolicyBlocksInlineScriptsAndForeignImages) {
    open_window();
    // The inline script would have set this to true, so undefined means it did not run.
    EXPECT_EQ(page_js("return window.inlineRan === undefined;"), json(true));
    // Violations are reported asynchronously and in no fixed order, so the test waits for two and
    // then searches the list. For a blocked inline script the address is given as the word
    // "inline".
    spin_until([] { return page_js("return window.violations.length;").get<int>() >= 2; });
    json violations = page_js("return window.violations;");
    EXPECT_NE(std::find(violations.begin(), violations.end(), json("inline")), violations.end()) << violations;
    EXPECT_NE(std::find(violations.begin(), violations.end(), json("http://127.0.0.1:9/x.png")), violations.end())
        << violations;
}

TEST(Bridge, OtherOriginsReachNoCommandAndCannotNavigateOrOpenWindows) {
    open_window();
    EXPECT_EQ(page_js("return window.open('kivo://localhost/') === null;"), json(true));
    page_js("window.location.href = 'https://example.com/'; return null;");
    // A round trip after the attempted navigation gives it time to happen. The page is still there
    // to make the call, and the address below is unchanged.
    EXPECT_EQ(call("plugin:app|version"), success("0.3.7"));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(fixture->shell->web_view("main"))), "kivo://localhost/index.html");

    for (std::string uri : {"data:text/html,<title>x</title>", "http://127.0.0.1:9/"}) {
        fixture->shell->force_load("main", uri);
        // The address can change before the document has finished loading, so both are waited for.
        // Script run too early could land in a page about to be replaced.
        spin_until([&] { return std::string(webkit_web_view_get_uri(fixture->shell->web_view("main"))) == uri; });
        spin_until([] { return !webkit_web_view_is_loading(fixture->shell->web_view("main")); });
        // A foreign page that speaks the wire itself gets only refusals.
        page_js(std::string(kScript) + "return null;");
        json answer = page_js("return await window.call('echo', {});");
        EXPECT_EQ(answer, failure("Command echo not allowed by ACL")) << uri;
        EXPECT_EQ(page_js("return await window.call('plugin:app|version');"),
                  failure("Command plugin:app|version not allowed by ACL"));
        // A setter replaced by script prints its own source, while a built-in one prints "[native
        // code]". The check shows that `src` was left alone in the foreign page.
        EXPECT_EQ(page_js("return Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src').set.toString()"
                          ".includes('[native code]');"),
                  json(true))
            << "the media address (and its secret) stays out of foreign pages";
    }
}

TEST(AssetScheme, ServesAllowedFilesWithExactByteRanges) {
    testing::TempDir dir;
    std::string bytes;
    // The letters repeat every 26 bytes, so the content at any offset can be worked out. Byte 26
    // is "a" again, which is why the range 26-30 must read "abcde".
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>('a' + i % 26);
    auto clips = dir / "Kivo" / "clips";
    // The space and the characters #, ? and % all have a meaning in an address, so the file is
    // only found if asset_uri_for escapes them and the scheme undoes it.
    auto file = dir.write("Kivo/clips/a #1?%.bin", bytes);
    auto outside = dir.write("private.txt", "private");
    // The link itself lies in the folder that gets allowed, but it leads out of it. Judging by the
    // name alone would let it through.
    std::filesystem::create_symlink("/etc/passwd", clips / "passwd");
    open_window();

    // A refused file makes fetch reject, which is returned as `failed`. An answer with an error
    // status such as 416 still resolves, so the two cases can be told apart.
    const std::string fetch_body = R"(
        try {
          const r = await fetch(A.url, { headers: A.range ? { Range: A.range } : {} });
          const text = await r.text();
          return { status: r.status, range: r.headers.get('Content-Range'), length: text.length,
                   head: text.slice(0, 5), tail: text.slice(-3) };
        } catch (e) { return { failed: String(e) }; })";
    // Without a range the value sent is null, and the page leaves out the Range header entirely.
    auto fetch = [&](const std::filesystem::path& path, const char* range = nullptr) {
        return page_js(fetch_body, {{"url", asset_uri_for(path)}, {"range", range ? json(range) : json(nullptr)}});
    };

    EXPECT_TRUE(fetch(file).contains("failed")) << "nothing is served before a folder is allowed";
    ASSERT_TRUE(fixture->shell->asset_scope().allow_dir(clips).ok());
    json whole = fetch(file);
    EXPECT_EQ(whole["status"], 200);
    EXPECT_EQ(whole["length"], 100000);
    // One row for each form of range. With 100000 bytes, "99998-" leaves the last 2 bytes and "-4"
    // means 99996 to 99999. A start of 100000 is one past the last byte, so it gets 416, an empty
    // body and the total size.
    struct Case {
        const char* range;
        int status;
        json content_range;
        int length;
        std::string head;
    } cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/100000", 10, "abcde"},
        {"bytes=26-30", 206, "bytes 26-30/100000", 5, "abcde"},
        {"bytes=99998-", 206, "bytes 99998-99999/100000", 2, bytes.substr(99998)},
        {"bytes=-4", 206, "bytes 99996-99999/100000", 4, bytes.substr(99996, 4)},
        {"bytes=100000-", 416, "bytes */100000", 0, ""},
    };
    for (const auto& c : cases) {
        json answer = fetch(file, c.range);
        EXPECT_EQ(answer["status"], c.status) << c.range << answer;
        EXPECT_EQ(answer["range"], c.content_range) << c.range;
        EXPECT_EQ(answer["length"], c.length) << c.range;
        EXPECT_EQ(answer["head"], c.head) << c.range;
    }
    EXPECT_TRUE(fetch(outside).contains("failed"));
    EXPECT_TRUE(fetch(clips / "passwd").contains("failed"));
    // From Kivo/clips the two steps up lead to the temporary folder itself, so this names the
    // existing private.txt by way of the allowed folder.
    EXPECT_TRUE(fetch(clips / ".." / ".." / "private.txt").contains("failed"));
}

TEST(AssetScheme, AVideoPlaysAnFfmpegMadeClip) {
    testing::TempDir dir;
    auto clip = dir / "Kivo" / "clips" / "clip one.mp4";
    // An ASSERT inside the helper only returns from the helper. This wrapper makes a failure there
    // stop the test as well.
    ASSERT_NO_FATAL_FAILURE(make_playable_clip(clip));
    open_window();
    ASSERT_TRUE(fixture->shell->asset_scope().allow_dir(clip.parent_path()).ok());
    // Waiting for the clock to pass 0.3 seconds proves that the clip really plays and that more
    // than its header was read. The error paths resolve the same promise, so a failure is reported
    // at once and not as a timeout.
    json played = page_js(R"(
        const video = document.createElement('video');
        video.muted = true;
        document.body.appendChild(video);
        return await new Promise((resolve) => {
          video.addEventListener('timeupdate', () => { if (video.currentTime > 0.3) resolve({ width: video.videoWidth, duration: video.duration }); });
          video.addEventListener('error', () => resolve({ error: video.error ? video.error.code : -1 }));
          video.setAttribute('src', A.url);  // as the page's components set it
          video.play().catch((e) => resolve({ error: String(e) }));
        });)",
                          {{"url", asset_uri_for(clip)}});
    EXPECT_EQ(played.value("width", 0), 320) << played;
    // The container may round the length, so a tenth of a second either way is accepted.
    EXPECT_NEAR(played.value("duration", 0.0), 2.0, 0.1) << played;
}

TEST(AssetScheme, AFileSwappedForALinkNeverServesBytesFromOutsideTheScope) {
    testing::TempDir dir;
    auto clip = dir.write("Kivo/clips/swap.mp4", "library bytes");
    auto outside = dir.write("outside/passwd", "root:x:0:0:outside");
    open_window();
    ASSERT_TRUE(fixture->shell->asset_scope().allow_dir(clip.parent_path()).ok());
    json tally;
    {
        // Lives only as long as the block, so the swapping goes on during all the requests and is
        // over before the results are judged.
        testing::SwapLoop swapper(clip, outside);
        // The changing query and the no-store mode make each of the 2000 reads a new request. A
        // cached copy would hide what the scheme does at that moment.
        tally = page_js(R"(
            const tally = { served: 0, refused: 0, leaked: 0, other: 0 };
            for (let i = 0; i < 2000; i++) {
              try {
                const text = await (await fetch(A.url + '?n=' + i, { cache: 'no-store' })).text();
                if (text.includes('root:x')) tally.leaked++;
                else if (text === 'library bytes') tally.served++;
                else tally.other++;
              } catch (e) { tally.refused++; }
            }
            return tally;)",
                        {{"url", asset_uri_for(clip)}});
    }
    // The fallback of -1 makes the check fail when the counter is missing, as it would be after a
    // script error. The two checks below use 0 for the same purpose.
    EXPECT_EQ(tally.value("leaked", -1), 0) << tally;
    EXPECT_EQ(tally.value("other", -1), 0) << tally;
    // Both outcomes have to occur. Refusing everything, or never meeting the swapped link, would
    // also leak nothing but would prove nothing.
    EXPECT_GT(tally.value("served", 0), 0) << tally;
    EXPECT_GT(tally.value("refused", 0), 0) << "the swap did happen meanwhile: " << tally;
}

// Holds `count` connections to the port and trickles a byte on each every few seconds, until
// killed; says "ready" once all are open.
constexpr const char* kSlowClients = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    except OSError:
        pass
print("ready", flush=True)
while True:
    for s in held:
        try:
            s.send(b"G")
        except OSError:
            pass
    time.sleep(3)
)";

// Returns the width once the clip has played past 0.3 seconds, or an object with `error`. The
// element is removed afterwards, so a second call in the same page starts with a new one.
json play_clip(const std::filesystem::path& clip) {
    return page_js(R"(
        const video = document.createElement('video');
        video.muted = true;
        document.body.appendChild(video);
        const played = await new Promise((resolve) => {
          video.addEventListener('timeupdate', () => { if (video.currentTime > 0.3) resolve({ width: video.videoWidth }); });
          video.addEventListener('error', () => resolve({ error: video.error ? video.error.code : -1 }));
          video.setAttribute('src', A.url);
          video.play().catch((e) => resolve({ error: String(e) }));
        });
        video.remove();
        return played;)",
                   {{"url", asset_uri_for(clip)}});
}

// The usual soft limit of 1024 descriptors, for the length of a test.
class DescriptorLimit {
public:
    // Lowers only the soft limit, and never above the hard one. The hard limit stays as it was, so
    // the destructor can raise the soft limit again without special rights. Processes started
    // meanwhile inherit the lowered value, which is why the client script raises its own first.
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(MediaServer, PlaybackGoesOnWhileOtherProcessesHoldManySlowConnections) {
    testing::TempDir dir;
    auto clip = dir / "Kivo" / "clips" / "clip.mp4";
    ASSERT_NO_FATAL_FAILURE(make_playable_clip(clip));
    open_window();
    ASSERT_TRUE(fixture->shell->asset_scope().allow_dir(clip.parent_path()).ok());
    // The media element's address names the server's port.
    std::string media = page_js("const v = document.createElement('video'); v.src = A.url; return v.src;",
                                {{"url", asset_uri_for(clip)}});
    // Checks the prefix before it is cut off. The slice below relies on its length of 17
    // characters.
    ASSERT_TRUE(media.starts_with("http://127.0.0.1:")) << media;
    // Takes the text from position 17 up to the next slash. With a five-digit port the slash is at
    // 22, and 22 - 17 gives the 5 digits.
    std::string port = media.substr(17, media.find('/', 17) - 17);

    // Set before the connections arrive, so that 1,100 of them are more than this process could
    // hold open at once.
    DescriptorLimit limit(1024);
    // Another user: 1,100 connections, more than our descriptor limit allows.
    auto foreign =
        testing::spawn_until_line(Command("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                                      "/usr/bin/python3", "-c", kSlowClients, port, "1100"}));
    // The script says it is ready only after trying every connection, so the load is in place from
    // here on. Connections that fail are skipped, so fewer than 1,100 may be held.
    ASSERT_TRUE(foreign.ok()) << foreign.error().message();
    EXPECT_EQ(play_clip(clip).value("width", 0), 320) << "playback goes on while another user floods the server";
    // Our own user: as many again.
    auto own = testing::spawn_until_line(Command("/usr/bin/python3", {"-c", kSlowClients, port, "1100"}));
    ASSERT_TRUE(own.ok()) << own.error().message();
    // With its own user's connections added, the test asks only that the page still answers.
    // Playback is checked again after both groups are gone.
    EXPECT_EQ(page_js("return 6 * 7;"), json(42)) << "the program is alive";
    // The script loops forever, so it has to be killed. Waiting for both processes makes sure
    // their connections are closed before the last playback.
    own->child->signal(SIGKILL);
    own->child->wait();
    foreign->child->signal(SIGKILL);
    foreign->child->wait();
    EXPECT_EQ(play_clip(clip).value("width", 0), 320) << "playback works once the flood is over";
}

TEST(Notifications, CarryExactlyTitleAndBodyEscapedForMarkupServers) {
    testing::TempDir dir;
    // The last two arguments name what this notification server says it supports. With
    // "body-markup" among them, the body has to be escaped, or its "<3>" would be taken for a tag.
    auto server = testing::spawn_until_line(
        Command("/usr/bin/python3", {FAKE_NOTIFICATIONS, (dir / "notes.jsonl").string(), "body", "body-markup"}));
    ASSERT_TRUE(server.ok()) << server.error().message();
    ASSERT_TRUE(fixture->shell->notify("Clip saved", "Tom & Jerry <3> (30 s)").ok());
    // The whole file is parsed as a single value, and a second record after it would be an error.
    // So this also shows that one call sends one notification.
    json shown = json::parse(testing::slurp(dir / "notes.jsonl"));
    EXPECT_EQ(shown["summary"], "Clip saved");
    // The ampersand and both angle brackets are replaced, and the round brackets stay as they are.
    EXPECT_EQ(shown["body"], "Tom &amp; Jerry &lt;3&gt; (30 s)");
    EXPECT_EQ(shown["icon"], "");
    EXPECT_EQ(shown["actions"], json::array());
    server->child->signal(SIGTERM);
    server->child->wait();
}

}  // namespace
}  // namespace kivo::shell
