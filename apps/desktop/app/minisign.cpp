/*
 * Verifies a minisign signature in two stages. The first parses the key and signature files,
 * matches their key ids and checks the global signature, which yields the raw parts; the second
 * checks the signature over the data with those parts. Reading the trusted comment needs the first
 * stage alone. The base64 entry points decode both files and then take the same path, and each
 * failure ends the work with its own refusal.
 */
#include "apps/desktop/app/minisign.hpp"

#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "core/base/base64.hpp"
#include "core/base/text.hpp"

namespace kivo {
namespace {

// Signature and key files may wrap or indent their base64 lines.
std::optional<std::string> base64_decode_lines(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
    return base64_decode(clean);
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    // OpenSSL gives no key when the length is not that of a raw Ed25519 key, which counts as a
    // failed check.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 hashes the message itself, and it has to be verified in
    // one call. The chain stops at the first failure, and both frees below run either way; freeing
    // a null context does nothing.
    bool good = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return good;
}

std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char digest[64];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(digest), length);
}

// A minisign public key and signature file, read and with the global signature over the trusted
// comment checked.
struct CheckedSignature {
    std::string public_key;  // raw Ed25519 key
    std::string algorithm;   // "Ed" (plain) or "ED" (over the BLAKE2b-512 of the data)
    std::string signature;   // raw signature of the data
    std::string trusted_comment;
};

Result<CheckedSignature> check_signature_file(std::string_view signature_file, std::string_view public_key_file) {
    auto key_lines = split_lines(public_key_file);
    std::optional<std::string> key;
    for (auto line : key_lines)
        if (!line.starts_with("untrusted comment:") && !line.empty()) {
            // The first line that is neither empty nor a comment is the key. Later lines are not
            // tried, even when this one does not decode.
            key = base64_decode_lines(line);
            break;
        }
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return AppError::invalid("the update key is not valid");
    auto lines = split_lines(signature_file);
    // The size is tested first, since the lines at index 0 to 3 are read here and below.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return AppError::invalid("the update signature is not valid");
    auto signature = base64_decode_lines(lines[1]);
    auto global = base64_decode_lines(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
    // signature is the bare 64 bytes. These sizes keep the substr calls below in range.
    if (!signature || signature->size() != 74 || !global || global->size() != 64)
        return AppError::invalid("the update signature is not valid");
    CheckedSignature checked;
    checked.algorithm = signature->substr(0, 2);
    if (checked.algorithm != "Ed" && checked.algorithm != "ED")
        return AppError::invalid("the update signature is not valid");
    // Bytes 2 to 9 of both hold the key id. Comparing them first tells a wrong key apart from
    // altered data.
    if (signature->substr(2, 8) != key->substr(2, 8))
        return AppError::invalid("the update was signed with another key");
    checked.public_key = key->substr(10);
    checked.signature = signature->substr(10);
    // 17 is the length of the prefix "trusted comment: " with its space, which the test above has
    // found there. The prefix is not part of the signed text.
    checked.trusted_comment = std::string(lines[2].substr(17));
    // The global signature covers the 64 raw signature bytes followed directly by the comment, so
    // a comment taken from another signature fails here.
    if (!ed25519_verify(checked.public_key, checked.signature + checked.trusted_comment, *global))
        return AppError::invalid("the update's trusted comment does not match its signature");
    return checked;
}

// The signature and key files from their base64 forms.
Result<std::pair<std::string, std::string>> decode_files(std::string_view signature_base64,
                                                         std::string_view public_key_base64) {
    auto signature = base64_decode_lines(signature_base64);
    auto key = base64_decode_lines(public_key_base64);
    // The key is tested first, so its refusal is the one given when neither text decodes.
    if (!key) return AppError::invalid("the update key is not valid");
    if (!signature) return AppError::invalid("the update signature is not valid");
    return std::pair{std::move(*signature), std::move(*key)};
}

}  // namespace

Status verify_minisign(std::string_view data, std::string_view signature_file, std::string_view public_key_file) {
    KIVO_ASSIGN_OR_RETURN(CheckedSignature checked, check_signature_file(signature_file, public_key_file));
    std::string message;
    // The parsing stage lets through only "Ed" and "ED", so the else branch is the prehashed form,
    // where the 64-byte digest is the signed message.
    if (checked.algorithm == "Ed") {
        message = std::string(data);
    } else {
        auto digest = blake2b512(data);
        if (!digest) return AppError::invalid("the update signature cannot be checked");
        message = *digest;
    }
    if (!ed25519_verify(checked.public_key, message, checked.signature))
        return AppError::invalid("the update's signature does not match");
    return ok_status();
}

Status verify_minisign_base64(std::string_view data, std::string_view signature_base64,
                              std::string_view public_key_base64) {
    KIVO_ASSIGN_OR_RETURN(auto files, decode_files(signature_base64, public_key_base64));
    return verify_minisign(data, files.first, files.second);
}

Result<std::string> minisign_trusted_comment(std::string_view signature_base64, std::string_view public_key_base64) {
    KIVO_ASSIGN_OR_RETURN(auto files, decode_files(signature_base64, public_key_base64));
    KIVO_ASSIGN_OR_RETURN(CheckedSignature checked, check_signature_file(files.first, files.second));
    return std::move(checked.trusted_comment);
}

}  // namespace kivo
