#include "apps/desktop/shell/config.hpp"
#include "apps/desktop/shell/config_internal.hpp"

#ifndef KIVO_UPDATE_ENDPOINT
#define KIVO_UPDATE_ENDPOINT ""
#endif
#ifndef KIVO_UPDATE_PUBKEY
#define KIVO_UPDATE_PUBKEY ""
#endif

namespace kivo::shell {
namespace {

constexpr AllowedCommand kAllowed[] = {
    {"plugin:app|version", "main"},
    {"plugin:event|listen", "main"},
    {"plugin:event|unlisten", "main"},
    {"plugin:window|minimize", "main"},
    {"plugin:window|toggle_maximize", "main"},
    {"plugin:window|internal_toggle_maximize", "main"},
    {"plugin:window|close", "main"},
    {"plugin:window|is_maximized", "main"},
    {"plugin:window|start_dragging", "main"},
    {"plugin:window|is_visible", "main"},
    {"plugin:window|is_minimized", "main"},
    {"plugin:dialog|open", "main"},
    {"plugin:dialog|save", "main"},
    {"plugin:updater|check", "main"},
    {"plugin:updater|download_and_install", "main"},
    {"plugin:resources|close", "main"},
    {"plugin:process|restart", "main"},
};

}  // namespace

std::span<const AllowedCommand> allowed_shell_commands() { return kAllowed; }

bool shell_command_allowed(std::string_view key, std::string_view window_label) {
    for (const auto& entry : kAllowed)
        if (entry.key == key && entry.window == window_label) return true;
    return false;
}

namespace {

// The update endpoint and key of this build (build options; the endpoint is empty when none).
UpdaterConfig builtin_updater_config() {
    UpdaterConfig config;
    std::string endpoint = KIVO_UPDATE_ENDPOINT;
    if (!endpoint.empty()) config.endpoints.push_back(endpoint);
    config.pubkey = KIVO_UPDATE_PUBKEY;
    return config;
}

}  // namespace

Context build_context(const PageFiles& page_files) {
    Context context;
    context.windows.push_back(WindowConfig{});
#ifdef KIVO_DEV_SERVER
    context.development = true;
    context.dev_url = std::string(kDevServerUrl);
    context.policy = std::string(kDevelopmentPolicy);
#else
    context.policy = std::string(kProductionPolicy);
#endif
    context.page_files = &page_files;
    context.updater = builtin_updater_config();
    context.allowed_commands = allowed_shell_commands();
    return context;
}

}  // namespace kivo::shell
