// The runtime under the asynchronous commands, and the dispatcher's table and answers.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/commands/dispatcher.hpp"
#include "apps/desktop/commands/dispatcher_internal.hpp"
#include "testing/log_capture.hpp"
#include "testing/page_calls.hpp"

namespace kivo::commands {
namespace {

// Runs one job through the same path as a command and answers what the page would receive.
shell::Answer answer_of(std::function<Result<int>()> job) {
    std::promise<shell::Answer> answered;
    Responder responder([&](shell::Answer answer) { answered.set_value(std::move(answer)); });
    runtime().spawn_blocking<Result<int>>(std::move(job), [responder](JobOutcome<Result<int>> outcome) {
        auto write = [](const int& value) -> JsonResult<std::string> { return std::to_string(value); };
        answer_outcome<int>(responder, outcome, write);
    });
    return answered.get_future().get();
}

TEST(CommandRuntime, JobEndsBecomeAnswers) {
    auto value = answer_of([] { return Result<int>(42); });
    EXPECT_TRUE(value.ok);
    EXPECT_EQ(value.json, "42");

    auto error = answer_of([] { return Result<int>(AppError::not_capturing()); });
    EXPECT_FALSE(error.ok);
    EXPECT_EQ(nlohmann::json::parse(error.json)["code"], "notCapturing");

    auto thrown = answer_of([]() -> Result<int> { throw std::runtime_error("disk on fire"); });
    EXPECT_FALSE(thrown.ok);
    const auto object = nlohmann::json::parse(thrown.json);
    EXPECT_EQ(object["code"], "invalid");
    const std::string message = object["message"];
    EXPECT_TRUE(message.starts_with("Background task failed: task ")) << message;
    EXPECT_TRUE(message.ends_with(" ended abnormally: disk on fire")) << message;

    auto thrown_other = answer_of([]() -> Result<int> { throw 7; });
    EXPECT_TRUE(nlohmann::json::parse(thrown_other.json)["message"].get<std::string>().ends_with(" ended abnormally"));
}

TEST(CommandRuntime, BlockingJobsDoNotWaitForEachOther) {
    // Four jobs that only finish together: the pool must grow to run them at once.
    constexpr int kJobs = 4;
    std::promise<void> all_started;
    std::shared_future<void> release = all_started.get_future().share();
    std::atomic<int> started{0};
    std::vector<std::future<shell::Answer>> answers;
    std::vector<std::promise<shell::Answer>> promises(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        answers.push_back(promises[i].get_future());
        Responder responder([&promises, i](shell::Answer a) { promises[i].set_value(std::move(a)); });
        runtime().spawn_blocking<Result<int>>(
            [&, i]() -> Result<int> {
                if (++started == kJobs) all_started.set_value();
                release.wait();
                return i;
            },
            [responder](JobOutcome<Result<int>> outcome) {
                auto write = [](const int& v) -> JsonResult<std::string> { return std::to_string(v); };
                answer_outcome<int>(responder, outcome, write);
            });
    }
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(answers[i].get().json, std::to_string(i));
}

// The commands the page's api module sends, in its order, with their argument keys.
std::vector<testing::PageCall> page_commands() {
    return testing::page_calls(testing::source_file("web/src/api/api.ts"), "command");
}

TEST(CommandTable, HoldsEachNameOnceTheSyncOnesAndExactlyWhatThePageSendsInItsOrder) {
    const auto table = command_table();
    std::set<std::string_view> names;
    std::set<std::string_view> sync;
    std::vector<std::string> page_rows;
    for (const auto& entry : table) {
        names.insert(entry.name);
        if (entry.kind == CommandKind::Sync) sync.insert(entry.name);
        EXPECT_EQ(find_command(entry.name), &entry);
        if (entry.use == CommandUse::Page) page_rows.emplace_back(entry.name);
    }
    EXPECT_EQ(names.size(), table.size());
    std::vector<std::string> page;
    for (const auto& command : page_commands()) page.push_back(command.name);
    ASSERT_FALSE(page.empty()) << "web/src/api/api.ts was not read";
    EXPECT_EQ(page, page_rows) << "the table's page commands, in the order of web/src/api/api.ts";
    const std::set<std::string_view> expected_sync = {"get_status",
                                                      "get_settings",
                                                      "get_app_settings",
                                                      "update_app_settings",
                                                      "check_hotkey",
                                                      "take_pending_ui_action",
                                                      "cancel_ffmpeg_install",
                                                      "auto_capture_support",
                                                      "buffer_kept",
                                                      "buffer_room"};
    EXPECT_EQ(sync, expected_sync);
    using namespace std::string_view_literals;
    for (std::string_view unknown : {"Get_status"sv, "get_status "sv, "get_statu"sv, ""sv, "get_status\0x"sv})
        EXPECT_EQ(find_command(unknown), nullptr) << unknown;
}

// Each command's row declares exactly the argument keys the page sends it; the body can read no
// other (Args refuses an undeclared key, below), so the page and the body agree through the row.
TEST(CommandTable, EachRowDeclaresTheKeysThePageSends) {
    const std::vector<testing::PageCall> page = page_commands();
    ASSERT_FALSE(page.empty()) << "web/src/api/api.ts was not read";
    // The reader of the page's source itself, on the shapes the page uses.
    using testing::literal_keys;
    EXPECT_EQ(literal_keys(", { seconds: seconds ?? null, displays }"), (std::set<std::string>{"seconds", "displays"}));
    EXPECT_EQ(literal_keys(", testedOnly ? { testedOnly: true } : undefined"), std::set<std::string>{"testedOnly"});
    EXPECT_EQ(literal_keys(", { a: f(b, c), d: [e, g], h: { i: 1, j } }"), (std::set<std::string>{"a", "d", "h"}));
    EXPECT_EQ(literal_keys(""), std::set<std::string>{});
    for (const auto& command : page) {
        const CommandEntry* entry = find_command(command.name);
        ASSERT_NE(entry, nullptr) << command.name;
        EXPECT_EQ(testing::declared_keys(entry->keys), command.keys) << command.name;
    }
}

// The keys each command body in apps/desktop/commands/ reads (`args.required<T>("key")`,
// `args.optional<T>("key")`), by the body's name: `void name(Invocation& call) {` up to its closing line.
std::map<std::string, std::set<std::string>> body_reads() {
    std::map<std::string, std::set<std::string>> reads;
    const std::regex start(R"re(\nvoid (\w+)\((?:shell::)?Invocation& call\) \{)re");
    const std::regex read(R"re(\.(?:required|optional)<[^"]*>\("([^"]*)"\))re");
    const std::filesystem::path folder = std::filesystem::path(KIVO_SOURCE_DIR) / "apps/desktop/commands";
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        if (file.path().extension() != ".cpp") continue;
        const std::string text = testing::source_file("apps/desktop/commands/" + file.path().filename().string());
        for (std::sregex_iterator it(text.begin(), text.end(), start), end; it != end; ++it) {
            const std::size_t from = it->position(0) + it->length(0);
            const std::size_t to = text.find("\n}\n", from);
            const std::string body = text.substr(from, to - from);
            auto& keys = reads[(*it)[1].str()];
            for (std::sregex_iterator key(body.begin(), body.end(), read); key != end; ++key)
                keys.insert((*key)[1].str());
        }
    }
    return reads;
}

