// The self-updater: asks the update server for a newer release over HTTPS, downloads its package
// (both through the HTTP client of core/share), checks the package's minisign signature against
// the built-in key before the package goes anywhere, and installs it (AppImage: the running file is
// replaced; .deb: through pkexec, our own program's install mode, which installs only the bytes
// whose hash it checked itself). The release, version and signature checks are GTK-free and live
// in app/ (update_release.hpp, minisign.hpp); this file keeps the install and the page's commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/app/invocation.hpp"
#include "apps/desktop/app/update_release.hpp"
#include "apps/desktop/shell/config.hpp"
#include "core/base/result.hpp"

namespace kivo::shell {

class Shell;

struct UpdaterSettings {
    UpdaterConfig config;
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::filesystem::path ca_file;  // tests: a private certificate authority
    std::uint64_t package_cap = 1ull << 30;
    std::string pkexec = "pkexec";    // tests: a stand-in
    std::filesystem::path installer;  // the program run in install mode; empty: this program, which must be root's
};

class Updater {
public:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

    // None: no update (status 204). A release whose signed version is not newer, or disagrees with
    // the description, is refused with an error that says so.
    Result<std::optional<Release>> check() const;
    // Whether the build names an update server at all.
    bool has_server() const { return !settings_.config.endpoints.empty(); }
    // Downloads the package (reporting the total length, then chunks), verifies it, installs it.
    // `appimage`: the running AppImage file when there is one.
    Status download_and_install(const Release& release, const std::optional<std::filesystem::path>& appimage,
                                const std::function<void(std::optional<std::uint64_t>)>& started,
                                const std::function<void(std::uint64_t)>& chunk) const;

private:
    Result<std::string> download(const std::string& url,
                                 const std::function<void(std::optional<std::uint64_t>)>& started,
                                 const std::function<void(std::uint64_t)>& chunk) const;
    UpdaterSettings settings_;
};

// The page's updater commands ("check", "download_and_install", "close") over an Updater, with
// progress events on "kivo://update-progress". A check that finds a newer release answers it with
// a number of its own, `offer`, which the page names back to install that release or to drop it.
std::function<void(Shell&, std::string_view, Invocation&)> updater_commands(UpdaterSettings settings);

}  // namespace kivo::shell
