// The local-media scope of the asset scheme: folders the application allowed (each with
// everything below it) and single files the user picked. A request names a file by its absolute
// path, percent-encoded as one component; the path is resolved (symbolic links followed) and
// served only when it lies below an allowed folder or is a picked file.
//
// A file is served only from a descriptor whose own real path was checked after it was opened:
// a name checked first and opened afterwards could meanwhile have been swapped for a link to a
// file outside the scope. A file of an allowed folder that has more than one name (a hard link,
// which may have been made inside the folder to a file outside it) is served only when it belongs
// to the user: its other names cannot be found to check them, and only the user links into the
// user's folders (the kernel refuses links to files of others). A picked file is served by the
// name the user picked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/result.hpp"

namespace kivo::shell {

class AssetScope {
public:
    // Allows the folder and everything below it. Refuses relative paths, "/" and the home folder
    // with its ancestors (they would open every file of the user).
    Status allow_dir(const std::filesystem::path& dir);
    // Allows one file (a file the user picked in a dialog).
    void allow_file(const std::filesystem::path& file);

    // An allowed regular file, opened for reading.
    struct Opened {
        UniqueFd fd;
        std::filesystem::path real;  // the opened file's path, as the kernel names it
        std::uint64_t size = 0;
    };
    // Opens the requested file when it is an allowed regular file, or answers none. The
    // requested path is resolved first (links in it are fine: the library folder may be one);
    // the resolved path, which holds no link, is then opened refusing any link on the way, so a
    // part swapped for a link meanwhile fails the open. What decides is the opened descriptor:
    // it must be a regular file whose real path (from /proc/self/fd) lies in the scope.
    // Opening never blocks on a named pipe or takes a terminal.
    std::optional<Opened> open(const std::filesystem::path& requested) const;

    // The real path of an allowed regular file, or none (open's answer, the descriptor closed).
    std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

    std::size_t size() const;

private:
    bool contains(const std::filesystem::path& real) const;
    bool picked(const std::filesystem::path& real) const;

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
