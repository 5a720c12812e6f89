/*
 * Pins the settings format in both directions: which JSON is accepted, the exact text of each
 * refusal, and the exact bytes that are written. Text goes through read_app_settings and parsed
 * JSON through app_settings_from_json_value; both fill an AppSettings that starts from the
 * defaults and keep unknown top-level members in extras. From there the record is saved with a
 * backup or turned into a compact reply. The limits on UI preferences are not part of reading, so
 * check_ui_preferences has to be called separately.
 */
#include "core/settings/app_settings.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings/app_settings_internal.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::AppSettings;
using kivo::testing::TempDir;

namespace {

// Serves twice: as the exact result of saving a default record and as input that must read back as
// the defaults. Member order, the indent of two spaces and the missing newline at the end all
// count, so a new setting or a changed default has to be entered here too.
const std::string kDefaultFile = R"({
  "hotkeys": {
    "saveClip": "Alt+Shift+F9",
    "toggleRecording": "Alt+Shift+F10",
    "toggleCapture": "Alt+Shift+F8",
    "reviewBuffer": "Alt+Shift+F7"
  },
  "startCaptureOnLaunch": false,
  "launchAtLogin": false,
  "startInTray": true,
  "closeToTray": true,
  "minimizeToTray": true,
  "ui": {}
})";

// Turns a result into one string, so an input that is wrongly accepted shows up as "ok" against
// the expected message.
std::string outcome(const kivo::JsonResult<AppSettings>& result) {
    return result.ok() ? "ok" : result.error().describe();
}

// Brackets inside one another, for example "[[]]" for 2; used to find the depth limit.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(AppSettingsSave, DefaultFileMatchesTheSampleAndItsBackup) {
    TempDir dir;
    // The config folder does not exist yet in the new temporary folder, so saving has to create
    // it.
    const fs::path path = dir / "config/app-settings.json";
    ASSERT_TRUE(kivo::save_app_settings(AppSettings{}, path).ok());
    EXPECT_EQ(kivo::testing::slurp(path), kDefaultFile);
    EXPECT_EQ(kivo::testing::slurp(dir / "config/app-settings.json.bak"), kDefaultFile);
    EXPECT_FALSE(fs::exists(dir / "config/app-settings.json.tmp"));
    EXPECT_TRUE(kivo::default_hotkeys() == AppSettings{}.hotkeys);
}

