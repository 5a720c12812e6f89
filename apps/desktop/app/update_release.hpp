// What the update server offers and whether to take it: the release address, the release
// description, versions, and the version signed with the package.
//
// What decides that a release is newer is the version in the signature's trusted comment (signed
// with the package), written among its other fields as "version:1.2.3", e.g.
// "timestamp:1767225600\tfile:kivo_0.4.0_amd64.deb\tversion:0.4.0". The release description's
// "version" is shown to the user only, and only when it names the same version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace kivo {

struct Release {
    std::string version;  // the description's; it agrees with the signed version
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the .minisig file
};

// "{{target}}", "{{arch}}" and "{{current_version}}" replaced, also in their percent-encoded form.
std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view version);

// Reads a release description (either form) for one platform key ("linux-x86_64").
Result<Release> parse_release(const nlohmann::json& description, std::string_view platform);

// Whether `candidate` is a newer semantic version than `current` (a leading "v" is ignored).
bool is_newer_version(std::string_view candidate, std::string_view current);
// Whether two versions are the same semantic version (a leading "v" is ignored).
bool is_same_version(std::string_view a, std::string_view b);

// The "version:" field of a trusted comment (fields separated by spaces or tabs); exactly one.
Result<std::string> trusted_comment_version(std::string_view comment);
// The release's signed version when it agrees with the description and is newer than `current_version`;
// otherwise why the release is refused.
Result<std::string> newer_signed_version(const Release& release, std::string_view public_key_base64,
                                         std::string_view current_version);

}  // namespace kivo
