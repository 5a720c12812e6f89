#include "core/base/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kivo::decode_utf8;

// The one decoder: what every reader of text (the JSON reader and writer, paths shown as text,
// FFmpeg's output) takes as a character, and how much of a broken sequence one U+FFFD stands for.
TEST(Utf8, DecodesWellFormedSequencesAndMeasuresBrokenOnes) {
    struct Case {
        std::string bytes;
        bool valid;
        char32_t code_point;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"a", true, U'a', 1},
        {"\xC3\xA9", true, U'\u00e9', 2},
        {"\xE2\x82\xAC", true, U'\u20ac', 3},
        {"\xF0\x9F\x8E\xAE", true, U'\U0001F3AE', 4},
        {"\xF4\x8F\xBF\xBF", true, U'\U0010FFFF', 4},
        {"\xC0\xAF", false, 0, 1},          // overlong lead byte
        {"\xE0\x80\xAF", false, 0, 1},      // overlong three-byte form
        {"\xED\xA0\x80", false, 0, 1},      // a surrogate
        {"\xF4\x90\x80\x80", false, 0, 1},  // beyond U+10FFFF
        {"\xE2\x82", false, 0, 2},          // cut short: one replacement for both bytes
        {"\xF0\x9F\x8E"
         "a",
         false, 0, 3},
        {"\x80", false, 0, 1},
        {"\xFF", false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto step = decode_utf8(c.bytes, 0);
        EXPECT_EQ(step.valid, c.valid);
        EXPECT_EQ(step.length, c.length);
        if (c.valid) {
            EXPECT_EQ(step.code_point, c.code_point);
        }
        EXPECT_EQ(kivo::is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size());
    }
}

TEST(Utf8, CutsNeverSplitACharacter) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE";  // a é € 🎮: 1+2+3+4 bytes
    EXPECT_EQ(kivo::utf8_char_count(text), 4u);
    EXPECT_EQ(kivo::utf8_cut_bytes(text, 100), text);
    EXPECT_EQ(kivo::utf8_cut_bytes(text, 2), "a");
    EXPECT_EQ(kivo::utf8_cut_bytes(text, 3), "a\xC3\xA9");
    EXPECT_EQ(kivo::utf8_cut_bytes(text, 9), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(kivo::utf8_cut_bytes(text, 0), "");
    EXPECT_EQ(kivo::utf8_cut_chars(text, 0), "");
    EXPECT_EQ(kivo::utf8_cut_chars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(kivo::utf8_cut_chars(text, 4), text);
    EXPECT_EQ(kivo::utf8_cut_chars(text, 5), text);
    std::string built;
    for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F3AE'}) kivo::append_utf8(built, cp);
    EXPECT_EQ(built, text);
}

}  // namespace