TEST(AppSettingsRead, Table) {
    struct Case {
        std::string input;
        // A null function marks a row that must fail; a row that must read as the plain defaults
        // uses the empty function none instead.
        std::function<void(AppSettings&)> edit;  // expected: the default record changed by this
        std::string error;                       // else the exact message
    };
    const auto none = [](AppSettings&) {};
    // Columns count bytes from 1 and the position is part of the contract. In "{} {}" the second
    // brace is byte 4. A repeated saveClip is reported at column 37, the closing quote of the
    // second key. Wrong types differ: an array or object is reported before it is entered, so "[]"
    // gives column 0, while null is reported after its four letters. A byte order mark at the
    // start is skipped.
    const std::vector<Case> cases = {
        {"{}", none, ""},
        {"\xEF\xBB\xBF{}", none, ""},
        {" \r\n\t{ } \n", none, ""},
        {kDefaultFile, none, ""},
        {"", nullptr, "EOF while parsing a value at line 1 column 0"},
        {"  \n ", nullptr, "EOF while parsing a value at line 2 column 1"},
        {"{", nullptr, "EOF while parsing an object at line 1 column 1"},
        {"[]", nullptr, "invalid type: sequence, expected struct AppSettings at line 1 column 0"},
        {"null", nullptr, "invalid type: null, expected struct AppSettings at line 1 column 4"},
        {"{} {}", nullptr, "trailing characters at line 1 column 4"},
        {R"({"hotkeys":{}})", none, ""},
        {R"({"hotkeys":{"saveClip":"Ctrl+F1"}})", [](AppSettings& s) { s.hotkeys.saveClip = "Ctrl+F1"; }, ""},
        {R"({"hotkeys":{"saveClip":""}})", [](AppSettings& s) { s.hotkeys.saveClip = ""; }, ""},
        {R"({"hotkeys":{"other":[1,{"x":2}],"reviewBuffer":"F1"}})",
         [](AppSettings& s) { s.hotkeys.reviewBuffer = "F1"; }, ""},
        {R"({"hotkeys":["A","B"]})",
         [](AppSettings& s) {
             // Hotkeys may also be an array, filled by position: saveClip, toggleRecording,
             // toggleCapture, reviewBuffer. A short array leaves the rest at their defaults.
             s.hotkeys.saveClip = "A";
             s.hotkeys.toggleRecording = "B";
         },
         ""},
        {R"({"hotkeys":["A","B","C","D"]})",
         [](AppSettings& s) {
             // Four values fill the record. The next row adds a fifth, which is refused at column
             // 29, where its opening quote stands.
             s.hotkeys = kivo::Hotkeys{"A", "B", "C", "D"};
         },
         ""},
        {R"({"hotkeys":["A","B","C","D","E"]})", nullptr, "trailing characters at line 1 column 29"},
        {R"({"hotkeys":{"saveClip":"A","saveClip":"B"}})", nullptr, "duplicate field `saveClip` at line 1 column 37"},
        {R"({"hotkeys":{"saveClip":5}})", nullptr, "invalid type: integer `5`, expected a string at line 1 column 24"},
        {R"({"hotkeys":null})", nullptr, "invalid type: null, expected struct Hotkeys at line 1 column 15"},
        {R"({"hotkeys":"x"})", nullptr, "invalid type: string \"x\", expected struct Hotkeys at line 1 column 14"},
        {R"({"startInTray":false,"closeToTray":false,"minimizeToTray":false,"startCaptureOnLaunch":true,"launchAtLogin":true})",
         [](AppSettings& s) {
             // Each of the five flags gets the opposite of its default, so a flag that was ignored
             // would show.
             s.startInTray = s.closeToTray = s.minimizeToTray = false;
             s.startCaptureOnLaunch = s.launchAtLogin = true;
         },
         ""},
        {R"({"startInTray":null})", nullptr, "invalid type: null, expected a boolean at line 1 column 19"},
        {R"({"startInTray":1})", nullptr, "invalid type: integer `1`, expected a boolean at line 1 column 16"},
        {R"({"closeToTray":"true"})", nullptr, "invalid type: string \"true\", expected a boolean at line 1 column 21"},
        {R"({"startInTray":true,"startInTray":false})", nullptr, "duplicate field `startInTray` at line 1 column 33"},
        {R"({"ui":null})", nullptr, "invalid type: null, expected a map at line 1 column 10"},
        {R"({"ui":["a"]})", nullptr, "invalid type: sequence, expected a map at line 1 column 6"},
        {R"({"ui":{"a":1}})", nullptr, "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"ui":{"theme":"dark","theme":"light","a":""}})",
         [](AppSettings& s) {
             // Inside "ui" the last of two equal names wins, whereas a repeated hotkey or flag is
             // an error.
             s.ui = {{"a", ""}, {"theme", "light"}};
         },
         ""},
        {R"({"ui":{"":"x"}})",
         [](AppSettings& s) {
             // Reading accepts the empty name; it is check_ui_preferences that refuses it.
             s.ui = {{"", "x"}};
         },
         ""},
        {R"({"theme":"dark"})", [](AppSettings& s) { s.extras["theme"] = "dark"; }, ""},
        {R"({"theme":"dark","theme":[1]})", [](AppSettings& s) { s.extras["theme"] = nlohmann::json::array({1}); }, ""},
        {R"({"Ui":{"a":1}})",
         [](AppSettings& s) {
             // Names are compared with their case, so "Ui" is an unknown member. It is kept as it
             // is, with a number that the real "ui" would refuse.
             s.extras["Ui"] = {{"a", 1}};
         },
         ""},
        {R"({"x":[1,})", nullptr, "expected value at line 1 column 9"},
        {R"({"x":[1,]})", nullptr, "trailing comma at line 1 column 9"},
        {"{\"x\":" + nested(126) + "}",
         [](AppSettings& s) {
             // Builds the value of nested(126): one empty array, wrapped 125 times. The enclosing
             // object adds a level, so 127 levels are read. The next row has one more and fails at
             // column 5 + 127 = 132, the last opening bracket.
             nlohmann::json v = nlohmann::json::array();
             for (int i = 1; i < 126; ++i) v = nlohmann::json::array({v});
             s.extras["x"] = v;
         },
         ""},
        {"{\"x\":" + nested(127) + "}", nullptr, "recursion limit exceeded at line 1 column 132"},
    };
    for (const auto& c : cases) {
        const auto result = kivo::read_app_settings(c.input);
        if (!c.edit) {
            EXPECT_EQ(outcome(result), c.error) << c.input;
            continue;
        }
        // Ends the whole table, since the comparison below needs a record to look at.
        ASSERT_TRUE(result.ok()) << c.input << ": " << result.error().describe();
        AppSettings expected;
        c.edit(expected);
        // Compares the complete record, so an input that also changes a setting it does not name
        // fails as well.
        EXPECT_TRUE(*result == expected) << c.input;
    }
}

