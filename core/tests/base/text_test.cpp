// New ids (ULIDs), time stamps (timefmt) and locale-free text helpers (text).
#include <chrono>
#include <clocale>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/base/text_internal.hpp"
#include "core/base/timefmt.hpp"
#include "core/base/timefmt_internal.hpp"
#include "core/base/ulid.hpp"
#include "core/base/ulid_internal.hpp"

namespace {

TEST(UlidTest, GeneratedIdsAreWellFormedUniqueAndOrdered) {
    std::string previous;
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        const std::string id = kivo::new_ulid_string();
        ASSERT_EQ(id.size(), 26u);
        ASSERT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
        ASSERT_LT(previous, id);
        ASSERT_TRUE(seen.insert(id).second);
        previous = id;
    }
}

TEST(UlidTest, CarriesTheCurrentTime) {
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto id = kivo::new_ulid();
    EXPECT_LE(std::llabs(static_cast<long long>(id.timestamp_ms()) - now_ms), 2000);
}

TEST(UlidTest, ParsingRoundTripsAndRefusesJunk) {
    const auto id = kivo::new_ulid();
    const std::string text = id.to_string();
    EXPECT_EQ(kivo::parse_ulid(text), id);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(kivo::parse_ulid(lower), id);
    EXPECT_EQ(kivo::parse_ulid("01ARZ3NDEKTSV4RRFFQ69G5FAV")->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    for (const char* bad : {"", "../../x", "/etc/passwd", "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAVX",
                            "01ARZ3NDEKTSV4RRFFQ69G5FAU", "01ARZ3NDEKTSV4RRFFQ69G5F.V", "81ARZ3NDEKTSV4RRFFQ69G5FAV",
                            "01ARZ3NDEKTSV4RRFFQ69G5FA/"}) {
        EXPECT_FALSE(kivo::is_ulid(bad)) << bad;
    }
}

TEST(TimeFormatTest, Rfc3339UtcWholeSeconds) {
    using namespace std::chrono;
    const auto when = system_clock::time_point(seconds(1797467671) + milliseconds(999));
    EXPECT_EQ(kivo::format_rfc3339_utc(when), "2026-12-17T00:34:31Z");
    EXPECT_EQ(kivo::format_rfc3339_utc(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
    const auto parsed = kivo::parse_rfc3339("2026-12-17T00:34:31Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(duration_cast<seconds>(parsed->time_since_epoch()).count(), 1797467671);
    const auto offset = kivo::parse_rfc3339("2026-12-17T02:34:31.5+02:00");
    ASSERT_TRUE(offset);
    EXPECT_EQ(duration_cast<milliseconds>(offset->time_since_epoch()).count(), 1797467671500);
    EXPECT_FALSE(kivo::parse_rfc3339("2026-12-17 00:34"));
    EXPECT_FALSE(kivo::parse_rfc3339("2026-13-17T00:34:31Z"));
    EXPECT_EQ(kivo::utc_timestamp().size(), 20u);
}

TEST(TimeFormatTest, LocalTitleForm) {
    setenv("TZ", "UTC", 1);
    tzset();
    using namespace std::chrono;
    EXPECT_EQ(kivo::format_local(system_clock::time_point(seconds(1797467671))), "2026-12-17 00:34:31");
}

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
