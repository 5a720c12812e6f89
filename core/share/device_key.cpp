/*
 * Turns a 32-byte seed into an Ed25519 key pair held by OpenSSL and signs messages with it. A new
 * key from the system's randomness and a stored key decoded from text both go through from_seed,
 * so the public key is derived anew each time. stored_form and decode_device_key are inverses.
 * Local copies of the seed are wiped once the key holds its own.
 */
#include "core/share/device_key.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/base/base64.hpp"
#include "core/base/text.hpp"

namespace kivo {

Result<std::shared_ptr<const DeviceKey>> DeviceKey::from_seed(const Seed& seed) {
    std::shared_ptr<DeviceKey> key(new DeviceKey());
    key->seed_ = seed;
    key->pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key->seed_.data(), key->seed_.size());
    // OpenSSL reads length as the room in the buffer and writes back the bytes used. On failure
    // the shared pointer drops the half-built key, whose destructor wipes the seed.
    std::size_t length = key->public_key_.size();
    if (!key->pkey_ || EVP_PKEY_get_raw_public_key(key->pkey_, key->public_key_.data(), &length) != 1 ||
        length != key->public_key_.size())
        return AppError::invalid("The device key could not be derived from its seed.");
    return std::shared_ptr<const DeviceKey>(std::move(key));
}

Result<std::shared_ptr<const DeviceKey>> DeviceKey::generate() {
    Seed seed{};
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // what is already filled.
    while (filled < seed.size()) {
        const ssize_t n = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::invalid(std::string("No randomness for the device key: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    auto key = from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

DeviceKey::~DeviceKey() {
    OPENSSL_cleanse(seed_.data(), seed_.size());
    if (pkey_) EVP_PKEY_free(pkey_);  // frees (and clears) OpenSSL's own copy
}

std::string DeviceKey::public_key_text() const { return base64url_encode(public_key_.data(), public_key_.size()); }

SecretString DeviceKey::stored_form() const { return SecretString(base64url_encode(seed_.data(), seed_.size())); }

DeviceKey::Signature DeviceKey::sign(std::string_view message) const {
    Signature signature{};
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument stays null and the message goes in as
    // one piece.
    if (ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_) == 1)
        EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
}

Result<std::shared_ptr<const DeviceKey>> decode_device_key(std::string_view text) {
    auto bytes = base64url_decode(trim_unicode(text));
    // 43 characters carry 258 bits, which is 32 bytes and two spare bits. Decoded bytes of another
    // length are wiped too before the refusal.
    if (!bytes || bytes->size() != 32) {
        if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
        return AppError::invalid(std::string(kDamagedDeviceKey));
    }
    DeviceKey::Seed seed{};
    std::memcpy(seed.data(), bytes->data(), seed.size());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    auto key = DeviceKey::from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

}  // namespace kivo
