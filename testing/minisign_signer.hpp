// A minisign key pair made for one test, signing the way minisign does (plain or prehashed
// signatures, with a trusted comment), and the base64 the updater's release and key take.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace kivo::testing {

// Standard padded base64.
std::string base64(std::string_view bytes);

class MinisignSigner {
public:
    MinisignSigner();
    ~MinisignSigner();
    MinisignSigner(const MinisignSigner&) = delete;
    MinisignSigner& operator=(const MinisignSigner&) = delete;

    // The public key file's text.
    std::string key_file() const;
    // The .minisig file's text for `data`: over its BLAKE2b-512 when `prehashed`.
    std::string signature_file(std::string_view data, bool prehashed,
                               std::string trusted = "timestamp:1\tfile:kivo\tversion:0.4.0") const;

    // The key id, eight random bytes; a test may give another key the same id.
    std::string id = std::string(8, '\0');

private:
    std::string sign_raw(std::string_view message) const;

    EVP_PKEY* key_ = nullptr;
    std::string public_key_;
};

}  // namespace kivo::testing