TEST(AppSettingsRead, ValueSideKeepsTheSameRules) {
    const auto value = nlohmann::json::parse(R"({"hotkeys":{"toggleCapture":"F2","junk":1},"startInTray":false,
        "zeta":{"b":1,"a":2},"alpha":null,"ui":{"k":"v"}})");
    auto read = kivo::app_settings_from_json_value(value);
    ASSERT_TRUE(read.ok()) << read.error().describe();
    AppSettings expected;
    expected.hotkeys.toggleCapture = "F2";
    expected.startInTray = false;
    expected.ui = {{"k", "v"}};
    // The keys are given in another order than in the text; the comparison holds because a JSON
    // object keeps its keys sorted.
    expected.extras["zeta"] = {{"a", 2}, {"b", 1}};
    // An unknown member that is null is kept as null and not dropped. The unknown "junk" inside
    // the hotkeys, by contrast, is nowhere in the expected record.
    expected.extras["alpha"] = nullptr;
    EXPECT_TRUE(*read == expected);

    // The messages have no line or column, because a parsed value no longer knows its place in a
    // text. Too many hotkeys are also worded differently than when reading text.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"[]", "invalid type: sequence, expected struct AppSettings"},
        {R"({"closeToTray":null})", "invalid type: null, expected a boolean"},
        {R"({"ui":"x"})", "invalid type: string \"x\", expected a map"},
        {R"({"ui":{"a":true}})", "invalid type: boolean `true`, expected a string"},
        {R"({"hotkeys":7})", "invalid type: integer `7`, expected struct Hotkeys"},
        {R"({"hotkeys":["a","b","c","d","e"]})", "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& [input, message] : failures) {
        auto result = kivo::app_settings_from_json_value(nlohmann::json::parse(input));
        ASSERT_FALSE(result.ok()) << input;
        EXPECT_EQ(result.error().describe(), message) << input;
    }
}

TEST(AppSettingsSave, KeptMembersAreWrittenAfterUiInKeyOrderWithTheirExactValues) {
    // Each value tests one rule of writing. 1e2 and -0 come back as the floating-point numbers
    // 100.0 and -0.0. 18446744073709551615 is the largest unsigned 64-bit number and stays whole,
    // while one more only fits a double. The extra hotkey is lost, and the four unknown top-level
    // members are kept.
    const std::string file =
        "{\"zeta\": 1.50, \"hotkeys\": {\"saveClip\": \"Ctrl+\\\"S\\\"\", \"extra\": 1}, \"alpha\": "
        "{\"y\": [1e2, -0, -5, 18446744073709551615, 18446744073709551616, {}, []], \"x\": \"t\\u00e9\\n\\u0001/\"},"
        " \"ui\": {\"b\": \"2\", \"a\": \"1\"}, \"mid\": -0.0, \"tiny\": 1e-7}";
    auto read = kivo::read_app_settings(file);
    ASSERT_TRUE(read.ok()) << read.error().describe();
    TempDir dir;
    ASSERT_TRUE(kivo::save_app_settings(*read, dir / "app-settings.json").ok());
    const std::string expected = R"({
  "hotkeys": {
    "saveClip": "Ctrl+\"S\"",
    "toggleRecording": "Alt+Shift+F10",
    "toggleCapture": "Alt+Shift+F8",
    "reviewBuffer": "Alt+Shift+F7"
  },
  "startCaptureOnLaunch": false,
  "launchAtLogin": false,
  "startInTray": true,
  "closeToTray": true,
  "minimizeToTray": true,
  "ui": {
    "a": "1",
    "b": "2"
  },
  "alpha": {
    "x": "té\n\u0001/",
    "y": [
      100.0,
      -0.0,
      -5,
      18446744073709551615,
      1.8446744073709552e+19,
      {},
      []
    ]
  },
  "mid": -0.0,
  "tiny": 1e-7,
  "zeta": 1.5
})";
    const std::string saved = kivo::testing::slurp(dir / "app-settings.json");
    // Compares bytes, not JSON values, so spacing, number format and escapes count: é is written
    // as itself, the control character stays escaped and the slash is left alone.
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(kivo::testing::slurp(dir / "app-settings.json.bak"), expected);

    // Read again, the record is the same, and so is its next save.
    auto again = kivo::read_app_settings(saved);
    ASSERT_TRUE(again.ok()) << again.error().describe();
    // The first save settles the spelling, such as 1.50 to 1.5, without changing the record, so
    // saving again gives the same text.
    EXPECT_TRUE(*again == *read);
    EXPECT_EQ(*kivo::app_settings_to_pretty_json(*again), expected);
}

