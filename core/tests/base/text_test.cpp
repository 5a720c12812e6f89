// Locale-free text helpers (text): numbers, white space, case and lines.
#include "core/base/text.hpp"

#include <clocale>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/text_internal.hpp"

namespace {

TEST(TextTest, NumbersIgnoreTheLocale) {
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // where present, a comma locale
    EXPECT_EQ(kivo::format_decimal(10.25, 1), "10.2");
    EXPECT_EQ(kivo::parse_double("10.201"), 10.201);
    EXPECT_FALSE(kivo::parse_double("10,2"));
    EXPECT_EQ(kivo::parse_int("-42"), -42);
    EXPECT_FALSE(kivo::parse_uint("-1"));
    std::setlocale(LC_ALL, "C");
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(kivo::trim_unicode(" \t\xC2\xA0"
                                 "abc\xE3\x80\x80\n"),
              "abc");
    EXPECT_EQ(kivo::trim_unicode("\xE2\x80\x8B"
                                 "x"),
              "\xE2\x80\x8B"
              "x");  // zero-width space is not white space
    EXPECT_EQ(kivo::trim_unicode("   "), "");
    EXPECT_TRUE(kivo::iequals_ascii("LibX264", "libx264"));
    EXPECT_EQ(kivo::ascii_lower("\xC3\x89"
                                "AB"),
              "\xC3\x89"
              "ab");
}

TEST(TextTest, UnicodeLowerUsesTheFullMappingWhateverTheLocale) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ABC", "abc"},
        {"\xC3\x84\xC3\x96 \xCE\xA3", "\xC3\xA4\xC3\xB6 \xCF\x83"},  // Ä Ö Σ
        {"\xC4\xB0", "i\xCC\x87"},                                   // İ: "i" and a combining dot above
        {"I", "i"},
        {"\xff"
         "A\xC3",
         "\xff"
         "a\xC3"},  // bytes that are not UTF-8 are kept
    };
    for (const Case& c : cases) EXPECT_EQ(kivo::unicode_lower(c.in), c.out) << c.in;
}

TEST(TextTest, SplitLinesDropsCarriageReturnsAndKeepsTheLastLine) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(kivo::split_lines(""), Lines{""});
    EXPECT_EQ(kivo::split_lines("a"), Lines{"a"});
    EXPECT_EQ(kivo::split_lines("a\r\nb\n"), (Lines{"a", "b", ""}));
    EXPECT_EQ(kivo::split_lines("\n\r\n"), (Lines{"", "", ""}));
    EXPECT_EQ(kivo::split_lines("a\rb"), Lines{"a\rb"});  // only a "\r" that ends a line goes
}

}  // namespace
