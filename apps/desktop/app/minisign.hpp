// Minisign signatures of update packages: the public key file and the .minisig file read, the key
// id matched, the Ed25519 signature over the data (plain, or over its BLAKE2b-512 for prehashed
// signatures) and the global signature over the trusted comment checked. OpenSSL does the
// cryptography; the texts of the refusals are the updater's.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kivo {

// Checks `data` against a minisign signature (the .minisig text) and public key (the key file
// text): key id, the signature over the data, and the global signature over the trusted comment.
Status verify_minisign(std::string_view data, std::string_view signature_file, std::string_view public_key_file);
// The same with the signature and the key given as base64 of their files (the release's and the
// configuration's form).
Status verify_minisign_base64(std::string_view data, std::string_view signature_base64,
                              std::string_view public_key_base64);
// The trusted comment of a signature (both given as base64 of their files), once its global
// signature checks out against the key; the data itself is not needed for it.
Result<std::string> minisign_trusted_comment(std::string_view signature_base64, std::string_view public_key_base64);

}  // namespace kivo