TEST(AppSettingsSave, ReadOnlyFolderFailsWithTheWriteErrorAndNoBackup) {
    // The folder is made read-only with a private mount, which not every system allows; the test
    // is then skipped and does not fail.
    if (auto why = kivo::testing::mount_namespace_unavailable()) GTEST_SKIP() << "no private mounts here: " << *why;
    TempDir dir;
    // The steps answer one string, which comes back as result.output and is compared below, so the
    // save and the look at the backup are judged together.
    const auto result = kivo::testing::run_on_read_only_folder(dir.path(), [&] {
        const auto status = kivo::save_app_settings(AppSettings{}, dir / "app-settings.json");
        std::string answer = status.ok() ? "ok" : std::string(status.error().code()) + ":" + status.error().message();
        answer += fs::exists(dir / "app-settings.json.bak") ? "|bak" : "|no bak";
        return answer;
    });
    ASSERT_TRUE(result.ran) << result.skip_reason;
    // Error 30 is EROFS on Linux. The hint about read-only folders follows the system's text, and
    // no backup exists after the failed save.
    EXPECT_EQ(result.output, "io:Read-only file system (os error 30) " + std::string(kivo::kHintReadOnly) + "|no bak");
}

TEST(AppSettingsSave, BackupThatCannotBeWrittenIsIgnored) {
    TempDir dir;
    // A folder in the backup's place makes writing that file fail whatever the user's permissions
    // are, while the settings file itself can still be written.
    fs::create_directories(dir / "app-settings.json.bak");
    ASSERT_TRUE(kivo::save_app_settings(AppSettings{}, dir / "app-settings.json").ok());
    EXPECT_EQ(kivo::testing::slurp(dir / "app-settings.json"), kDefaultFile);
}

TEST(UiPreferences, Limits) {
    // Applies one change to a default record and answers "ok" or the message. The kind of error is
    // checked here, so the lines below only compare texts.
    const auto check = [](std::function<void(AppSettings&)> edit) {
        AppSettings s;
        edit(s);
        const auto status = kivo::check_ui_preferences(s);
        if (status.ok()) return std::string("ok");
        EXPECT_EQ(status.error().kind(), kivo::AppError::Kind::Invalid);
        return status.error().message();
    };
    // The three bytes are an en dash in UTF-8. The literal is split after them because a hex
    // escape takes every hex digit that follows and would swallow the 64.
    const std::string names =
        "UI preference names must be 1\xE2\x80\x93"
        "64 bytes.";
    // Makes a change that adds n different names, k0, k1 and so on. The count is captured by value
    // because the inner function outlives this call.
    const auto many = [](std::size_t n) {
        return [n](AppSettings& s) {
            for (std::size_t i = 0; i < n; ++i) s.ui["k" + std::to_string(i)] = "v";
        };
    };
    EXPECT_EQ(check([](AppSettings&) {}), "ok");
    EXPECT_EQ(check(many(64)), "ok");
    EXPECT_EQ(check(many(65)), "Too many UI preferences (at most 64).");
    EXPECT_EQ(check([](AppSettings& s) { s.ui[std::string(64, 'n')] = ""; }), "ok");
    EXPECT_EQ(check([](AppSettings& s) { s.ui[std::string(65, 'n')] = ""; }), names);
    EXPECT_EQ(check([](AppSettings& s) { s.ui[""] = "x"; }), names);
    // Names are measured in bytes. The letter é takes two, so 32 of them make exactly 64 bytes and
    // pass, while 33 make 66 and fail although they are far fewer than 64 characters.
    std::string two_byte_32, two_byte_33;
    for (int i = 0; i < 32; ++i) two_byte_32 += "\xC3\xA9";
    two_byte_33 = two_byte_32 + "\xC3\xA9";
    EXPECT_EQ(check([&](AppSettings& s) { s.ui[two_byte_32] = ""; }), "ok");
    EXPECT_EQ(check([&](AppSettings& s) { s.ui[two_byte_33] = ""; }), names);
    EXPECT_EQ(check([](AppSettings& s) { s.ui["theme"] = std::string(4096, 'v'); }), "ok");
    EXPECT_EQ(check([](AppSettings& s) { s.ui["theme"] = std::string(4097, 'v'); }),
              "The UI preference \"theme\" is longer than 4096 bytes.");
    // Key order decides which failure is reported first.
    EXPECT_EQ(check([](AppSettings& s) {
                  // Both entries break a limit. The name made of a's sorts before "b", so its
                  // message is the one reported, although the value was added first.
                  s.ui["b"] = std::string(5000, 'v');
                  s.ui[std::string(70, 'a')] = "";
              }),
              names);
    // The hotkeys are not looked at here.
    EXPECT_EQ(check([](AppSettings& s) { s.hotkeys.saveClip = std::string(10000, 'x'); }), "ok");
}