// What each body reads, read from its source, is exactly what its row declares: no key the row
// names goes unread, and none is read that the row does not name (which the readers would refuse).
TEST(CommandTable, EachBodyReadsExactlyItsRowsKeys) {
    const auto reads = body_reads();
    for (const auto& entry : command_table()) {
        const auto found = reads.find(std::string(entry.name));
        ASSERT_NE(found, reads.end()) << "no body named " << entry.name << " in apps/desktop/commands/";
        EXPECT_EQ(found->second, testing::declared_keys(entry.keys)) << entry.name;
    }
}

// A body reads only what its row declares: any other key is refused before its value is looked at,
// whether the page sent it or not.
TEST(CommandArgs, AKeyTheRowDoesNotDeclareIsRefused) {
    shell::Invocation call;
    call.name = "library_rename";
    call.payload = nlohmann::json{{"id", "clip-1"}, {"title", "Boss"}, {"path", "/tmp/x"}};
    call.arg_keys = "id title";
    const Args args(call);
    EXPECT_EQ(args.required<std::string>("id").value(), "clip-1");
    EXPECT_EQ(args.optional<std::string>("title").value(), std::optional<std::string>("Boss"));
    for (std::string key : {"path", "tit", "id title", "", "Id"}) {
        auto read = args.optional<std::string>(key);
        ASSERT_FALSE(read.ok()) << key;
        EXPECT_EQ(read.error().message,
                  "invalid args `" + key + "` for command `library_rename`: the command does not take this key");
    }
    call.arg_keys = "";
    EXPECT_FALSE(Args(call).required<std::string>("id").ok()) << "a call no row ran declares nothing";
}

