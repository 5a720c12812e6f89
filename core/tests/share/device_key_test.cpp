// The device key: RFC 8032's first test vector, the stored form and its strict decoding.
#include "core/share/device_key.hpp"

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "core/base/digest.hpp"

namespace kivo {
namespace {

std::string hex(const std::uint8_t* data, std::size_t size) {
    return lower_hex(std::string_view(reinterpret_cast<const char*>(data), size));
}

DeviceKey::Seed vector1_seed() {
    const std::string text = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    DeviceKey::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(std::stoi(text.substr(i * 2, 2), nullptr, 16));
    return seed;
}

TEST(DeviceKey, Rfc8032FirstVector) {
    const DeviceKey::Seed seed = vector1_seed();
    const std::string stored = base64url_encode(seed.data(), seed.size());
    ASSERT_EQ(stored.size(), 43u);
    // As device.key holds it, with a line end after it.
    auto key = decode_device_key(stored + "\n");
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(hex((*key)->public_key().data(), 32), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ((*key)->public_key_text(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
    const auto signature = (*key)->sign("");
    EXPECT_EQ(hex(signature.data(), signature.size()),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
              "595bbe24655141438e7a100b");
    EXPECT_EQ((*key)->stored_form().str(), stored);
}

TEST(DeviceKey, DamagedStoredForms) {
    const DeviceKey::Seed seed = vector1_seed();
    const std::string good = base64url_encode(seed.data(), seed.size());
    const std::uint8_t bytes31[31] = {1}, bytes33[33] = {1};
    std::string last_bits = good;
    last_bits.back() = 'p';  // 'o' is ...1000; 'p' sets a bit past the 32nd byte
    const std::string damaged[] = {
        good + "A",                     // 44 characters
        good + "=",                     // padding
        base64url_encode(bytes31, 31),  // 31 bytes
        base64url_encode(bytes33, 33),  // 33 bytes
        good.substr(0, 42) + "+",       // the standard alphabet
        good.substr(0, 42) + "/",
        last_bits,
        "",
    };
    for (const std::string& text : damaged) {
        auto key = decode_device_key(text);
        ASSERT_FALSE(key.ok()) << text;
        EXPECT_EQ(key.error().kind(), AppError::Kind::Invalid);
        EXPECT_EQ(key.error().message(), "The stored device key is damaged.") << text;
    }
}

TEST(DeviceKey, NewKeysDiffer) {
    auto a = DeviceKey::generate();
    auto b = DeviceKey::generate();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE((*a)->public_key(), (*b)->public_key());
    auto again = decode_device_key((*a)->stored_form().str());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->public_key(), (*a)->public_key());
}

}  // namespace
}  // namespace kivo
