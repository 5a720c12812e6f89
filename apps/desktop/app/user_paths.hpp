// Paths the user handed to the program through the shell, which the page may then name back in a
// command: files picked in the open dialog or dropped on the window (to be read), and files named in
// the save dialog (to be written). The page is trusted with nothing more: a command that reads or
// writes a file the page names asks here first. GTK-free; any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace kivo {

enum class PathUse {
    Read,   // picked in the open dialog or dropped on the window
    Write,  // named in the save dialog
};

class UserPaths {
public:
    // Records a path as the shell hands it to the page. Relative paths are not recorded.
    void grant(PathUse use, const std::filesystem::path& path);
    // Whether the path was handed over for that use. The comparison is byte for byte, with no
    // normalisation: "a/../b" names another file than "b" once "a" is a link, so only the exact
    // text the shell gave counts.
    bool granted(PathUse use, const std::filesystem::path& path) const;

private:
    mutable std::mutex lock_;
    std::set<std::string, std::less<>> read_;
    std::set<std::string, std::less<>> write_;
};

}  // namespace kivo