// The test commands are there only in a run driven by a test; otherwise their names are unknown.
TEST(CommandTable, TestCommandsAreKnownOnlyToTestRuns) {
    const CommandEntry* late = find_command("test_late_answer");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->use, CommandUse::Tests);
    std::promise<shell::Answer> answered;
    shell::Invocation call;
    call.name = "test_late_answer";
    call.payload = nlohmann::json{{"seconds", 0}, {"value", {{"n", 1}}}};
    call.responder = Responder([&](shell::Answer answer) { answered.set_value(std::move(answer)); });
    ASSERT_EQ(invoke_handler(call), test_automation());
    if (!test_automation()) return;
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get().json, R"({"n":1})");
}

// Every failure the dispatcher answers is logged once, as a warning naming the command; the page
// gets exactly the answer the command gave.
TEST(CommandAnswers, EachFailureIsOneWarningAndThePageGetsTheSameAnswer) {
    testing::LogCapture log("kivo_lib::commands");
    struct Case {
        std::string name;
        bool known;
    } cases[] = {{"get_status", true}, {"save_clip", true}, {"no_such_command", false}};
    for (const auto& c : cases) {
        log.clear();
        std::promise<shell::Answer> answered;
        shell::Invocation call;
        call.name = c.name;
        call.payload = nlohmann::json::object();
        call.responder = Responder([&](shell::Answer answer) { answered.set_value(std::move(answer)); });
        ASSERT_EQ(invoke_handler(call), c.known) << c.name;
        if (!c.known) {
            EXPECT_TRUE(log.lines().empty()) << "not a command: the bridge answers it";
            continue;
        }
        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
        const shell::Answer got = answer.get();
        const std::string text =
            "command " + c.name + " needs the application state `state`, which has not been registered";
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.json, nlohmann::json(text).dump());
        // The warning is written before the answer is handed on.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: " + c.name + " failed: " + text});
    }
}

// An answer this platform gives by design ("unsupported", such as the display preview on X11) is
// not a failure: it is logged once, at debug level, however often the page asks. Other failures
// stay warnings, every time.
TEST(CommandAnswers, AnUnsupportedAnswerIsLoggedOnceAtDebugOthersEachTimeAsWarnings) {
    testing::LogCapture log("kivo_lib::commands");
    const std::string unsupported =
        nlohmann::json({{"code", "unsupported"}, {"message", "A display preview is not available on this OS."}}).dump();
    const std::string failed = nlohmann::json({{"code", "ffmpeg"}, {"message", "it broke"}}).dump();
    for (int i = 0; i < 4; ++i) {
        log_command_failure("capture_preview", unsupported);
        log_command_failure("save_clip", failed);
    }
    const std::vector<std::string> lines = log.lines();
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("debug: capture_preview is not available here: A display preview is not available on this OS."), 1);
    EXPECT_EQ(count("warning: save_clip failed: it broke"), 4);
    EXPECT_EQ(lines.size(), 5u);
}

TEST(CommandAnswers, TheLoggedTextIsTheMessageOnOneShortLineWithoutTheArguments) {
    const std::string long_message(3000, 'x');
    std::string accents;
    for (int i = 0; i < 1500; ++i) accents += "\xC3\xA9";  // é, two bytes each
    struct Case {
        std::string answer;
        std::string logged;
    } cases[] = {
        {R"({"code":"notCapturing","message":"Capture is not running."})", "Capture is not running."},
        {R"("the command ended without an answer")", "the command ended without an answer"},
        {nlohmann::json("invalid args `secret` for command `target_set_secret`: invalid type: integer `123456`, "
                        "expected a string")
             .dump(),
         "invalid args `secret` for command `target_set_secret`"},
        {nlohmann::json("invalid args `seconds` for command `save_clip`: command save_clip missing required key "
                        "seconds")
             .dump(),
         "invalid args `seconds` for command `save_clip`"},
        {nlohmann::json({{"code", "ffmpeg"}, {"message", "first line\r\nsecond\tline\n"}}).dump(),
         "first line second line "},
        {R"({"code":"io"})", "the answer carried no message"},
        {nlohmann::json({{"code", "ffmpeg"}, {"message", long_message}}).dump(), std::string(1997, 'x') + "..."},
        {nlohmann::json({{"code", "ffmpeg"}, {"message", accents}}).dump(), accents.substr(0, 1996) + "..."},
    };
    for (const auto& c : cases) {
        const std::string logged = failure_log_text(c.answer);
        EXPECT_EQ(logged, c.logged) << c.answer.substr(0, 200);
        EXPECT_LE(logged.size(), kFailureLogBytes);
    }
}

}  // namespace
}  // namespace kivo::commands
