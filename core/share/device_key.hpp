// The device key: this computer's Ed25519 signing key (RFC 8032), made from a 32-byte seed. The
// seed is wiped from memory when the key is dropped; only the public key ever leaves the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/share/secret.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kivo {

inline constexpr std::string_view kDamagedDeviceKey = "The stored device key is damaged.";

class DeviceKey {
public:
    using Seed = std::array<std::uint8_t, 32>;
    using PublicKey = std::array<std::uint8_t, 32>;
    using Signature = std::array<std::uint8_t, 64>;

    // The key of a seed (the caller wipes its own copy).
    static Result<std::shared_ptr<const DeviceKey>> from_seed(const Seed& seed);
    // A new key from the operating system's random source; Invalid "No randomness for the device
    // key: {}" when it gives none.
    static Result<std::shared_ptr<const DeviceKey>> generate();

    ~DeviceKey();
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;

    const PublicKey& public_key() const { return public_key_; }
    // The public key in unpadded URL-safe base64 (43 characters), as x-kivo-device carries it.
    std::string public_key_text() const;
    // The stored form: the seed in unpadded URL-safe base64, 43 characters.
    SecretString stored_form() const;
    // The plain Ed25519 signature of the message.
    Signature sign(std::string_view message) const;

private:
    DeviceKey() = default;
    Seed seed_{};
    PublicKey public_key_{};
    EVP_PKEY* pkey_ = nullptr;
};

// Turns a stored form back into the key: trimmed, strict unpadded URL-safe base64 of exactly 32
// bytes, else Invalid "The stored device key is damaged.".
Result<std::shared_ptr<const DeviceKey>> decode_device_key(std::string_view text);

}  // namespace kivo
