/*
 * Pins down the JSON reader's results and the exact wording and position of its errors. Sample
 * records are read through templates that accept either a JsonReader over text or a parsed
 * nlohmann value, so one field list serves both sources and their messages can be compared; errors
 * from values carry no position. Further tests drive JsonReader directly to compare skipping,
 * capturing and tree building, the nesting limit and position counting. The tagged record adds a
 * two-step path: the tag is found first, then the members held back are read with the fields of
 * the chosen variant.
 */
#include "core/base/json_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_reader_internal.hpp"

using kivo::JsonError;
using kivo::JsonField;
using kivo::JsonReader;
using kivo::JsonResult;
using kivo::JsonStatus;

namespace {

// A small record exercising every rule: bool, u32, text, variant, i32 and a required field.
struct Probe {
    bool flag = false;
    // The default is not zero, so a test can tell a field that was left alone from one that was
    // read as 0.
    std::uint32_t size = 7;
    std::string name;
    int mode = 0;
    std::int32_t offset = 0;
    bool operator==(const Probe&) const = default;
};

// The position in this list is the number stored in Probe::mode, so "mid" gives 1. Reordering the
// names changes the expected values below.
constexpr std::array<std::string_view, 3> kModes = {"low", "mid", "high"};

// Source is JsonReader or a const nlohmann value. The field callbacks take their source as auto&
// so that one list compiles for both. Fields are assigned to out as they are read, so after an
// error out may be partly filled and the callers below do not hand it on.
template <class Source>
JsonStatus read_probe(Source& source, Probe& out, bool name_required) {
    // The order is part of the format: when the record is written as an array, elements are
    // matched to fields by position, so [true, 9] sets flag and size. Keys of an object may come
    // in any order.
    const JsonField fields[] = {
        kivo::json_field("flag", [&](auto& s) { return kivo::assign(kivo::read_json_bool(s), out.flag); }),
        kivo::json_field("size", [&](auto& s) { return kivo::assign(kivo::read_json_u32(s), out.size); }),
        kivo::json_field(
            "name", [&](auto& s) { return kivo::assign(kivo::read_json_string(s), out.name); }, name_required),
        kivo::json_field("mode", [&](auto& s) { return kivo::assign(kivo::read_json_variant(s, kModes), out.mode); }),
        kivo::json_field("offset", [&](auto& s) { return kivo::assign(kivo::read_json_i32(s), out.offset); }),
    };
    // The first name appears in type errors, as in "expected struct Probe". The second appears
    // when an array is too short for a required field, as in "invalid length 2, expected struct
    // Probe with 5 elements".
    return kivo::read_json_record(source, {"struct Probe", "struct Probe with 5 elements"}, fields);
}

// "ok" or the error's full text.
std::string text_outcome(std::string_view text, bool name_required = false, Probe* result = nullptr) {
    // read_json_document also rejects input left over after the record, which read_probe alone
    // would not notice. KIVO_JSON_TRY leaves the lambda with the error, so result is written on
    // success only. Each call fills a new Probe, and nothing carries over from an earlier read.
    auto read = kivo::read_json_document(text, [&](JsonReader& r) -> JsonResult<Probe> {
        Probe out;
        KIVO_JSON_TRY(read_probe(r, out, name_required));
        return out;
    });
    if (!read.ok()) return read.error().describe();
    if (result) *result = *read;
    return "ok";
}

std::string value_outcome(std::string_view text, bool name_required = false, Probe* result = nullptr) {
    Probe out;
    // nlohmann's parse throws on malformed text, so callers must pass well-formed JSON. It also
    // settles duplicate keys by keeping the last one, before read_probe sees the value.
    const auto value = nlohmann::json::parse(text);
    auto status = read_probe(value, out, name_required);
    if (!status.ok()) {
        EXPECT_FALSE(status.error().line.has_value()) << "value errors have no position";
        return status.error().describe();
    }
    if (result) *result = out;
    return "ok";
}

struct Case {
    const char* input;
    const char* text;   // outcome of the text reader
    const char* value;  // outcome of the value reader; nullptr: the same message without position
};

// Searches from the end, so the same words inside a quoted part of the message stay. A text
// without a position, such as "ok", comes back unchanged.
std::string strip_position(const std::string& message) {
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

// Each row is read from text and, where its input allows, from a parsed value. The two may differ.
// {"size":1,"size":2} is a duplicate error in text but fine as a value, because the parser has
// already merged the keys. For {"mode":null} the text reader reports the byte it cannot use, while
// the value reader can name the type it found.
TEST(JsonReaderRecord, MessagesAndPositions) {
    // Columns count bytes from 1. After a scalar has been read, an error points at its last byte:
    // in {"flag":null} the null fills columns 9 to 12, so 12 is reported. A list or map of the
    // wrong type is refused before its bracket is consumed, so {"flag":[1]} gives 8. One leading
    // byte-order mark is skipped and not counted. Integers too large for 64 bits become floating
    // point, which is why 18446744073709551616, or 2 to the 64th, fails with a type error while
    // 4294967296 fails as a value out of range.
    const std::vector<Case> cases = {
        {R"({})", "ok", "ok"},
        {R"([])", "ok", "ok"},
        {"\xEF\xBB\xBF{}", "ok", nullptr},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value at line 1 column 1", nullptr},
        {"", "EOF while parsing a value at line 1 column 0", nullptr},
        {"  \n ", "EOF while parsing a value at line 2 column 1", nullptr},
        {R"({"flag":true,"size":3})", "ok", "ok"},
        {R"({"flag":true} x)", "trailing characters at line 1 column 15", nullptr},
        {"{\"flag\":true}\n\t \r\n", "ok", "ok"},
        {R"(5)", "invalid type: integer `5`, expected struct Probe at line 1 column 1", nullptr},
        {R"(null)", "invalid type: null, expected struct Probe at line 1 column 4", nullptr},
        {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3", nullptr},
        // Duplicates: placed just after the second key (white space before the colon skipped).
        {R"({"size":1,"size":2})", "duplicate field `size` at line 1 column 16", "ok"},
        {R"({"size":1,"size"  :2})", "duplicate field `size` at line 1 column 18", "ok"},
        {R"({"s\u0069ze":1,"size":2})", "duplicate field `size` at line 1 column 21", "ok"},
        {R"({"other":1,"other":[{}]})", "ok", "ok"},
        {R"({"Size":1})", "ok", "ok"},
        // Type rules.
        {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12", nullptr},
        {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9", nullptr},
        {R"({"flag":[1]})", "invalid type: sequence, expected a boolean at line 1 column 8", nullptr},
        {R"({"flag":{}})", "invalid type: map, expected a boolean at line 1 column 8", nullptr},
        {R"({"size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 10", nullptr},
        {R"({"size":4294967295})", "ok", "ok"},
        {R"({"size":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18", nullptr},
        {R"({"size":2.5})", "invalid type: floating point `2.5`, expected u32 at line 1 column 11", nullptr},
        {R"({"size":60.0})", "invalid type: floating point `60.0`, expected u32 at line 1 column 12", nullptr},
        {R"({"size":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 11", nullptr},
        {R"({"size":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 28", nullptr},
        {R"({"size":"60"})", "invalid type: string \"60\", expected u32 at line 1 column 12", nullptr},
        {R"({"offset":-2147483648})", "ok", "ok"},
        {R"({"offset":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 20", nullptr},
        {R"({"offset":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 21",
         nullptr},
        {R"({"name":"a\"b\n"})", "ok", "ok"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9", nullptr},
        // Variants.
        {R"({"mode":"high"})", "ok", "ok"},
        {R"({"mode":{"high":null}})", "ok", "ok"},
        {R"({"mode":"High"})", "unknown variant `High`, expected one of `low`, `mid`, `high` at line 1 column 14",
         nullptr},
        {R"({"mode":{"ultra":null}})",
         "unknown variant `ultra`, expected one of `low`, `mid`, `high` at line 1 column 16", nullptr},
        {R"({"mode":{"high":1}})", "invalid type: integer `1`, expected unit at line 1 column 17", nullptr},
        {R"({"mode":null})", "expected value at line 1 column 9", "invalid type: null, expected string or map"},
        {R"({"mode":3})", "expected value at line 1 column 9", "invalid type: integer `3`, expected string or map"},
        {R"({"mode":{}})", "expected value at line 1 column 10", "invalid value: map, expected map with a single key"},
        {R"({"mode":{"low":null,"high":null}})", "expected value at line 1 column 19",
         "invalid value: map, expected map with a single key"},
        // Positional form.
        {R"([true, 3, "n", "mid", -4])", "ok", "ok"},
        {R"([true, 3, "n", "mid", -4, 9])", "trailing characters at line 1 column 27",
         "invalid length 6, expected fewer elements in array"},
        {R"([true, 3, "n", "mid", -4,])", "trailing comma at line 1 column 26", nullptr},
        // Syntax.
        {R"({"flag":tru})", "expected ident at line 1 column 12", nullptr},
        {R"({"flag" true})", "expected `:` at line 1 column 9", nullptr},
        {R"({"flag":true,})", "trailing comma at line 1 column 14", nullptr},
        {R"({"flag":true "size":1})", "expected `,` or `}` at line 1 column 14", nullptr},
        {R"({flag:true})", "key must be a string at line 1 column 2", nullptr},
        {R"({"flag":true)", "EOF while parsing an object at line 1 column 12", nullptr},
        {"{\"name\":\"a", "EOF while parsing a string at line 1 column 10", nullptr},
        {"{\n  \"x\": [1,\n  2,,]}", "expected value at line 3 column 5", nullptr},
        {"{\"x\": 01}", "invalid number at line 1 column 8", nullptr},
        {"{\"name\": \"\\q\"}", "invalid escape at line 1 column 12", nullptr},
        {"{\"name\": \"\\ud800\"}", "unexpected end of hex escape at line 1 column 17", nullptr},
        {"{\"name\": \"\xff\"}", "invalid unicode code point at line 1 column 12", nullptr},
        {"{\"name\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12",
         nullptr},
        {R"({"name":"\ud83d\ude00"})", "ok", "ok"},
        {R"({"size":1e400})", "number out of range at line 1 column 13", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(text_outcome(c.input), c.text);
        // The value side only sees well-formed JSON.
        if (c.value == nullptr) {
            nlohmann::json parsed;
            std::string_view input = c.input;
            // Rows without a value outcome are prepared for nlohmann here. accept returns false on
            // malformed text where parse would throw, so syntax error rows are checked against the
            // text reader alone.
            if (input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
            // (nlohmann's own parser would drop a second byte-order mark.)
            if (input.substr(0, 3) == "\xEF\xBB\xBF" || !nlohmann::json::accept(input)) continue;
            if (std::string(c.text) == "ok") {
                EXPECT_EQ(value_outcome(input), "ok");
            } else {
                EXPECT_EQ(value_outcome(input), strip_position(c.text));
            }
        } else {
            EXPECT_EQ(value_outcome(c.input), c.value);
        }
    }
}

TEST(JsonReaderRecord, ReadsFieldsAndKeepsDefaults) {
    Probe p;
    // Covers escapes in a string, a variant written as a map, an unknown nested key and an absent
    // field. The unknown zzz is passed over, and size keeps its default of 7.
    ASSERT_EQ(text_outcome(R"({"name":"a\u00e9\"","mode":{"mid":null},"zzz":[[{"a":1}]],"offset":-16385})", false, &p),
              "ok");
    EXPECT_EQ(p, (Probe{false, 7, "a\xC3\xA9\"", 1, -16385}));
    // A short array is accepted while no missing field is required. The name, mode and offset of
    // the previous read must be gone, since p is replaced as a whole.
    ASSERT_EQ(text_outcome(R"([true, 9])", false, &p), "ok");
    EXPECT_EQ(p, (Probe{true, 9, "", 0, 0}));
    ASSERT_EQ(value_outcome(R"([true, 9])", false, &p), "ok");
    EXPECT_EQ(p, (Probe{true, 9, "", 0, 0}));
}

TEST(JsonReaderRecord, RequiredFields) {
    // Missing members are reported after the object, where its closing brace was consumed.
    EXPECT_EQ(text_outcome(R"({"flag":true})", true), "missing field `name` at line 1 column 13");
    EXPECT_EQ(value_outcome(R"({"flag":true})", true), "missing field `name`");
    // In an array a missing required field is reported as a wrong length and not by its name. The
    // text is 9 bytes long, so column 9 is its closing bracket.
    EXPECT_EQ(text_outcome(R"([true, 1])", true),
              "invalid length 2, expected struct Probe with 5 elements at line 1 column 9");
    EXPECT_EQ(value_outcome(R"([true, 1])", true), "invalid length 2, expected struct Probe with 5 elements");
}

TEST(JsonReader, NestingLimit) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    {
        // 127 open levels are the most that tree building accepts. With 128 the error falls on the
        // opening bracket that goes too deep, which is byte 128, before any closing bracket is
        // read.
        const std::string text = nested(127);
        JsonReader r(text);
        EXPECT_TRUE(r.read_json_value().ok());
    }
    {
        const std::string text = nested(128);
        JsonReader r(text);
        auto v = r.read_json_value();
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().describe(), "recursion limit exceeded at line 1 column 128");
    }
    {
        const std::string text = nested(128);
        JsonReader r(text);
        // Capturing keeps only the text, yet it obeys the same limit as building a tree.
        auto v = r.capture_value();
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().describe(), "recursion limit exceeded at line 1 column 128");
    }
    {
        // Skipped values are not limited, and deep ones do not exhaust the stack.
        const std::string text = nested(200000);
        JsonReader r(text);
        EXPECT_TRUE(r.skip_value().ok());
        // end() succeeds only if the skip consumed the value to its last bracket and nothing
        // follows.
        EXPECT_TRUE(r.end().ok());
    }
    {
        // A record level counts: an unknown key's value below it does not.
        const std::string text = "{\"deep\":" + nested(500) + "}";
        // "deep" is not a field of Probe, so its 500 levels are skipped instead of being built,
        // and the limit of 127 does not apply.
        EXPECT_EQ(text_outcome(text), "ok");
    }
}

TEST(JsonReader, SkipValueChecksSyntax) {
    // An unexpected byte is reported at its own column: in [1,] the closing bracket is byte 4.
    // Input that ends early is reported at the last byte present, as for nul at column 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([1, {"a": [true, null, "x\n"]}, -2.5e3])", "ok"},
        {R"([1,])", "expected value at line 1 column 4"},
        {R"({"a":1,})", "key must be a string at line 1 column 8"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"([)", "EOF while parsing a list at line 1 column 1"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"(1.)", "invalid number at line 1 column 2"},
        {R"(nul)", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        auto result = kivo::read_json_document(input, [](JsonReader& r) { return r.skip_value(); });
        EXPECT_EQ(result.ok() ? "ok" : result.error().describe(), expected);
    }
}

// Skipping a value speaks the messages of ignoring one; capturing it and reading it into a tree
// speak those of reading records (a trailing comma is named, strings and numbers are checked).
TEST(JsonReader, TheThreeWalksOfAValueKeepTheirMessages) {
    // skipped is the outcome of skip_value. checked is shared by capture_value and the two tree
    // readers, which must agree word for word.
    struct Case {
        std::string input, skipped, checked;
    };
    const std::vector<Case> cases = {
        {R"([1, {"a": [true, null, "x\n"]}, -2.5e3])", "ok", "ok"},
        {R"({"a":{"b":[]},"c":{}})", "ok", "ok"},
        {R"([1,])", "expected value at line 1 column 4", "trailing comma at line 1 column 4"},
        {R"([1,)", "EOF while parsing a value at line 1 column 3", "EOF while parsing a value at line 1 column 3"},
        {R"([,1])", "expected value at line 1 column 2", "expected value at line 1 column 2"},
        {R"({"a":1,})", "key must be a string at line 1 column 8", "trailing comma at line 1 column 8"},
        {R"({"a":1,)", "EOF while parsing an object at line 1 column 7",
         "EOF while parsing a value at line 1 column 7"},
        {R"({"a":1,2})", "key must be a string at line 1 column 8", "key must be a string at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", "expected `,` or `}` at line 1 column 8"},
        {R"({1:2})", "key must be a string at line 1 column 2", "key must be a string at line 1 column 2"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4", "EOF while parsing an object at line 1 column 4"},
        {R"({)", "EOF while parsing an object at line 1 column 1", "EOF while parsing an object at line 1 column 1"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4", "expected `,` or `]` at line 1 column 4"},
        {R"([1)", "EOF while parsing a list at line 1 column 2", "EOF while parsing a list at line 1 column 2"},
        {R"([})", "expected value at line 1 column 2", "expected value at line 1 column 2"},
        {"[\"\xff\"]", "ok", "invalid unicode code point at line 1 column 4"},
        {R"(["\udc00"])", "ok", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"(1e999)", "ok", "number out of range at line 1 column 5"},
        {R"(-)", "invalid number at line 1 column 1", "EOF while parsing a value at line 1 column 1"},
        {R"([01])", "invalid number at line 1 column 3", "invalid number at line 1 column 3"},
        {R"(tru)", "EOF while parsing a value at line 1 column 3", "EOF while parsing a value at line 1 column 3"},
        {R"(x)", "expected value at line 1 column 1", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0", "EOF while parsing a value at line 1 column 0"},
    };
    // Takes any result type, because the three kinds of walk return different ones.
    const auto outcome = [](auto&& result) { return result.ok() ? std::string("ok") : result.error().describe(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome(kivo::read_json_document(c.input, [](JsonReader& r) { return r.skip_value(); })), c.skipped);
        EXPECT_EQ(outcome(kivo::read_json_document(c.input, [](JsonReader& r) { return r.capture_value(); })),
                  c.checked);
        EXPECT_EQ(outcome(kivo::read_json_document(c.input, [](JsonReader& r) { return r.read_json_value(); })),
                  c.checked);
        EXPECT_EQ(outcome(kivo::read_json_document(c.input, [](JsonReader& r) { return r.read_ordered_json_value(); })),
                  c.checked);
    }
}

TEST(JsonReader, CapturedTextAndTreesAreTheValueAsWritten) {
    const std::string text = R"(  {"b": [1, -2, 2.5, "\u00e9", {"x": null}], "a": {}, "b": true} , 7)";
    JsonReader r(text);
    // Capture drops the white space before the value and stops after its closing brace. The rest,
    // a comma and a 7, stays unread and is no error because end() is not called.
    auto held = r.capture_value();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(*held, R"({"b": [1, -2, 2.5, "\u00e9", {"x": null}], "a": {}, "b": true})");
    JsonReader again(*held);
    auto tree = again.read_ordered_json_value();
    ASSERT_TRUE(tree.ok());
    // The second b replaces the value of the first but keeps its place, so b still comes before a.
    EXPECT_EQ(tree->dump(), R"({"b":true,"a":{}})");
    JsonReader nested(R"([[1,[2,[3,{"k":[4]}]]],[]])");
    auto value = nested.read_json_value();
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value->dump(), R"([[1,[2,[3,{"k":[4]}]]],[]])");
}

TEST(JsonReader, ValueTreeKeepsNumberKindsAndLastDuplicate) {
    auto v = kivo::read_json_document(std::string_view(R"({"a":1,"b":-2,"c":2.5,"d":-0,"a":[null,"x"]})"),
                                      [](JsonReader& r) { return r.read_json_value(); });
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE((*v)["b"].is_number_integer());
    EXPECT_TRUE((*v)["c"].is_number_float());
    // An integer cannot hold a negative zero, so -0 is read as floating point to keep its sign.
    // The description below confirms that the sign is still there.
    EXPECT_TRUE((*v)["d"].is_number_float());
    EXPECT_EQ((*v)["a"], nlohmann::json::parse(R"([null,"x"])"));
    EXPECT_EQ(kivo::describe_json_value((*v)["d"]), "floating point `-0.0`");

    auto ordered = kivo::read_json_document(std::string_view(R"({"z":1,"a":2})"),
                                            [](JsonReader& r) { return r.read_ordered_json_value(); });
    ASSERT_TRUE(ordered.ok());
    // Members keep the order in which they were written; sorted by key, a would come first.
    EXPECT_EQ(ordered->begin().key(), "z");
}

TEST(JsonReader, FloatsAndStringsAreDescribedLikeTheMessagesSay) {
    // Pairs stand on both sides of each change of notation. 1e15 is written out and 1e16 uses an
    // exponent; 0.00001 is written out and 0.000001 becomes 1e-6. Whole numbers written out end in
    // .0, so they cannot be mistaken for integers.
    const std::vector<std::pair<double, std::string>> floats = {
        {2.5, "2.5"},
        {60.0, "60.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {123.456, "123.456"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {0.1, "0.1"},
    };
    for (const auto& [value, text] : floats) EXPECT_EQ(kivo::format_json_float(value), text);
    EXPECT_EQ(kivo::describe_json_string("a\"b\\c\n\t\x01\xC2\xA0\xC3\xA9"),
              "string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{a0}\xC3\xA9\"");
    EXPECT_EQ(kivo::describe_json_value(nlohmann::json(true)), "boolean `true`");
    EXPECT_EQ(kivo::describe_json_value(nlohmann::json(-3)), "integer `-3`");
    EXPECT_EQ(kivo::describe_json_value(nlohmann::json::array()), "sequence");
    EXPECT_EQ(kivo::describe_json_value(nlohmann::json::object()), "map");
    const std::array<std::string_view, 2> two = {"a", "b"};
    const std::array<std::string_view, 1> one = {"a"};
    // Two names are joined with "or" and a single one stands alone. Three names appear as "one of"
    // with commas in the mode messages above.
    EXPECT_EQ(kivo::json_one_of(two), "`a` or `b`");
    EXPECT_EQ(kivo::json_one_of(one), "`a`");
}

TEST(JsonReader, PositionsCountBytesAndLines) {
    JsonReader r("ab\ncd");
    EXPECT_EQ(r.position(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
    EXPECT_EQ(r.peek_position(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
    r.eat();
    r.eat();
    r.eat();
    EXPECT_EQ(r.position(), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
    r.eat();
    EXPECT_EQ(r.position(), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
}

// A tagged record: "kind" selects a variant and may stand anywhere.
struct Shape {
    int kind = 0;
    std::string a;
    bool b = false;
};
// The position in this list becomes Shape::kind. read_shape compares it with 0 and 1, so the order
// must match those checks.
constexpr std::array<std::string_view, 2> kKinds = {"one", "two"};

// Reads in two steps because the tag may come last. read_json_tagged finds the variant and holds
// the other members back, and read_json_held_record then reads them with that variant's fields.
// The callbacks refer to the local out, so it must stay in place until the second step is done.
template <class Source>
JsonResult<Shape> read_shape(Source& source) {
    auto tagged = kivo::read_json_tagged(source, {"kind", kKinds, "internally tagged enum Shape"});
    if (!tagged.ok()) return std::move(tagged).error();
    Shape out;
    out.kind = static_cast<int>(tagged->variant);
    std::vector<JsonField> fields = {
        kivo::json_field(
            "a", [&](auto& s) { return kivo::assign(kivo::read_json_string(s), out.a); }, true),
    };
    // b is a field of "two" alone. For "one" it is an unknown key whose value is not checked, so
    // {"kind":"one","b":"not read"} complains about the missing a and not about the type of b.
    if (out.kind == 1)
        fields.push_back(kivo::json_field("b", [&](auto& s) { return kivo::assign(kivo::read_json_bool(s), out.b); }));
    KIVO_JSON_TRY(kivo::read_json_held_record(
        tagged->members,
        out.kind == 0 ? "struct variant Shape::One with 1 elements" : "struct variant Shape::Two with 2 elements",
        fields));
    return out;
}

TEST(JsonReaderTagged, TagAnywhereAndHeldBackMembers) {
    // Errors in the tag point at the tag, but errors in held-back members point at the end of the
    // record, since they are read after it. In {"kind":"two","a":"x","b":null} the null ends at
    // column 30 and the error is at 31, the closing brace. In arrays the tag is not counted, so
    // ["one"] has length 0.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {R"({"kind":"two","a":"x","b":true})", "ok", "ok"},
        {R"({"a":"x","b":true,"kind":"two"})", "ok", "ok"},
        {R"({"a":"x","b":true})", "missing field `kind` at line 1 column 18", "missing field `kind`"},
        {R"({"kind":"Two","a":5})", "unknown variant `Two`, expected `one` or `two` at line 1 column 13",
         "unknown variant `Two`, expected `one` or `two`"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9",
         "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":"one","kind":"one"})", "duplicate field `kind` at line 1 column 20", ""},
        {R"({"kind":"one","a":"x","a":"y"})", "duplicate field `a` at line 1 column 30", ""},
        {R"({"kind":"one","b":"not read"})", "missing field `a` at line 1 column 29", "missing field `a`"},
        {R"({"kind":"two","a":"x","b":null})", "invalid type: null, expected a boolean at line 1 column 31",
         "invalid type: null, expected a boolean"},
        {R"(["two","x"])", "ok", "ok"},
        {R"(["one"])", "invalid length 0, expected struct variant Shape::One with 1 elements at line 1 column 7",
         "invalid length 0, expected struct variant Shape::One with 1 elements"},
        {R"(["one","x","y"])", "invalid length 2, expected 1 element in sequence at line 1 column 15",
         "invalid length 2, expected 1 element in sequence"},
        {R"([])", "missing field `kind` at line 1 column 2", "missing field `kind`"},
        {R"("one")", "invalid type: string \"one\", expected internally tagged enum Shape at line 1 column 5",
         "invalid type: string \"one\", expected internally tagged enum Shape"},
        {R"(null)", "invalid type: null, expected internally tagged enum Shape at line 1 column 4",
         "invalid type: null, expected internally tagged enum Shape"},
    };
    for (const auto& [input, text, value] : cases) {
        SCOPED_TRACE(input);
        auto from_text = kivo::read_json_document(input, [](JsonReader& r) { return read_shape(r); });
        EXPECT_EQ(from_text.ok() ? "ok" : from_text.error().describe(), text);
        // An empty expectation marks the duplicate key rows, whose duplicates the parser would
        // already have merged.
        if (value.empty()) continue;
        const auto parsed = nlohmann::json::parse(input);
        auto from_value = read_shape(parsed);
        EXPECT_EQ(from_value.ok() ? "ok" : from_value.error().describe(), value);
    }
    // Held-back members count against the nesting limit.
    const std::string deep =
        "{\"kind\":\"one\",\"a\":\"x\",\"z\":" + std::string(127, '[') + std::string(127, ']') + "}";
    // The text before the brackets is 26 bytes long and the record itself takes one level. The
    // last of the 127 opening brackets is therefore level 128, at column 26 + 127 = 153. Unlike an
    // unknown key in a plain record, z is held back and not skipped, so the limit applies to it.
    auto from_text = kivo::read_json_document(deep, [](JsonReader& r) { return read_shape(r); });
    ASSERT_FALSE(from_text.ok());
    EXPECT_EQ(from_text.error().describe(), "recursion limit exceeded at line 1 column 153");
}

}  // namespace
