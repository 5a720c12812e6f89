// A temporary folder for one test that removes itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

class TempDir {
public:
    explicit TempDir(std::string_view label = "kivo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Writes a file below the folder (creating folders), answers its path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// Reads a whole file; "" when it does not exist.
std::string slurp(const std::filesystem::path& path);

// The names of the entries in a folder, sorted; none when the folder is not there.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace kivo::testing
