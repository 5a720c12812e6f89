// What media_server.cpp keeps to itself and its tests.
#pragma once

#include <string_view>

#include "apps/desktop/shell/asset_scope.hpp"
#include "apps/desktop/shell/media_server.hpp"

namespace kivo::shell {

// One request of the media server, answered on the connected socket `fd`.
void serve_media_connection(int fd, const AssetScope& scope, std::string_view secret,
                            const MediaServerLimits& limits = {});

}  // namespace kivo::shell
