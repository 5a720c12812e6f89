#include "apps/desktop/shell/dialog_start.hpp"

#include <cstdlib>
#include <system_error>

#include "core/settings/settings.hpp"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
    std::error_code error;
    return !path.empty() && fs::is_directory(path, error);
}

}  // namespace

fs::path default_dialog_folder() {
    // The library's default sits in the Videos folder (or in home when there is none).
    const fs::path videos = default_library_dir().parent_path();
    if (videos.is_absolute() && is_folder(videos)) return videos;
    const char* home = std::getenv("HOME");
    if (home && *home == '/' && is_folder(home)) return fs::path(home);
    return {};
}

DialogStart dialog_start(std::string_view default_path, bool save, const fs::path& fallback) {
    DialogStart start;
    const fs::path path{std::string(default_path)};
    if (path.empty() || !path.is_absolute()) {
        start.folder = fallback;
        if (save && path.has_filename()) start.name = path.filename().string();
        return start;
    }
    if (is_folder(path)) {
        start.folder = path;
        return start;
    }
    if (save) {
        if (path.has_filename()) start.name = path.filename().string();
    } else {
        std::error_code error;
        if (fs::is_regular_file(path, error)) start.select = path;
    }
    // A folder since removed (a copy saved on a drive now gone): its nearest parent still there.
    fs::path folder = path.parent_path();
    while (!is_folder(folder) && folder.has_relative_path()) folder = folder.parent_path();
    start.folder = folder.has_relative_path() ? folder : fallback;
    return start;
}

}  // namespace kivo::shell
