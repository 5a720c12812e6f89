// Paths the user handed to the program through the shell, which the page may then name back in a
// command: files picked in the open dialog or dropped on the window (to be read), files named in
// the save dialog (to be written) and folders picked in the open dialog (to become the library).
// The page is trusted with nothing more: a command that reads or writes a file the page names asks
// here first, and each hand-over serves one command: it is taken by the command that uses it, so
// one dialog's answer cannot be written again and again. GTK-free; any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace kivo {

enum class PathUse {
    Read,    // picked in the open dialog or dropped on the window
    Write,   // named in the save dialog
    Folder,  // a folder picked in the open dialog
};

class UserPaths {
public:
    // Records a path as the shell hands it to the page. Relative paths are not recorded.
    void grant(PathUse use, const std::filesystem::path& path);
    // Whether the path was handed over for that use. The comparison is byte for byte, with no
    // normalisation: "a/../b" names another file than "b" once "a" is a link, so only the exact
    // text the shell gave counts.
    bool granted(PathUse use, const std::filesystem::path& path) const;
    // Whether it was, ending the hand-over: the path serves the one command that asks.
    bool take(PathUse use, const std::filesystem::path& path);

private:
    std::set<std::string, std::less<>>& paths_for(PathUse use);

    mutable std::mutex lock_;
    std::set<std::string, std::less<>> read_;
    std::set<std::string, std::less<>> write_;
    std::set<std::string, std::less<>> folders_;
};

}  // namespace kivo