TEST(UiPreferences, FileWith65EntriesReadsButFailsTheCheck) {
    std::string file = "{\"ui\":{";
    // Writes the entries "0":"v", "1":"v" and so on, with a comma before each one but the first.
    for (int i = 0; i < 65; ++i) file += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"v\"";
    file += "}}";
    auto read = kivo::read_app_settings(file);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->ui.size(), 65u);
    // A file over the limit still loads completely, so its settings are not lost; the refusal
    // comes only from this separate check.
    EXPECT_EQ(kivo::check_ui_preferences(*read).error().message(), "Too many UI preferences (at most 64).");
}

TEST(RespondAppSettings, CompactTextOrTheCommandError) {
    AppSettings s;
    s.ui = {{"theme", "dark"}};
    s.extras["accent"] = {{"r", 255}, {"alpha", 0.5}};
    const auto reply = kivo::respond_app_settings(s.clone());
    EXPECT_TRUE(reply.ok);
    // The reply has the same member order as the file but no spaces or line breaks. The unknown
    // member follows "ui", and its own keys are sorted, alpha before r.
    EXPECT_EQ(
        reply.json,
        R"({"hotkeys":{"saveClip":"Alt+Shift+F9","toggleRecording":"Alt+Shift+F10","toggleCapture":"Alt+Shift+F8",)"
        R"("reviewBuffer":"Alt+Shift+F7"},"startCaptureOnLaunch":false,"launchAtLogin":false,"startInTray":true,)"
        R"("closeToTray":true,"minimizeToTray":true,"ui":{"theme":"dark"},"accent":{"alpha":0.5,"r":255}})");

    const auto failure =
        kivo::respond_app_settings(kivo::error_to_command_error(kivo::AppError::unsupported("Not on \"Linux\".")));
    EXPECT_FALSE(failure.ok);
    // A failure is answered as an object with only the code and the message, and the quotes in the
    // message are escaped.
    EXPECT_EQ(failure.json, R"({"code":"unsupported","message":"Not on \"Linux\"."})");
}

TEST(AppSettingsClone, IsADeepCopy) {
    AppSettings s;
    s.ui["a"] = "1";
    // The inner pair of numbers becomes a JSON array, so this is a list inside an object; a copy
    // that shared either level would show the change made below.
    s.extras["x"] = {{"y", {1, 2}}};
    AppSettings copy = s.clone();
    // The changes are made to the original after cloning, one each in the map, the nested JSON and
    // the hotkeys, and none may appear in the copy.
    s.ui["a"] = "2";
    s.extras["x"]["y"].push_back(3);
    s.hotkeys.saveClip = "F1";
    EXPECT_EQ(copy.ui.at("a"), "1");
    EXPECT_EQ(copy.extras.at("x").at("y").size(), 2u);
    EXPECT_EQ(copy.hotkeys.saveClip, "Alt+Shift+F9");
}

TEST(AppSettingsField, ExactKeys) {
    EXPECT_EQ(kivo::app_settings_field("hotkeys"), kivo::AppSettingsField::Hotkeys);
    EXPECT_EQ(kivo::app_settings_field("minimizeToTray"), kivo::AppSettingsField::MinimizeToTray);
    EXPECT_EQ(kivo::app_settings_field("ui"), kivo::AppSettingsField::Ui);
    // The comparison is exact: another case or a trailing space makes a key unknown, as with "Ui"
    // in the table above.
    EXPECT_EQ(kivo::app_settings_field("UI"), kivo::AppSettingsField::Other);
    EXPECT_EQ(kivo::app_settings_field("hotkeys "), kivo::AppSettingsField::Other);
}

}  // namespace
