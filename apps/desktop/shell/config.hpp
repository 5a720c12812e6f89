// The application's built-in configuration: identity, window "main", the page's content policy
// and the updater's settings. Fixed at build time. (The shell commands the page may call are the
// shell's table, shell_commands.cpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/page_files.hpp"

namespace kivo::shell {

inline constexpr std::string_view kProductName = "Kivo";
inline constexpr std::string_view kExecutableName = "kivo";
inline constexpr std::string_view kVersion = "0.3.7";
inline constexpr std::string_view kIdentifier = "io.kivo.app";
inline constexpr std::string_view kDescription = "Kivo desktop app: replay buffer, recording, library and sharing";

// The scheme the page is served from (kivo://localhost/) and the local-media scheme.
inline constexpr std::string_view kAppScheme = "kivo";
inline constexpr std::string_view kAppOrigin = "kivo://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
// The exit code that asks for the program to be started again.
inline constexpr int kRestartExitCode = 2147483647;

// Development builds load the page from the development server.
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

inline constexpr std::string_view kProductionPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src asset: http://asset.localhost data: https://cdn.discordapp.com; "
    "media-src asset: http://asset.localhost; connect-src ipc: http://ipc.localhost; font-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src asset: http://asset.localhost data: https://cdn.discordapp.com; "
    "media-src asset: http://asset.localhost; connect-src ipc: http://ipc.localhost ws://localhost:1420; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Kivo";
    double width = 1180;
    double height = 820;
    std::optional<double> min_width = 920;
    std::optional<double> min_height = 650;
    bool create = false;
    bool decorations = false;
    std::optional<Rgba> background_color = Rgba{14, 16, 21, 255};
    bool center = false;
    bool maximized = false;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    bool drag_drop_enabled = true;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // minisign public key file text, base64 of it
};

struct Context {
    std::string product_name{kProductName};
    std::string identifier{kIdentifier};
    std::string version{kVersion};
    std::vector<WindowConfig> windows;
    std::string policy;
    bool development = false;
    std::string dev_url;
    const PageFiles* page_files = nullptr;
    UpdaterConfig updater;

    const WindowConfig* window(std::string_view label) const {
        for (const auto& config : windows)
            if (config.label == label) return &config;
        return nullptr;
    }
};

// Assembles the configuration around the page files. Constant values only; cannot fail.
Context build_context(const PageFiles& page_files);

}  // namespace kivo::shell
