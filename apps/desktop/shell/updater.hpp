// The self-updater: asks the update server for a newer release over HTTPS, downloads its package,
// checks the package's minisign signature against the built-in key before the package goes
// anywhere, and installs it (AppImage: the running file is replaced; .deb: through pkexec, our own
// program's install mode, which installs only the bytes whose hash it checked itself).
//
// What decides that a release is newer is the version in the signature's trusted comment (signed
// with the package), written among its other fields as "version:1.2.3", e.g.
// "timestamp:1767225600\tfile:kivo_0.4.0_amd64.deb\tversion:0.4.0". The release description's
// "version" is shown to the user only, and only when it names the same version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/config.hpp"
#include "apps/desktop/shell/invocation.hpp"
#include "core/base/result.hpp"

namespace kivo::shell {

class Shell;

// "{{target}}", "{{arch}}" and "{{current_version}}" replaced, also in their percent-encoded form.
std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view version);

struct Release {
    std::string version;  // the description's; it agrees with the signed version
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the .minisig file
};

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
Status verify_minisign_base64(std::string_view data, std::string_view signature_base64, std::string_view public_key_base64);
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

struct UpdaterSettings {
    UpdaterConfig config;
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::filesystem::path ca_file;  // tests: a private certificate authority
    std::uint64_t package_cap = 1ull << 30;
    std::string pkexec = "pkexec";     // tests: a stand-in
    std::filesystem::path installer;  // the program run in install mode; empty: this program, which must be root's
};

class Updater {
public:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

    // None: no update (status 204). A release whose signed version is not newer, or disagrees with
    // the description, is refused with an error that says so.
    Result<std::optional<Release>> check() const;
    // Downloads the package (reporting the total length, then chunks), verifies it, installs it.
    // `appimage`: the running AppImage file when there is one.
    Status download_and_install(const Release& release, const std::optional<std::filesystem::path>& appimage,
                                const std::function<void(std::optional<std::uint64_t>)>& started,
                                const std::function<void(std::uint64_t)>& chunk) const;

private:
    Result<std::string> download(const std::string& url, const std::function<void(std::optional<std::uint64_t>)>& started,
                                 const std::function<void(std::uint64_t)>& chunk) const;
    UpdaterSettings settings_;
};

// The page's updater commands ("check", "download_and_install", "close") over an Updater, with
// progress events on "kivo://update-progress".
std::function<void(Shell&, std::string_view, const nlohmann::json&, Responder)> updater_commands(UpdaterSettings settings);

}  // namespace kivo::shell
