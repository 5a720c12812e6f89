// The local-media scope of the asset scheme: folders the application allowed (each with
// everything below it) and single files the user picked. A request names a file by its absolute
// path, percent-encoded as one component; the path is resolved (symbolic links followed) and
// served only when it lies below an allowed folder or is a picked file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace kivo::shell {

class AssetScope {
public:
    // Allows the folder and everything below it. Refuses relative paths, "/" and the home folder
    // with its ancestors (they would open every file of the user).
    Status allow_dir(const std::filesystem::path& dir);
    // Allows one file (a file the user picked in a dialog).
    void allow_file(const std::filesystem::path& file);

    // The real path of an allowed regular file, or none.
    std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::vector<std::filesystem::path> dirs_;   // canonical
    std::vector<std::filesystem::path> files_;  // canonical
};

// "asset://localhost/%2Fhome%2F..." → "/home/...": the part after the host, up to a query or
// fragment, percent-decoded once. None when it is not an absolute path or holds a NUL.
std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri);

// The asset URL of a local file, as the page builds it.
std::string asset_uri_for(const std::filesystem::path& path);

// One byte range of a file of `size` bytes, from a Range header.
struct RangeAnswer {
    enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};
// No header, a header of another unit or that does not parse: the whole file. Several ranges:
// the first. A range that starts at or past the end: Unsatisfiable.
RangeAnswer parse_byte_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace kivo::shell
