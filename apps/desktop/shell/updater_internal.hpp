// What updater.cpp keeps to itself and its tests: the release address, the release description,
// versions and the minisign checks.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/updater.hpp"
#include "core/base/result.hpp"

namespace kivo::shell {

// "{{target}}", "{{arch}}" and "{{current_version}}" replaced, also in their percent-encoded form.
std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view version);

// Reads a release description (either form) for one platform key ("linux-x86_64").
Result<Release> parse_release(const nlohmann::json& description, std::string_view platform);

// Whether `candidate` is a newer semantic version than `current` (a leading "v" is ignored).
bool is_newer_version(std::string_view candidate, std::string_view current);

// Checks `data` against a minisign signature (the .minisig text) and public key (the key file
// text): key id, the signature over the data (plain, or over its BLAKE2b-512 for prehashed
// signatures), and the global signature over the trusted comment.
Status verify_minisign(std::string_view data, std::string_view signature_file, std::string_view public_key_file);
// The same with the signature and the key given as base64 of their files (the release's and the
// configuration's form).
Status verify_minisign_base64(std::string_view data, std::string_view signature_base64,
                              std::string_view public_key_base64);
// The trusted comment of a signature (both given as base64 of their files), once its global
// signature checks out against the key; the data itself is not needed for it.
Result<std::string> minisign_trusted_comment(std::string_view signature_base64, std::string_view public_key_base64);
// The "version:" field of a trusted comment (fields separated by spaces or tabs); exactly one.
Result<std::string> trusted_comment_version(std::string_view comment);
// Whether two versions are the same semantic version (a leading "v" is ignored).
bool is_same_version(std::string_view a, std::string_view b);
// The release's signed version when it agrees with the description and is newer than `current_version`;
// otherwise why the release is refused.
Result<std::string> newer_signed_version(const Release& release, std::string_view public_key_base64,
                                         std::string_view current_version);

}  // namespace kivo::shell
