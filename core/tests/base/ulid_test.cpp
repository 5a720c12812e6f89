// New ids (ULIDs): their form, order and time, and what parsing refuses.
#include "core/base/ulid.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/base/ulid_internal.hpp"

namespace {

// Checks that new ids are unique and sort in order of creation, that they carry the wall clock
// time, and that parsing accepts only well-formed text.
TEST(UlidTest, GeneratedIdsAreWellFormedUniqueAndOrdered) {
    std::string previous;
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        const std::string id = kivo::new_ulid_string();
        ASSERT_EQ(id.size(), 26u);
        ASSERT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
        // The empty starting string sorts before any id. Many of the 5000 ids can share a
        // millisecond, so order must hold within one too.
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
    // Allows two seconds either way between the two clock readings.
    EXPECT_LE(std::llabs(static_cast<long long>(id.timestamp_ms()) - now_ms), 2000);
}

TEST(UlidTest, ParsingRoundTripsAndRefusesJunk) {
    const auto id = kivo::new_ulid();
    const std::string text = id.to_string();
    EXPECT_EQ(kivo::parse_ulid(text), id);
    std::string lower = text;
    // Parsing ignores case, so the lowercase copy gives an equal id.
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(kivo::parse_ulid(lower), id);
    EXPECT_EQ(kivo::parse_ulid("01EOC6MJYRDVQ6OUVIW40D1NAV")->to_string(), "01EOC6MJYRDVQ6OUVIW40D1NAV");
    // Among these, U is outside the alphabet, lengths 25 and 27 are wrong, and a leading 8 would
    // need more than 128 bits.
    for (const char* bad : {"", "../../x", "/etc/passwd", "01EOC6MJYRDVQ6OUVIW40D1NA", "01TEG7JAPFLBX8APQDW17L6BEXJ",
                            "01EOC6MJYRDVQ6OUVIW40D1NAU", "01ARZ3NDEKTSV4RRFFQ69G5F.V", "81ARZ3NDEKTSV4RRFFQ69G5FAV",
                            "01EOC6MJYRDVQ6OUVIW40D1NA/"}) {
        EXPECT_FALSE(kivo::is_ulid(bad)) << bad;
    }
}

}  // namespace
