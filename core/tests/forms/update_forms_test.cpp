// An update's offer and its download's steps as the page receives them.
#include "core/forms/update_forms.hpp"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// Keys are expected in alphabetical order at both levels, so "data" precedes "event" and "offer"
// comes late, although it is the first value passed in.
TEST(UpdateForms, OfferAndSteps) {
    EXPECT_EQ(update_offer_text({3, "0.4.0", "0.3.7", "Faster saves.\n", "2026-12-01T00:00:00Z"}),
              R"({"body":"Faster saves.\n","currentVersion":"0.3.7","date":"2026-12-01T00:00:00Z","offer":3,)"
              R"("version":"0.4.0"})");
    // Offer 0 is still written as a number, a missing date as null, and the stray byte as U+FFFD.
    EXPECT_EQ(update_offer_text({0, "1.0.0", "0.3.7", "bad \xff", std::nullopt}),
              R"({"body":"bad )"
              "\xef\xbf\xbd"
              R"(","currentVersion":"0.3.7","date":null,"offer":0,"version":"1.0.0"})");
    EXPECT_EQ(update_started_text(3, 1024), R"({"data":{"contentLength":1024},"event":"Started","offer":3})");
    // An unknown length stays in the text as null; only the Finished step has no "data" at all.
    EXPECT_EQ(update_started_text(3, std::nullopt), R"({"data":{"contentLength":null},"event":"Started","offer":3})");
    EXPECT_EQ(update_chunk_text(3, 512), R"({"data":{"chunkLength":512},"event":"Progress","offer":3})");
    EXPECT_EQ(update_finished_text(3), R"({"event":"Finished","offer":3})");
}

}  // namespace
