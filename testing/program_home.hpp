// The program's own files under a home folder, as a test lays them out before starting it with
// HOME=<home> (and no XDG_CONFIG_HOME).
#pragma once

#include <filesystem>
#include <string_view>

namespace kivo::testing {

// <home>/.config/io.kivo.app/settings.json.
std::filesystem::path settings_path(const std::filesystem::path& home);

// Writes the settings file under `home` (creating its folders); answers its path.
std::filesystem::path write_settings(const std::filesystem::path& home, std::string_view content);

}  // namespace kivo::testing
