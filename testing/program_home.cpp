/*
 * Maps a home folder to its settings file and writes that file byte for byte; a second write
 * replaces the first, and missing parent folders are created on the way.
 */
#include "testing/program_home.hpp"

#include <fstream>

namespace kivo::testing {

namespace fs = std::filesystem;

fs::path settings_path(const fs::path& home) { return home / ".config" / "io.kivo.app" / "settings.json"; }

fs::path write_settings(const fs::path& home, std::string_view content) {
    const fs::path target = settings_path(home);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return target;
}

}  // namespace kivo::testing
