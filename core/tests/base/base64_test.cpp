/*
 * Checks the standard and URL-safe Base64 functions against one table in both directions, then
 * gives each decoder text it must refuse.
 */
#include "core/base/base64.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// RFC 4648's vectors, and bytes that differ between the two alphabets.
struct Vector {
    std::string bytes;
    std::string standard;
    std::string url_safe;
};

// The last row's first three bytes split into 62, 63, 62, 63, the digits the alphabets spell
// differently. Its length is explicit because the zero byte would end a C string.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA==", "-_-_AA"},
};

}  // namespace

TEST(Base64, BothAlphabetsEncodeAndDecodeTheVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.standard);
        EXPECT_EQ(base64_encode(v.bytes), v.standard);
        EXPECT_EQ(base64_decode(v.standard), v.bytes);
        EXPECT_EQ(base64url_encode(v.bytes), v.url_safe);
        EXPECT_EQ(base64url_decode(v.url_safe), v.bytes);
    }
}

TEST(Base64, DecodingIsStrict) {
    // "Zh==" fails on leftover bits: h is 33, binary 100001, and one byte leaves its low four bits
    // zero.
    for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9v", "Zh==", "-_-_AA==", "Zm9vY", "Zm=v"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64_decode(text).has_value());
    }
    for (const char* text : {"Zg==", "Zh", "+/+/AA", "Zm9vY", "Zm9vYg="}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64url_decode(text).has_value());
    }
}
