// File writes for the program's own short-lived files.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/fsutil.hpp"

namespace kivo {

// write_atomic without waiting for the bytes to reach the disk: for a short-lived file that only
// a child process reads right away and that is worth nothing after a crash (a concat list).
Status write_atomic_unsynced(const std::filesystem::path& path, std::string_view bytes, Parents parents);

}  // namespace kivo
