/*
 * Produces minisign key and signature texts from a fresh Ed25519 key pair made with OpenSSL. The
 * constructor fills key_, id and public_key_, and the two text methods wrap them and the raw
 * signatures in base64 under comment lines. The id is read at each call, so changing it alters
 * later texts but not the signing key.
 */
#include "testing/minisign_signer.hpp"

#include <openssl/rand.h>

#include "core/base/base64.hpp"

namespace kivo::testing {

std::string base64(std::string_view bytes) { return base64_encode(bytes); }

MinisignSigner::MinisignSigner() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
    RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 8);
    std::size_t length = 32;
    public_key_.resize(32);
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(public_key_.data()), &length);
}

MinisignSigner::~MinisignSigner() { EVP_PKEY_free(key_); }

std::string MinisignSigner::sign_raw(std::string_view message) const {
    std::string out(64, '\0');
    std::size_t length = 64;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 hashes internally and OpenSSL refuses a separate one;
    // it also signs only in one shot.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return out;
}

std::string MinisignSigner::key_file() const {
    return "untrusted comment: minisign public key\n" + base64("Ed" + id + public_key_) + "\n";
}

std::string MinisignSigner::signature_file(std::string_view data, bool prehashed, std::string trusted) const {
    std::string message(data);
    if (prehashed) {
        unsigned char digest[64];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
        message.assign(reinterpret_cast<char*>(digest), length);
    }
    std::string signature = sign_raw(message);
    // The second signature covers the 64 raw signature bytes followed by the trusted comment, so
    // changing either one invalidates it.
    std::string global = sign_raw(signature + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(std::string(prehashed ? "ED" : "Ed") + id + signature) + "\ntrusted comment: " + trusted + "\n" +
           base64(global) + "\n";
}

}  // namespace kivo::testing
