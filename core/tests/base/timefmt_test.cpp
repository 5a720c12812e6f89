// Time stamps (timefmt): RFC 3339 in UTC and back, and the local form in titles.
#include "core/base/timefmt.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "core/base/timefmt_internal.hpp"

namespace {

// Pins the time stamp conversions to one known instant, 1797467671 seconds after the epoch,
// writing it as UTC text, reading it back and rendering the local form.
TEST(TimeFormatTest, Rfc3339UtcWholeSeconds) {
    using namespace std::chrono;
    // The extra 999 ms must be dropped, not rounded up, so the text still ends in :31.
    const auto when = system_clock::time_point(seconds(1797467671) + milliseconds(999));
    EXPECT_EQ(kivo::format_rfc3339_utc(when), "2026-12-17T00:34:31Z");
    EXPECT_EQ(kivo::format_rfc3339_utc(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
    const auto parsed = kivo::parse_rfc3339("2026-12-17T00:34:31Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(duration_cast<seconds>(parsed->time_since_epoch()).count(), 1797467671);
    const auto offset = kivo::parse_rfc3339("2026-12-17T02:34:31.5+02:00");
    ASSERT_TRUE(offset);
    // 02:34:31.5 at +02:00 is 00:34:31.5 UTC, hence the same second plus 500 ms.
    EXPECT_EQ(duration_cast<milliseconds>(offset->time_since_epoch()).count(), 1797467671500);
    EXPECT_FALSE(kivo::parse_rfc3339("2026-12-17 00:34"));
    EXPECT_FALSE(kivo::parse_rfc3339("2026-13-17T00:34:31Z"));
    EXPECT_EQ(kivo::utc_timestamp().size(), 20u);
}

TEST(TimeFormatTest, LocalTitleForm) {
    // The local form depends on the process time zone, and tzset makes the new TZ take effect
    // before formatting.
    setenv("TZ", "UTC", 1);
    tzset();
    using namespace std::chrono;
    EXPECT_EQ(kivo::format_local(system_clock::time_point(seconds(1797467671))), "2026-12-17 00:34:31");
}

}  // namespace
