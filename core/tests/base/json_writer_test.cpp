// Writing JSON text: the float forms with their shortest digits, what a text escapes, and texts
// and paths that must be UTF-8.
#include "core/base/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_writer_internal.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

namespace {

TEST(JsonFloat, Forms) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {30.0, "30.0"},
        {-30.0, "-30.0"},
        {0.5, "0.5"},
        {1.5, "1.5"},
        {100.0, "100.0"},
        {60.016666666666666, "60.016666666666666"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000009999, "9.999e-6"},
        {0.000001, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {-2.5e-7, "-2.5e-7"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.2345e20, "1.2345e+20"},
        {1.8446744073709552e19, "1.8446744073709552e+19"},
        {123456789012.5, "123456789012.5"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(kivo::json_float_text(value), text) << text;
}

// Random bit patterns reach exponents and digit counts a hand-written table would miss. The fixed
// seed makes a failure repeat with the same values.
TEST(JsonFloat, ShortestFormReadsBackTheSameDouble) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // NaN and infinity are written as null, which holds no number to read back.
        if (!std::isfinite(value)) continue;
        const std::string text = kivo::json_float_text(value);
        // A point or an exponent marks the text as a float; a bare "30" would look like an
        // integer.
        ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
        const auto back = kivo::parse_double(text);
        ASSERT_TRUE(back.has_value()) << text;
        // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
        EXPECT_EQ(std::memcmp(&*back, &value, sizeof value), 0) << text;
    }
}

// Slash and 0x7F pass through unescaped. Each invalid byte in these cases becomes its own U+FFFD
// (EF BF BD): the cut-off E6 97 at the end gives two of them, not one.
TEST(JsonText, EscapesOnlyQuoteBackslashAndControls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"Zoë 日本 \xF0\x9F\x8E\xAE", "\"Zoë 日本 \xF0\x9F\x8E\xAE\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
        // Runs of plain bytes end at every byte that needs a look, wherever it stands.
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"\"start", R"("\"start")"},
        {"end\\", R"("end\\")"},
        {"\xC3\xA9\xC3", "\"\xC3\xA9\xEF\xBF\xBD\""},
        {"\xE6\x97\xA5\xE6\x97", "\"\xE6\x97\xA5\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"a\x80\x80"
         "b\n\xF0\x9F\x8E\xAE\"",
         "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b\\n\xF0\x9F\x8E\xAE\\\"\""},
        {"", "\"\""},
    };
    for (const auto& [text, json] : cases) {
        std::string out;
        kivo::append_json_string(out, text);
        EXPECT_EQ(out, json);
    }
}

TEST(JsonText, StrictTextsStopAtTheFirstByteThatIsNotUtf8) {
    for (const std::string good : {"", "plain", "é\t日 \xF0\x9F\x8E\xAE\"", "\x7F"}) {
        std::string strict, lenient;
        EXPECT_TRUE(kivo::append_json_string_strict(strict, good));
        kivo::append_json_string(lenient, good);
        EXPECT_EQ(strict, lenient);
    }
    for (const std::string bad : {"\xFF", "ok\xC3", "\xC0\xAFok", "a\nb\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        std::string out;
        EXPECT_FALSE(kivo::append_json_string_strict(out, bad)) << bad;
    }
    // A path is checked as it is written, wherever the bad byte stands.
    for (const std::string bad : {"\xFF/a", "/a/\xC3", "/a\"\xE6\x97/b"}) {
        std::string out = "[";
        kivo::JsonWriter w(out);
        // The calls still chain after the bad path: the failure stays in the writer until it is
        // read at the end, and end_array() does not clear it.
        w.begin_array().string("fine").path(bad).end_array();
        ASSERT_FALSE(w.ok()) << bad;
        EXPECT_EQ(w.status().error().message, "path contains invalid UTF-8 characters");
    }
}

// F4 8F BF BF is U+10FFFF, the highest code point, and F4 90 80 80 lies just past it. The other
// bad texts are a cut-off sequence, overlong forms of a slash (C0 AF, E0 80 AF), a surrogate (ED
// A0 80) and a lone continuation byte.
TEST(JsonText, Utf8Check) {
    EXPECT_TRUE(kivo::is_valid_utf8("abc é 日 \xF4\x8F\xBF\xBF"));
    for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE0\x80\xAF"})
        EXPECT_FALSE(kivo::is_valid_utf8(bad)) << bad;
}

}  // namespace
