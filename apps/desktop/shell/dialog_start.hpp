#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::shell {

// Where a native file dialog opens. A dialog left to itself opens in the program's working folder,
// which means nothing to the user; this picks a real place instead.
struct DialogStart {
    std::filesystem::path folder;  // the folder shown first; empty when there is none to offer
    std::string name;              // save dialogs: the file name offered
    std::filesystem::path select;  // open dialogs: an existing file to select
};

// The folder a dialog opens in when the page names none: the user's Videos folder (XDG), else home.
// Empty when neither exists.
std::filesystem::path default_dialog_folder();

// Reads the page's `defaultPath`: an absolute folder opens there; an absolute file path opens in
// its folder (or the nearest folder above it that still exists) with its name offered (save) or
// the file selected (open, when it exists); a bare name or nothing opens `fallback`, the name kept.
DialogStart dialog_start(std::string_view default_path, bool save, const std::filesystem::path& fallback);

}  // namespace kivo::shell
