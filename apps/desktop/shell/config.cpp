#include "apps/desktop/shell/config.hpp"

#ifndef KIVO_UPDATE_ENDPOINT
#define KIVO_UPDATE_ENDPOINT ""
#endif
#ifndef KIVO_UPDATE_PUBKEY
#define KIVO_UPDATE_PUBKEY ""
#endif

namespace kivo::shell {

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
    return context;
}

}  // namespace kivo::shell
